"""The executables' download names, fetched from the server: what counts as a bare file name,
the 63-byte cut, the case of ".exe", and the hand-off of a new updater to the browser."""
import re

from casekit import (BANNER, CHECKS, GAME, NEW, NO_MANIFEST_DEBUG, SEP, all_current_except,
                     current, debug_fetch, downloaded, offer, release, run)

NEWQ = NEW["quorvalin.exe"]
NAME63 = "quorvalin_setup_" + "x" * 43 + ".exe"
assert len(NAME63) == 63


def quorvalin_named(text):
    """Server files in which quorvalin.exe is outdated and qv_win32.txt holds `text`."""
    return {**release(quorvalin=NEWQ), "qv_win32.txt": text}


def rejected(text):
    """A name text that gives no usable name: the status line ends without a verdict and
    nothing is downloaded, even under -auto."""
    return {"name": "name text %r gives no name" % text, "exit": 3, "args": ["-auto"],
            "before": GAME,
            "files": quorvalin_named(text),
            "stdout": run(*all_current_except(1, "quorvalin.exe: ")), "requested": CHECKS}


CASES = [
    rejected(b"../qv_upd.exe\n"),
    rejected(b"..\n"),
    rejected(b"updates/quorvalin_setup.exe\n"),
    rejected(b"updates\\quorvalin_setup.exe\n"),
    rejected(b"C:quorvalin_setup.exe\n"),
    rejected(b" quorvalin_setup.exe\n"),
    rejected(b"\nquorvalin_setup.exe\n"),
    rejected(b"quorvalin\tsetup.exe\n"),
    rejected(b"quorvalin_setup\x7f.exe\n"),
    rejected(b""),
    # Plain names only: no byte above 0x7F (UTF-8, or a terminal's 8-bit control sequence
    # introducer), no character a shell or a terminal reads specially.
    rejected(b"quorvalin_setup\xc3\xa9.exe\n"),
    rejected(b"\x9b2Jquorvalin_setup.exe\n"),
    rejected(b"quorvalin=setup.exe\n"),
    rejected(b"quorvalin_setup$(id).exe\n"),
    # A file of the game is never a download target of an executable record.
    rejected(b"quorvalin.exe\n"),
    rejected(b"QUORVALIN.EXE\n"),
    rejected(b"quorvalin.exe..\n"),
    rejected(b"QV_UPD.EXE\n"),
    rejected(b"pak4.pak\n"),
    {"name": "-debug says why an executable has no verdict", "exit": 3,
     "args": ["-debug", "-nopak5"], "before": GAME, "files": quorvalin_named(b"../qv_upd.exe\n"),
     "stdout": [BANNER, "[I] Winsock Initialized\n", NO_MANIFEST_DEBUG,
                "qv_upd.exe: ", debug_fetch("qv_upd.md5"), debug_fetch("qv_upd.txt"),
                "No updates available.\n", SEP,
                "quorvalin.exe: ", debug_fetch("qv_win32.md5"), debug_fetch("qv_win32.txt"),
                "Download URL invalid!\n", SEP,
                "pak4.pak: ", debug_fetch("pak4.md5"), "No updates available.\n", SEP]},

    # The name ends at a space, a line feed or a carriage return.
    {"name": "a CR LF name text gives the name without the carriage return",
     "before": GAME, "files": quorvalin_named(b"qv_upd_setup.exe\r\n"), "stdin": b"n",
     "stdout": run(*all_current_except(1, offer("quorvalin.exe", "qv_upd_setup.exe"))),
     "requested": CHECKS},
    {"name": "a name ends at a space",
     "before": GAME, "files": quorvalin_named(b"quorvalin_setup.exe 1.3 build 101\n"),
     "stdin": b"n",
     "stdout": run(*all_current_except(1, offer("quorvalin.exe", "quorvalin_setup.exe"))),
     "requested": CHECKS},
    {"name": "a name text of 100 bytes keeps its first 63",
     "before": GAME, "files": quorvalin_named((NAME63 + "y" * 33 + ".exe").encode()),
     "stdin": b"n",
     "stdout": run(*all_current_except(1, offer("quorvalin.exe", NAME63))),
     "requested": CHECKS},

    # Only ".exe" and ".EXE" make an executable; anything else goes to data/.
    {"name": "a name ending in .Exe is a data file and goes to data/",
     "args": ["-auto"], "before": GAME,
     "files": {**quorvalin_named(b"Quorvalin_Patch.Exe\n"), "Quorvalin_Patch.Exe": NEWQ},
     "stdout": run(*all_current_except(
         1, [offer("quorvalin.exe", "Quorvalin_Patch.Exe")]
         + downloaded("data/Quorvalin_Patch.Exe", len(NEWQ)))),
     "after": {"data/Quorvalin_Patch.Exe": NEWQ},
     "requested": CHECKS[:4] + ["Quorvalin_Patch.Exe"] + CHECKS[4:]},
    {"name": "a name ending in .Exe creates data/ when it is missing", "exit": 3,
     "args": ["-auto", "-nopak5"],
     "before": {"qv_upd.exe": GAME["qv_upd.exe"], "quorvalin.exe": GAME["quorvalin.exe"]},
     "files": {**quorvalin_named(b"Quorvalin_Patch.Exe\n"), "Quorvalin_Patch.Exe": NEWQ},
     "fragments": ["[I] HTTP Download of data/Quorvalin_Patch.Exe completed\n"],
     "after": {"data/Quorvalin_Patch.Exe": NEWQ}},

    # A new updater is not downloaded: the browser gets its address and the run ends.
    {"name": "qv_upd.exe is handed to the browser after y",
     "before": GAME, "stdin": b"y",
     "files": {**release(qv_upd=NEW["qv_upd.exe"]), "qv_upd.exe": NEW["qv_upd.exe"]},
     "stdout": [BANNER, offer("qv_upd.exe", "qv_upd.exe")], "exit": 0,
     "browser": ["http://@HOST@/QV13/qv_upd.exe"], "requested": CHECKS[:2]},
    {"name": "qv_upd.exe is handed to the browser under -auto",
     "args": ["-auto"], "before": GAME,
     "files": release(qv_upd=NEW["qv_upd.exe"]),
     "stdout": [BANNER, offer("qv_upd.exe", "qv_upd.exe")], "exit": 0,
     "browser": ["http://@HOST@/QV13/qv_upd.exe"], "requested": CHECKS[:2]},
    {"name": "a browser that cannot be started is said, with the address, and fails the run",
     "args": ["-auto"], "before": GAME, "files": release(qv_upd=NEW["qv_upd.exe"]),
     "no_browser": True, "requires": ["posix"],
     "stdout": [BANNER, offer("qv_upd.exe", "qv_upd.exe"),
                re.compile(rb"Error: could not open a browser for "
                           rb"http://127\.0\.0\.1:\d+/QV13/qv_upd\.exe: [^\n]+\n\Z")],
     "exit": 3, "requested": CHECKS[:2]},
    {"name": "-force leaves a current updater alone and repairs the game's files",
     "args": ["-force", "-auto", "-nopak5"], "before": GAME,
     "files": {**release(), "pak4.pak": GAME["data/pak4.pak"]},
     "fragments": ["qv_upd.exe: No updates available.\n",
                   "[I] HTTP Download of data/pak4.pak completed\n"],
     "browser": [], "exit": 3},
    {"name": "declining the new updater goes on with the next item",
     "before": GAME, "stdin": b"n",
     "files": release(qv_upd=NEW["qv_upd.exe"]),
     "stdout": run(*all_current_except(0, offer("qv_upd.exe", "qv_upd.exe"))),
     "browser": [], "requested": CHECKS},
    {"name": "quorvalin.exe's text naming qv_upd.exe hands it over too",
     "args": ["-auto"], "before": GAME,
     "files": quorvalin_named(b"qv_upd.exe\n"),
     "stdout": [BANNER, current("qv_upd.exe"), SEP, offer("quorvalin.exe", "qv_upd.exe")],
     "browser": ["http://@HOST@/QV13/qv_upd.exe"], "requested": CHECKS[:4]},
]
