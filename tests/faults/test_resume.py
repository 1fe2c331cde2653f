"""A download stopped half way, by Ctrl-C (SIGINT), SIGTERM or SIGKILL, keeps what it fetched
in data/pak4.pak.qvpart; the next run asks the server only for the rest, on condition that
the file is still the version it began, and installs the file when it matches its signature.
An interrupt says so, leaves every file as it was and ends with status 130."""
import hashlib
import os
import re
import signal
import time
import unittest

import faultkit
from faultkit import GAME, GameFolder, release, serve, stop

PAK4 = os.urandom(6 << 20)
PARTIAL = "data/pak4.pak.qvpart"
CANCELLED = b"\nCancelled: nothing was replaced; the download resumes on the next run.\n"


class StoppedAndResumed(unittest.TestCase):

    def stop_then_resume(self, how):
        table = faultkit.versions(GAME, {"data/pak4.pak": PAK4})
        server = serve(release(pak4=PAK4),
                       {"pak4.pak": {"body": PAK4, "rate": 2 << 20, "etag": '"v1"'}})
        try:
            with GameFolder(GAME) as game:
                first = faultkit.Run(game)
                deadline = time.monotonic() + 20
                kept = 0
                while time.monotonic() < deadline and first.running() and kept < len(PAK4) // 3:
                    if os.path.exists(game.join(PARTIAL)):
                        kept = os.path.getsize(game.join(PARTIAL))
                    time.sleep(0.01)
                self.assertGreaterEqual(kept, len(PAK4) // 3, first.text)
                if how == signal.SIGKILL:
                    first.kill()
                else:
                    first.process.send_signal(how)
                    first.wait(20)
                    self.assertEqual(first.status, 130, first.text)
                    self.assertTrue(first.output.endswith(CANCELLED), first.text)
                self.assertEqual(faultkit.violations(game, table), [], first.text)
                self.assertEqual(faultkit.file_digest(game.join("data/pak4.pak")),
                                 table["data/pak4.pak"][0], "nothing may be replaced")
                left = os.path.getsize(game.join(PARTIAL))
                self.assertGreaterEqual(left, kept)

                asked = len(server.requests)
                second = faultkit.run_updater(game, timeout=60)
                self.assertEqual(second.status, 0, second.text)
                self.assertRegex(second.text, r"Resuming data/pak4\.pak from \d+\.\d\dMB\.\.\.\n")
                ranges = [r.headers.get("Range") for r in server.requests[asked:]
                          if r.path == "/QV13/pak4.pak"]
                self.assertEqual(len(ranges), 1, ranges)
                first_byte = int(re.fullmatch(r"bytes=(\d+)-", ranges[0]).group(1))
                self.assertGreaterEqual(first_byte, kept)
                self.assertEqual(faultkit.violations(game, table), [], second.text)
                self.assertEqual(faultkit.file_digest(game.join("data/pak4.pak")),
                                 table["data/pak4.pak"][1])
                self.assertFalse(os.path.exists(game.join(PARTIAL)))
        finally:
            stop(server)

    def test_ctrl_c_keeps_the_partial_and_the_next_run_resumes(self):
        self.stop_then_resume(signal.SIGINT)

    def test_sigterm_likewise(self):
        self.stop_then_resume(signal.SIGTERM)

    def test_a_killed_run_is_resumed_too(self):
        self.stop_then_resume(signal.SIGKILL)


class StoppedWhilePatching(unittest.TestCase):
    """Ctrl-C while a fetched patch is applied: the run ends with the Cancelled line and 130
    once the patch and the half-made result are gone, and the package stays as it was."""

    def test_ctrl_c_during_the_apply_leaves_neither_the_patch_nor_the_result(self):
        old = os.urandom(64 << 20)
        new = old[:1 << 20] + os.urandom(1 << 20) + old[2 << 20:]
        patch = faultkit.make_patch(old, new)
        before = dict(GAME, **{"data/pak4.pak": old})
        files = release(pak4=new)
        delta = "pak4.%s.qvdelta" % hashlib.md5(old).hexdigest()
        files["pak4.md5"] += b"delta %s %d\n" % (hashlib.md5(old).hexdigest().encode(),
                                                 len(patch))
        files[delta] = patch
        server = serve(files)
        try:
            with GameFolder(before) as game:
                run = faultkit.Run(game)
                deadline = time.monotonic() + 30
                applying = False
                while time.monotonic() < deadline and run.running() and not applying:
                    names = os.listdir(game.join("data"))
                    applying = any(name.endswith(".qvdelta") for name in names) and any(
                        name.startswith("pak4.pak.") and name.endswith(".qvtmp")
                        for name in names)
                    time.sleep(0.002)
                self.assertTrue(applying, "the patch was never seen applied\n" + run.text)
                run.process.send_signal(signal.SIGINT)
                run.wait(30)
                self.assertEqual(run.status, 130, run.text)
                self.assertTrue(run.output.endswith(CANCELLED), run.text)
                self.assertEqual(game.temporaries(), [])
                self.assertEqual([name for name in os.listdir(game.join("data"))
                                  if name.endswith(".qvdelta")], [])
                self.assertEqual(faultkit.file_digest(game.join("data/pak4.pak")),
                                 faultkit.digest(old), "nothing may be replaced")
        finally:
            stop(server)


if __name__ == "__main__":
    unittest.main()


class StoppedWhileWaiting(unittest.TestCase):
    """Ctrl-C while the run waits for a busy server ends it at once, as during a download."""

    def test_ctrl_c_during_a_busy_wait_cancels_the_run(self):
        table = faultkit.versions(GAME, {"data/pak4.pak": PAK4})
        server = serve(release(pak4=PAK4),
                       {"pak4.pak": {"status": 503, "headers": {"Retry-After": "30"}}})
        try:
            with GameFolder(GAME) as game:
                run = faultkit.Run(game)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and run.running() and \
                        b"trying again in 30 s" not in run.output:
                    time.sleep(0.01)
                self.assertIn(b"The update server is busy; trying again in 30 s...\n",
                              run.output, run.text)
                interrupted = time.monotonic()
                run.process.send_signal(signal.SIGINT)
                run.wait(20)
                self.assertLess(time.monotonic() - interrupted, 5, run.text)
                self.assertEqual(run.status, 130, run.text)
                self.assertTrue(run.output.endswith(CANCELLED), run.text)
                self.assertEqual(faultkit.violations(game, table), [], run.text)
                self.assertEqual(faultkit.file_digest(game.join("data/pak4.pak")),
                                 table["data/pak4.pak"][0], "nothing may be replaced")
        finally:
            stop(server)
