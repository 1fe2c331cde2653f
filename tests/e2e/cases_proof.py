"""Nothing lands before it is proven: a text that is no signature fetches nothing, a package
must hash to its signature as it arrives, an archive's package as it is unpacked, and a file
with such a proof may come without a length. Every failing case leaves the folder as it was."""
from casekit import (CHECKS, GAME, NEW, all_current_except, current, downloaded, game, md5, offer,
                     release, run, running, zip_of)

NEW4 = NEW["data/pak4.pak"]
NEW6 = NEW["data/pak6.pak"]
FORGED4 = NEW4.replace(b"build 2", b"build 3")  # as long as NEW4, another digest
PROMPT4 = offer("pak4.pak", "pak4.pak")
WITH_PAK4 = CHECKS[:5] + ["pak4.pak"] + CHECKS[5:]
MISMATCH = "Error: HTTP Download Failed: the download does not match its signature.\n"
# What a hotel's login page answers to every request: 200 and a small page of HTML.
PORTAL = (b"<!DOCTYPE html>\n<html><head><title>Welcome</title></head>"
          b"<body><form action=\"/login\">Sign in to use the Wi-Fi</form></body></html>\n")
PORTAL_FILES = {name: PORTAL for name in
                CHECKS + ["pak4.pak", "pak6.zip", "pak5.zip", "quorvalin_setup.exe",
                          "quorvalin_setup.exe.minisig"]}


def pak4_run(text):
    return run(*all_current_except(2, text))


def pak4_served(route, signed=NEW4):
    """pak4.pak is newer on the server (its signature names `signed`) and served by `route`."""
    return {"args": ["-auto"], "before": GAME, "files": release(pak4=signed),
            "routes": {"pak4.pak": route}, "requested": WITH_PAK4}


CASES = [
    # A text that does not begin with 32 hexadecimal digits is no signature: nothing is
    # fetched for that item, and no file is replaced or made.
    {"name": "a captive portal's page for every request changes nothing", "exit": 3,
     "args": ["-auto"], "before": game({"data/pak6.pak": None}), "files": PORTAL_FILES,
     "stdout": run("qv_upd.exe: ", "quorvalin.exe: ", "pak4.pak: No HTTP Signature!\n",
                   offer("pak6.pak", "pak6.zip", "File missing!  ") + "No HTTP Signature!\n",
                   "pak5.pak: No HTTP Signature!\n"),
     "requested": ["qv_upd.md5", "qv_win32.md5", "pak4.md5", "pak6.md5", "pak5.md5"]},

    # A package must hash to its signature; the old one stays otherwise, also under -force.
    {"name": "a package that does not match its signature keeps the old one", "exit": 3,
     **pak4_served({"body": FORGED4}),
     "stdout": pak4_run([PROMPT4, running(len(FORGED4)), "\n", MISMATCH])},
    {"name": "under -force a current package is not replaced by a forged one", "exit": 3,
     "args": ["-force", "-nopak5"], "stdin": b"ny",  # -nopak5 ends the walk after pak4
     "before": GAME, "files": {**release(), "pak4.pak": FORGED4},
     "stdout": run(current("qv_upd.exe"),
                   offer("quorvalin.exe", "quorvalin_setup.exe"),
                   [offer("pak4.pak", "pak4.pak"), running(len(FORGED4)), "\n", MISMATCH]),
     "requested": CHECKS[:5] + ["pak4.pak"]},
    {"name": "an archive whose package does not match its signature keeps the old one", "exit": 3,
     "args": ["-auto"], "before": GAME,
     "files": {**release(pak6=NEW6), "pak6.zip": zip_of({"pak6.pak": FORGED4})},
     "fragments": ["Decompressing data/pak6.zip...\n",
                   "Error: could not unpack data/pak6.pak: it does not match its signature; "
                   "it was left as it was\n"],
     "absent": ["Finished!"]},

    # With the digest to decide, a body that ends when the connection closes, or a 206 of
    # an unknown total, is accepted; cut short, the digest refuses it.
    {"name": "a package sent without a length arrives whole",
     **pak4_served({"body": NEW4, "unsized": True}),
     "stdout": pak4_run(PROMPT4 + "[I] HTTP Download of data/pak4.pak completed\n"),
     "after": {"data/pak4.pak": NEW4}},
    {"name": "a package sent without a length and cut short keeps the old one", "exit": 3,
     **pak4_served({"body": NEW4, "unsized": True, "truncate": len(NEW4) // 2}),
     "stdout": pak4_run(PROMPT4 + MISMATCH)},
    {"name": "a 206 of bytes 0-N of an unknown total is accepted for a package",
     **pak4_served({"status": 206, "body": NEW4,
                    "headers": {"Content-Range": "bytes 0-%d/*" % (len(NEW4) - 1)}}),
     "stdout": pak4_run([PROMPT4] + downloaded("data/pak4.pak", len(NEW4))),
     "after": {"data/pak4.pak": NEW4}},
    {"name": "an archive sent without a length is unpacked",
     "args": ["-auto"], "before": GAME, "files": release(pak6=NEW6),
     "routes": {"pak6.zip": {"body": release(pak6=NEW6)["pak6.zip"], "unsized": True}},
     "fragments": ["Decompressing data/pak6.zip...\n", "Finished!\n"],
     "after": {"data/pak6.pak": NEW6}},

    # A server that trickles a few bytes a second fails like a silent one.
    {"name": "a trickle of 200 bytes a second fails after the stall limit", "exit": 3,
     **pak4_served({"body": NEW4, "rate": 200}),
     "fragments": ["Error: HTTP Download Failed: Timeout was reached.\n"] * 3,
     "requested": CHECKS[:5] + ["pak4.pak"] * 3 + CHECKS[5:], "timeout": 40},
]
