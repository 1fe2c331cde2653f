"""The updater killed (SIGKILL) half way through a download and half way through an
extraction: the old package is still there byte for byte, and the next run completes the
update and leaves nothing of the killed one behind."""
import os
import time
import unittest

import faultkit
from faultkit import GAME, GameFolder, release, serve, stop

PAK4 = os.urandom(2 << 20)
ENTRY_SIZE = 128 << 20  # zeros: a small archive whose unpacking takes a moment


class KilledRun(unittest.TestCase):

    def kill_then_rerun(self, game, server, start_killing, table, path):
        """Starts a run, lets start_killing(run) decide the moment, kills it, checks what it
        left; then a second run must finish the update cleanly."""
        first = faultkit.Run(game)
        try:
            self.assertTrue(start_killing(first), "no moment to kill came:\n" + first.text)
        finally:
            first.kill()
        leftovers = game.temporaries()
        self.assertTrue(any(name.startswith(path + ".") for name in leftovers),
                        "the kill came too late to leave anything:\n" + first.text)
        self.assertEqual(faultkit.violations(game, table, leftovers_allowed=True), [])
        self.assertEqual(faultkit.file_digest(game.join(path)), table[path][0],
                         "the old package must survive the kill")

        server.route("/QV13/pak4.pak", body=PAK4)  # the next run is not throttled
        second = faultkit.run_updater(game, timeout=60)
        self.assertEqual(second.status, 0, second.text)
        self.assertEqual(faultkit.violations(game, table), [], second.text)
        self.assertEqual(faultkit.file_digest(game.join(path)), table[path][1], second.text)
        for name in leftovers:
            self.assertFalse(os.path.exists(game.join(name)), name)

    def test_killed_during_a_throttled_download(self):
        table = faultkit.versions(GAME, {"data/pak4.pak": PAK4})
        server = serve(release(pak4=PAK4), {"pak4.pak": {"body": PAK4, "rate": 1 << 20}})

        def half_downloaded(run):
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and run.running():
                for name in game.temporaries():
                    if os.path.getsize(game.join(name)) >= len(PAK4) // 2:
                        return True
                time.sleep(0.01)
            return False

        try:
            with GameFolder(GAME) as game:
                self.kill_then_rerun(game, server, half_downloaded, table, "data/pak4.pak")
        finally:
            stop(server)

    def test_killed_during_an_extraction(self):
        table = faultkit.versions(GAME, {"data/pak6.pak": faultkit.zeros_digest(ENTRY_SIZE)})
        served = {**release(pak6=b"new"), "pak6.zip": faultkit.archive(
            faultkit.zeros("pak6.pak", ENTRY_SIZE)),
            "pak6.md5": faultkit.zeros_digest(ENTRY_SIZE).encode() + b"  pak6.pak\n"}
        server = serve(served)
        try:
            with GameFolder(GAME) as game:
                self.kill_then_rerun(
                    game, server,
                    lambda run: run.wait_for_text(b"Decompressing data/pak6.zip...\n", 30),
                    table, "data/pak6.pak")
        finally:
            stop(server)


if __name__ == "__main__":
    unittest.main()
