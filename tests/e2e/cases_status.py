"""The exit status tells whoever started the run what happened: 0 when every item ended
current, updated or declined, 3 when one could not be brought up to date, 1 for the fatal
stop, which under -auto and -silent ends without waiting for a key."""
from casekit import (CHECKS, GAME, NEW, PLEASE_RUN, PRESS, all_current_except, current, game,
                     offer, release, run)

NEW4 = NEW["data/pak4.pak"]
NO_UPDATER = game({"qv_upd.exe": None})

CASES = [
    {"name": "a declined offer is no failure: status 0",
     "before": GAME, "files": release(pak4=NEW4), "stdin": b"n", "exit": 0,
     "stdout": run(*all_current_except(2, offer("pak4.pak", "pak4.pak"))),
     "requested": CHECKS},
    {"name": "an item without a signature on the server: status 3",
     "before": GAME, "files": release(), "routes": {"pak5.md5": {"status": 404}}, "exit": 3,
     "stdout": run(*all_current_except(4, "pak5.pak: Error: HTTP Download Failed: 404.\n"
                                          "No HTTP Signature!\n")),
     "requested": CHECKS},

    # An unattended run must end: its fatal stop reads no key, even from input that stays open.
    {"name": "-auto: the fatal stop ends without a key",
     "args": ["-auto"], "before": NO_UPDATER, "files": release(), "stdin": "open",
     "stdout": run()[:1] + ["qv_upd.exe: File missing!  " + PLEASE_RUN + PRESS], "exit": 1,
     "requested": [], "timeout": 10},
    {"name": "-silent: the fatal stop ends without a key or a word",
     "args": ["-silent"], "before": NO_UPDATER, "files": release(), "stdin": "open",
     "stdout": "", "exit": 1, "requested": [], "timeout": 10},
    {"name": "a current folder: status 0",
     "before": GAME, "files": release(), "exit": 0,
     "stdout": run(*[current(name) for name in ("qv_upd.exe", "quorvalin.exe", "pak4.pak",
                                                "pak6.pak", "pak5.pak")]),
     "requested": CHECKS},
]
