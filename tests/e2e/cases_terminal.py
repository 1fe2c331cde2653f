"""A player at a terminal: keys typed before a question never answer it, the answer is shown,
and the hand-off of a new updater says what to do with it. Piped runs print none of this."""
from casekit import BANNER, GAME, NEW, current, downloaded, release, run

NEW4 = NEW["data/pak4.pak"]
ASKED4 = ("pak4.pak: File mismatch!  \nFile Description: Widescreen HUD, Script Fixes, etc.\n"
          "Do you want download pak4.pak? y/n")

CASES = [
    {"name": "a key typed during the run does not answer the next question; the answer shows",
     "before": GAME, "files": release(pak4=NEW4), "tty": {"early": b"n", "answers": [b"y"]},
     # The terminal itself echoes the early key, as it would show it to the player.
     "stdout": ["n"] + run(current("qv_upd.exe"), current("quorvalin.exe"),
                           [ASKED4 + " y\n"] + downloaded("data/pak4.pak", len(NEW4)),
                           current("pak6.pak"), current("pak5.pak")),
     "after": {"data/pak4.pak": NEW4}},
    {"name": "a declined question shows n",
     "before": GAME, "files": release(pak4=NEW4), "tty": {"answers": [b"\r"]},
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"), ASKED4 + " n\n",
                   current("pak6.pak"), current("pak5.pak"))},
    {"name": "the hand-off of a new updater says where it comes from and what to do",
     "before": GAME, "files": release(qv_upd=NEW["qv_upd.exe"]), "tty": {"answers": [b"y"]},
     "stdout": BANNER + "qv_upd.exe: File mismatch!  \nFile Description: Quorvalin v1.3 "
               "Auto-Updater\nDo you want download qv_upd.exe? y/n y\n"
               "A new version of the updater is needed. Your browser opens "
               "http://@HOST@/QV13/qv_upd.exe:\nsave the file over qv_upd.exe and run it "
               "again.\n",
     "browser": ["http://@HOST@/QV13/qv_upd.exe"]},
]
