"""A game folder on a small tmpfs without room: for a download of a known length (said before
a byte is written), during an extraction, under a body that never ends, and when not even an
empty file can be created. The old
package stays byte for byte, nothing temporary is left, and the run says what failed."""
import os
import re
import unittest

import faultkit
from faultkit import GAME, STALL_SECONDS, GameFolder, release, serve, stop

BIG = os.urandom(1024 * 1024)  # four times the folder's room, and incompressible
FULL = re.escape("Error: HTTP Download Failed: the disk is full.\n")
NO_ROOM = (r"Do you want download (pak4\.pak|pak6\.zip)\? y/n\nError: not enough disk space for "
           r"data/\1: \d+\.\d\dMB needed, \d+\.\d\dMB free\.\n")
UNPACK_FULL = re.escape("Decompressing data/pak6.zip...\nError: could not unpack data/pak6.pak:"
                        " the disk is full; it was left as it was\n")
BOUND = 2 * STALL_SECONDS + 10


class DiskFull(unittest.TestCase):

    def run_on_tmpfs(self, served, routes=None, size="256k", spare_inodes=None):
        """Runs -auto on the old game folder on a tmpfs of `size`; checks the promise and
        that every package stayed old. Returns the run."""
        news = {"data/pak4.pak": BIG, "data/pak6.pak": BIG}
        table = faultkit.versions(GAME, news)
        server = serve(served, routes)
        try:
            with GameFolder(GAME, tmpfs=size) as game:
                if spare_inodes is not None:
                    game.limit_inodes(spare_inodes)
                run = faultkit.run_updater(game, timeout=BOUND + 10)
                self.assertEqual(faultkit.violations(game, table), [], run.text)
                for path in news:
                    self.assertEqual(faultkit.file_digest(game.join(path)), table[path][0],
                                     "%s must stay old\n%s" % (path, run.text))
        finally:
            stop(server)
        self.assertIsNotNone(run.status, "no end within %ss:\n%s" % (BOUND + 10, run.text))
        self.assertLess(run.seconds, BOUND, run.text)
        return run

    def test_a_download_without_room_writes_nothing(self):
        # The answer's length tells before its first byte that the disk has no room for it:
        # the download stops with the sizes, and no byte is written.
        for target, served, size in (("pak4.pak", release(pak4=BIG), "256k"),
                                     ("pak6.zip", release(pak6=BIG), "256k"),
                                     ("pak4.pak", release(pak4=BIG[:200 << 10]), "128k")):
            with self.subTest(target=target, tmpfs=size):
                run = self.run_on_tmpfs(served, size=size)
                self.assertEqual(run.status, 3, run.text)
                self.assertRegex(run.text, NO_ROOM)
                self.assertNotIn("Decompressing", run.text)
                self.assertNotIn("Rate:", run.text)

    def test_the_disk_fills_during_an_extraction(self):
        # 4 MiB of zeros pack into a few KiB: the archive arrives, its entry cannot.
        served = {**release(pak6=BIG), "pak6.zip": faultkit.archive(
            faultkit.zeros("pak6.pak", 4 << 20))}
        run = self.run_on_tmpfs(served)
        self.assertEqual(run.status, 3, run.text)
        self.assertRegex(run.text, UNPACK_FULL)
        self.assertNotIn("Finished!", run.text)

    def test_an_endless_payload_ends_with_the_full_disk(self):
        # No length: the disk fills as the bytes arrive, and the run says so plainly.
        run = self.run_on_tmpfs(release(pak4=BIG), {"pak4.pak": {"endless": True}}, size="1m")
        self.assertEqual(run.status, 3, run.text)
        self.assertRegex(run.text, FULL)

    def test_no_room_for_even_an_empty_file(self):
        # Not one more file: the download cannot start, which stops the run.
        run = self.run_on_tmpfs(release(pak4=BIG), spare_inodes=0)
        self.assertEqual(run.status, 1, run.text)
        self.assertIn("Error: CURL_HTTP_StartDownload: Failed to open data/pak4.pak\n"
                      "Press any key to exit...", run.text)
        # Room for the run's log, the digests it keeps and one more: the archive arrives
        # (renamed into place), its package cannot start.
        served = {**release(pak6=BIG), "pak6.zip": faultkit.archive(
            faultkit.zeros("pak6.pak", 1 << 20))}
        run = self.run_on_tmpfs(served, spare_inodes=3)
        self.assertEqual(run.status, 3, run.text)
        self.assertIn("[I] HTTP Download of data/pak6.zip completed\n"
                      "Error: cannot create a temporary file for data/pak6.pak\n", run.text)


if __name__ == "__main__":
    unittest.main()
