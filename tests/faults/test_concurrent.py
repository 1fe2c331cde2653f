"""Two updater runs started at the same moment in the same game folder, both downloading the
same package: each writes its own temporary file, so the package ends whole (old or new,
never a mix of the two downloads) and nothing temporary is left."""
import os
import time
import unittest

import faultkit
from faultkit import GAME, GameFolder, release, serve, stop

PAK4 = os.urandom(1 << 20)
PAK6 = os.urandom(1 << 20)


class TwoRuns(unittest.TestCase):

    def race(self, served, download, path, new):
        """Starts two runs at once against a server that paces `download` so that they
        overlap; returns both runs and the most temporary files of `download` seen at once."""
        table = faultkit.versions(GAME, {path: new})
        prefix = os.path.basename(download) + "."
        server = serve(served, {download: {"body": served[download], "rate": 1 << 20}})
        try:
            with GameFolder(GAME) as game:
                runs = [faultkit.Run(game), faultkit.Run(game)]
                most = 0
                while any(run.running() for run in runs):
                    try:
                        names = os.listdir(game.join("data"))
                    except FileNotFoundError:
                        names = []
                    most = max(most, sum(name.startswith(prefix) and
                                         name.endswith((".qvtmp", ".qvpart"))
                                         for name in names))
                    time.sleep(0.005)
                for run in runs:
                    run.wait(30)
                self.assertEqual(faultkit.violations(game, table), [],
                                 "\n".join(run.text for run in runs))
                final = faultkit.file_digest(game.join(path))
        finally:
            stop(server)
        for run in runs:
            self.assertEqual(run.status, 0, run.text)
            self.assertIn("[I] HTTP Download of data/%s completed\n" % download, run.text)
        # Two at once shows the overlap; a finished archive briefly takes a third name of
        # its run's own (it moves out of the partial) while the other run still writes.
        self.assertGreaterEqual(most, 2, "the two downloads did not overlap in their own files")
        self.assertEqual(final, table[path][1])
        return runs

    def test_both_download_the_same_package(self):
        self.race(release(pak4=PAK4), "pak4.pak", "data/pak4.pak", PAK4)

    def test_both_download_the_same_archive(self):
        runs = self.race(release(pak6=PAK6), "pak6.zip", "data/pak6.pak", PAK6)
        # The archive is shared once in place: a run that finds it gone or replaced by the
        # other one says so; at least one run unpacks it.
        finished = [run for run in runs if "Decompressing data/pak6.zip...\nFinished!\n"
                    in run.text]
        self.assertTrue(finished, "\n".join(run.text for run in runs))
        for run in runs:
            if run not in finished:
                self.assertRegex(run.text, "Error[^\n]*pak6")


if __name__ == "__main__":
    unittest.main()
