"""Command line, banner, the catalogue walk and the local digests, seen from outside."""
from casekit import (BANNER, CHECKS, GAME, HELP, NEW, NO_MANIFEST_DEBUG, PLEASE_RUN, PRESS, SEP,
                     current, debug_fetch, game, md5, offer, release, run)

ALL_CURRENT = run(*[current(name) for name in
                    ["qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak"]])


def help_case(args):
    return {"name": "help: %s" % " ".join(args), "args": args, "before": GAME,
            "files": release(), "stdout": HELP + PRESS, "exit": 1, "requested": [],
            "asks_manifest": False}


CASES = [
    # Help stops before the banner, whatever came before it on the line.
    help_case(["-help"]),
    help_case(["-?"]),
    help_case(["-HeLp"]),
    help_case(["-helpme"]),
    help_case(["-auto", "-?"]),
    help_case(["-force", "-help", "-silent"]),
    {"name": "help: -silent before -help prints nothing and still exits 1",
     "args": ["-silent", "-help"], "before": GAME, "files": release(),
     "stdout": "", "stderr": "", "exit": 1, "requested": [], "asks_manifest": False},

    {"name": "plain run with the five files current",
     "before": GAME, "files": release(), "stdout": ALL_CURRENT, "requested": CHECKS},
    {"name": "/? and --help match nothing and are ignored",
     "args": ["/?", "--help", "-x"], "before": GAME, "files": release(),
     "stdout": ALL_CURRENT, "requested": CHECKS},
    {"name": "-nopak5 ends the walk after three records",
     "args": ["-nopak5"], "before": GAME, "files": release(),
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"), current("pak4.pak")),
     "requested": CHECKS[:5]},

    # -silent: nothing at all, also while it updates (it implies -auto).
    {"name": "-silent prints nothing",
     "args": ["-silent"], "before": GAME, "files": release(),
     "stdout": "", "stderr": "", "requested": CHECKS},
    {"name": "-SILENT updates without a word",
     "args": ["-SILENT"], "before": GAME, "files": release(pak4=NEW["data/pak4.pak"]),
     "stdout": "", "stderr": "", "after": {"data/pak4.pak": NEW["data/pak4.pak"]}},
    {"name": "-debug -silent -showfile print nothing",
     "args": ["-debug", "-silent", "-showfile"], "before": GAME, "files": release(),
     "stdout": "", "stderr": ""},

    {"name": "-DEBUGGING turns on the debug lines",
     "args": ["-DEBUGGING"], "before": GAME, "files": release(),
     "stdout": [BANNER, "[I] Winsock Initialized\n", NO_MANIFEST_DEBUG,
                "qv_upd.exe: ", debug_fetch("qv_upd.md5"), debug_fetch("qv_upd.txt"),
                "No updates available.\n", SEP,
                "quorvalin.exe: ", debug_fetch("qv_win32.md5"), debug_fetch("qv_win32.txt"),
                "No updates available.\n", SEP,
                "pak4.pak: ", debug_fetch("pak4.md5"), "No updates available.\n", SEP,
                "pak6.pak: ", debug_fetch("pak6.md5"), "No updates available.\n", SEP,
                "pak5.pak: ", debug_fetch("pak5.md5"), "No updates available.\n", SEP]},

    # A missing executable stops the run before anything is fetched for it.
    {"name": "missing qv_upd.exe stops with the request to run from the root folder",
     "before": game({"qv_upd.exe": None}), "files": release(),
     "stdout": [BANNER, "qv_upd.exe: File missing!  ", PLEASE_RUN, PRESS], "exit": 1,
     "requested": []},
    {"name": "missing quorvalin.exe stops after the first item",
     "before": game({"quorvalin.exe": None}), "files": release(), "stdin": b"y",
     "stdout": [BANNER, current("qv_upd.exe"), SEP, "quorvalin.exe: File missing!  ",
                PLEASE_RUN, PRESS],
     "exit": 1, "requested": ["qv_upd.md5", "qv_upd.txt"]},
    {"name": "-silent stops silently with status 1 when an executable is missing",
     "args": ["-silent"], "before": game({"quorvalin.exe": None}), "files": release(),
     "stdout": "", "stderr": "", "exit": 1, "requested": ["qv_upd.md5", "qv_upd.txt"]},
    {"name": "an empty folder stops at the first item",
     "args": ["-auto"], "before": {}, "server": None,
     "stdout": [BANNER, "qv_upd.exe: File missing!  ", PLEASE_RUN, PRESS], "exit": 1},

    # -showfile: a digest line before each present item's status line, none for a missing one.
    {"name": "-showfile prints the digest lines",
     "args": ["-showfile"], "before": game({"data/pak6.pak": None, "data/pak5.pak": b""}),
     "files": release(),
     "stdout": run(md5(GAME["qv_upd.exe"]).decode() + "  qv_upd.exe\n" + current("qv_upd.exe"),
                   md5(GAME["quorvalin.exe"]).decode() + "  quorvalin.exe\n"
                   + current("quorvalin.exe"),
                   md5(GAME["data/pak4.pak"]).decode() + "  data/pak4.pak\n"
                   + current("pak4.pak"),
                   offer("pak6.pak", "pak6.zip", "File missing!  "),
                   "d41d8cd98f00b204e9800998ecf8427e  data/pak5.pak\n"
                   + "pak5.pak: File mismatch!  \nFile Description: 32-bit Textures (Optional)\n"
                   + "Do you want download pak5.zip? y/n\n")},
]
