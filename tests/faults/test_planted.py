"""Files planted in a partial's place by anyone who can write to the game folder: a symbolic
link (to a file elsewhere, or dangling), a hard link to a file elsewhere, a FIFO. None is
written through or truncated, none makes the update hang, and the package ends a regular
file of its own, byte for byte."""
import os
import stat
import unittest

import faultkit
from faultkit import GAME, GameFolder, release, serve, stop

PAK4 = os.urandom(200 * 1024)
VICTIM = b"a file outside the game folder that the player can write\n" * 100
PARTIAL = "data/pak4.pak.qvpart"


class PlantedPartials(unittest.TestCase):

    def setUp(self):
        self.server = serve(release(pak4=PAK4))

    def tearDown(self):
        stop(self.server)

    def test_nothing_planted_in_a_partials_place_is_written_through(self):
        def symlink(game, victim):
            os.symlink(victim, game.join(PARTIAL))

        def dangling(game, victim):
            os.symlink(victim + ".new", game.join(PARTIAL))

        def hardlink(game, victim):
            os.link(victim, game.join(PARTIAL))

        def fifo(game, victim):
            os.mkfifo(game.join(PARTIAL))

        for name, plant in (("a link", symlink), ("a dangling link", dangling),
                            ("a hard link", hardlink), ("a FIFO", fifo)):
            with self.subTest(name), GameFolder(GAME) as game:
                victim = os.path.join(game.scratch, "victim")  # same disk, outside the game
                with open(victim, "wb") as handle:
                    handle.write(VICTIM)
                plant(game, victim)
                run = faultkit.run_updater(game)
                self.assertEqual(run.status, 0, run.text)
                with open(victim, "rb") as handle:
                    self.assertEqual(handle.read(), VICTIM, "the file outside was changed")
                self.assertFalse(os.path.lexists(victim + ".new"),
                                 "a file was made outside the game folder")
                package = game.join("data/pak4.pak")
                self.assertTrue(stat.S_ISREG(os.lstat(package).st_mode), "not a regular file")
                self.assertEqual(os.lstat(package).st_nlink, 1)
                self.assertEqual(faultkit.file_digest(package), faultkit.digest(PAK4))
                self.assertEqual(game.temporaries(), [])


if __name__ == "__main__":
    unittest.main()
