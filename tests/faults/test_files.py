"""What a replaced file keeps and how it reaches the disk: the permission bits of the file it
replaces (or the umask's for a new one), and its data synced before the rename that puts it
in place, the folder synced after it, so that a power cut leaves the old or the whole new."""
import os
import re
import shutil
import subprocess
import unittest

import faultkit
from faultkit import GAME, UPDATER, GameFolder, release, serve, stop

PAK4 = os.urandom(300 * 1024)
PAK6 = os.urandom(200 * 1024)


class ReplacedFiles(unittest.TestCase):

    def setUp(self):
        self.server = serve(release(pak4=PAK4, pak6=PAK6))

    def tearDown(self):
        stop(self.server)

    def run_updater(self, game, wrapper=()):
        # LeakSanitizer cannot run under a tracer; a sanitizer build then checks no leaks.
        env = dict(os.environ)
        if wrapper:
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return subprocess.run(list(wrapper) + [UPDATER, "-auto"], cwd=game.path, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def test_a_replaced_file_keeps_its_mode_and_a_new_one_gets_the_umask(self):
        with GameFolder({path: data for path, data in GAME.items()
                         if path != "data/pak6.pak"}) as game:
            os.chmod(game.join("data/pak4.pak"), 0o604)
            previous = os.umask(0o027)
            try:
                run = self.run_updater(game)
            finally:
                os.umask(previous)
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertEqual(faultkit.file_digest(game.join("data/pak4.pak")),
                             faultkit.digest(PAK4))
            self.assertEqual(os.stat(game.join("data/pak4.pak")).st_mode & 0o7777, 0o604)
            self.assertEqual(os.stat(game.join("data/pak6.pak")).st_mode & 0o7777, 0o640)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_data_reach_the_disk_before_the_rename_and_the_folder_after_it(self):
        with GameFolder(GAME) as game:
            trace = game.join("../strace.log")
            run = self.run_updater(game, ["strace", "-f", "-qq", "-o", trace, "-e",
                                          "trace=openat,fsync,fdatasync,close,rename,renameat,"
                                          "renameat2"])
            self.assertEqual(run.returncode, 0, run.stdout)
            with open(trace) as handle:
                calls = handle.read().splitlines()
            os.unlink(trace)
        for package in ("data/pak4.pak", "data/pak6.pak"):
            with self.subTest(package):
                self.assertSyncedAround(calls, package)

    def assertSyncedAround(self, calls, package):
        """In the trace: the temporary file of package was opened as fd N, fsync(N) came before
        the rename of that file over package, and an fsync of the folder "data" after it."""
        temp = re.escape(package) + r"\.(?:\d+-\d+\.qvtmp|qvpart)"
        opened = synced = renamed = None
        folder_fds = set()
        for index, call in enumerate(calls):
            call = call.split(None, 1)[-1]  # drop the process id
            found = re.match(r'openat\(AT_FDCWD, "(%s)", .*\) = (\d+)$' % temp, call)
            if found and renamed is None:
                opened = int(found.group(2))
            if opened is not None and renamed is None and call.startswith("fsync(%d)" % opened):
                synced = index
            if re.match(r'rename(at2?)?\(.*"%s", .*"%s"' % (temp, re.escape(package)), call):
                renamed = index
            found = re.match(r'openat\(AT_FDCWD, "data", O_RDONLY[^)]*O_DIRECTORY.*\) = (\d+)$',
                             call)
            if found and renamed is not None:
                folder_fds.add(int(found.group(1)))
            if renamed is not None and any(call.startswith("fsync(%d)" % fd) for fd in folder_fds):
                return
        self.assertIsNotNone(opened, "the temporary file of %s was never opened" % package)
        self.assertIsNotNone(synced, "the temporary file of %s was never synced" % package)
        self.assertIsNotNone(renamed, "%s was never renamed into place" % package)
        self.assertLess(synced, renamed, "the data were synced after the rename")
        self.fail("the folder was not synced after %s was renamed" % package)


if __name__ == "__main__":
    unittest.main()
