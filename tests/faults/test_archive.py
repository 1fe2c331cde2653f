"""Hostile archives in place of pak6.zip: a directory that lies about sizes, a zip bomb on a
small disk, several entries, the entry under a folder or named with "..". Only the entry
pak6.pak may ever become data/pak6.pak, whole and intact; nothing else is written."""
import os
import re
import unittest

import faultkit
from faultkit import GAME, GameFolder, deflated, release, serve, stop, stored

NEW6 = os.urandom(64 * 1024)
SIZE = len(NEW6)
BOMB = faultkit.zeros("pak6.pak", 1 << 30)  # about 1 MiB packed


def lies(**claims):
    """pak6.pak deflated, with both headers claiming `claims` (usize, csize, crc)."""
    return faultkit.archive(deflated("pak6.pak", NEW6, central=claims, local=claims))


def stored_claiming(size):
    """pak6.pak stored, both headers claiming `size` bytes packed and unpacked."""
    claims = {"csize": size, "usize": size}
    return faultkit.archive(stored("pak6.pak", NEW6, central=claims, local=claims))


def unpack_error(reason):
    return re.escape("Decompressing data/pak6.zip...\nError: could not unpack data/pak6.pak: "
                     "%s; it was left as it was\n" % reason)


NOT_FOUND = re.escape("Error: could not unpack data/pak6.pak: no entry pak6.pak in "
                      "data/pak6.zip; it was left as it was\n")
CORRUPT = unpack_error("the entry is corrupt (checksum mismatch)")
SHORT = unpack_error("the entry could not be read to its end")


class HostileArchives(unittest.TestCase):

    def unpack(self, archive, args=("-auto",), tmpfs=None, new=NEW6):
        """Serves `archive` as pak6.zip for an outdated pak6.pak and runs the updater. Checks
        that the folder is sound and that only data/pak6.pak may have changed, and returns
        the run and whether data/pak6.pak is now `new`."""
        table = faultkit.versions(GAME, {"data/pak6.pak": new})
        server = serve({**release(pak6=NEW6), "pak6.zip": archive})
        try:
            with GameFolder(GAME, tmpfs=tmpfs) as game:
                run = faultkit.run_updater(game, args, timeout=60)
                self.assertEqual(faultkit.violations(game, table), [], run.text)
                updated = faultkit.file_digest(game.join("data/pak6.pak")) == table[
                    "data/pak6.pak"][1]
        finally:
            stop(server)
        # A refused unpack is a failed item: the run says so in its status.
        self.assertEqual(run.status, 0 if updated else 3, run.text)
        self.assertIn("[I] HTTP Download of data/pak6.zip completed\n", run.text)
        return run, updated

    def test_a_directory_that_lies_about_sizes_never_installs(self):
        cases = [
            ("smaller entry than it holds", lies(usize=SIZE - 100), CORRUPT),
            ("larger entry than it holds", lies(usize=SIZE + 100), SHORT),
            ("an empty entry", lies(usize=0), CORRUPT),
            ("fewer packed bytes than it holds", lies(csize=100), SHORT),
            # Stored: the claim reads on into the directory, or past the archive's end.
            ("stored, 40 bytes more", stored_claiming(SIZE + 40), CORRUPT),
            ("stored, 4 KiB more", stored_claiming(SIZE + 4096), SHORT),
            # minizip refuses an entry whose local header disagrees with the directory.
            ("directory and local header disagree", faultkit.archive(deflated(
                "pak6.pak", NEW6, central={"usize": SIZE * 2})), NOT_FOUND),
            # A bomb that claims to be small is cut at its claim and fails its checksum.
            ("a 1 GiB entry claiming 1000 bytes", faultkit.archive(faultkit.Entry(
                "pak6.pak", BOMB.packed, BOMB.method, BOMB.facts["crc"], 1000)), CORRUPT),
        ]
        for what, archive, report in cases:
            with self.subTest(what):
                run, updated = self.unpack(archive)
                self.assertFalse(updated)
                self.assertRegex(run.text, report)
                self.assertNotIn("Finished!", run.text)

    def test_a_zip_bomb_on_a_small_disk_fails_with_the_full_disk(self):
        run, updated = self.unpack(faultkit.archive(BOMB), tmpfs="8m")
        self.assertFalse(updated)
        self.assertRegex(run.text, unpack_error("the disk is full"))

    def test_only_the_package_entry_is_unpacked_from_several(self):
        archive = faultkit.archive(
            stored("readme.txt", b"read me\n"),
            deflated("../quorvalin.exe", b"not the game\n"),
            deflated("data/pak4.pak", b"not pak4\n"),
            deflated("../data/pak5.pak", b"not pak5\n"),
            deflated("pak6.pak", NEW6),
            deflated("pak6.pak.qvtmp", b"not a temporary file\n"))
        run, updated = self.unpack(archive)
        self.assertTrue(updated, run.text)
        self.assertIn("Decompressing data/pak6.zip...\nFinished!\n", run.text)

    def test_an_entry_under_a_folder_or_named_with_dots_is_not_the_package(self):
        for name in ("data/pak6.pak", "../pak6.pak", "../data/pak6.pak", "/pak6.pak",
                     "..\\pak6.pak", "pak6.pak/../pak6.pak"):
            with self.subTest(name=name):
                run, updated = self.unpack(faultkit.archive(deflated(name, NEW6)))
                self.assertFalse(updated)
                self.assertRegex(run.text, NOT_FOUND)
                self.assertNotIn("Decompressing", run.text)


if __name__ == "__main__":
    unittest.main()
