"""The check of one item against the server: verdicts, the offer and its answers, and the
whole road of one update of data/pak4.pak, against the fixture server and against nginx."""
from casekit import (CHECKS, GAME, NEW, all_current_except, current, downloaded,
                     game, md5, offer, release, run)

NEW4 = NEW["data/pak4.pak"]
EMPTY_MD5 = b"d41d8cd98f00b204e9800998ecf8427e"
# Requests of a run that downloads pak4.pak and changes nothing else.
WITH_PAK4 = CHECKS[:5] + ["pak4.pak"] + CHECKS[5:]


def pak4_run(text):
    """A whole run in which only pak4.pak is not current; `text` is its status text."""
    return run(*all_current_except(2, text))


UPDATED = [offer("pak4.pak", "pak4.pak")] + downloaded("data/pak4.pak", len(NEW4))


def declined(label, key):
    return {"name": "outdated pak4.pak declined with %s" % label,
            "before": GAME, "files": release(pak4=NEW4), "stdin": key,
            "stdout": pak4_run(offer("pak4.pak", "pak4.pak")),
            "requested": CHECKS}


def signature_case(name, text, local, verdict_matches):
    """pak4.md5 holds `text`, data/pak4.pak holds `local`; the offer is declined."""
    return {"name": name, "before": game({"data/pak4.pak": local}),
            "files": {**release(), "pak4.md5": text},
            "stdout": pak4_run(current("pak4.pak") if verdict_matches
                               else offer("pak4.pak", "pak4.pak")),
            "requested": CHECKS}


CASES = [
    # The road of one update.
    {"name": "outdated pak4.pak: y downloads it over the old copy",
     "before": GAME, "files": release(pak4=NEW4), "stdin": b"y",
     "stdout": pak4_run(UPDATED), "after": {"data/pak4.pak": NEW4}, "requested": WITH_PAK4},
    {"name": "outdated pak4.pak from nginx",
     "server": "nginx", "before": GAME, "files": release(pak4=NEW4), "stdin": b"Y",
     "stdout": pak4_run(UPDATED), "after": {"data/pak4.pak": NEW4}, "requested": WITH_PAK4},
    {"name": "-auto downloads without reading a key",
     "args": ["-auto"], "before": GAME, "files": release(pak4=NEW4), "stdin": b"nnnn",
     "stdout": pak4_run(UPDATED), "after": {"data/pak4.pak": NEW4}, "requested": WITH_PAK4},
    {"name": "missing pak4.pak is offered, then fetched against its signature; data/ is made",
     "args": ["-nopak5"], "before": {"qv_upd.exe": GAME["qv_upd.exe"],
                                     "quorvalin.exe": GAME["quorvalin.exe"]},
     "files": release(pak4=NEW4), "stdin": b"y",
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"),
                   [offer("pak4.pak", "pak4.pak", "File missing!  ")]
                   + downloaded("data/pak4.pak", len(NEW4))),
     "after": {"data/pak4.pak": NEW4},
     "requested": CHECKS[:4] + ["pak4.md5", "pak4.pak"]},
    {"name": "missing pak4.pak without a signature on the server is not downloaded", "exit": 3,
     "args": ["-auto", "-nopak5"], "before": {"qv_upd.exe": GAME["qv_upd.exe"],
                                              "quorvalin.exe": GAME["quorvalin.exe"]},
     "files": release(pak4=NEW4), "routes": {"pak4.md5": {"status": 404}},
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"),
                   offer("pak4.pak", "pak4.pak", "File missing!  ")
                   + "Error: HTTP Download Failed: 404.\nNo HTTP Signature!\n"),
     "requested": CHECKS[:4] + ["pak4.md5"]},
    {"name": "missing pak4.pak declined: nothing is created",
     "args": ["-nopak5"], "before": game({"data/pak4.pak": None}),
     "files": release(pak4=NEW4), "stdin": b"n",
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"),
                   offer("pak4.pak", "pak4.pak", "File missing!  ")),
     "requested": CHECKS[:4]},

    # Answers other than y and Y decline, and so does input at its end.
    declined("n", b"n"),
    declined("Escape", b"\x1b"),
    declined("Enter", b"\r"),
    declined("line feed", b"\n"),
    declined("closed input", None),

    # What the signature text may look like.
    signature_case("uppercase digest with a trailing name matches",
                   EMPTY_MD5.upper() + b"  pak4.pak\n", b"", True),
    signature_case("only the first 32 characters count",
                   md5(GAME["data/pak4.pak"]) + b"deadbeef\n", GAME["data/pak4.pak"], True),
    {"name": "31 characters are no signature", "exit": 3,
     "before": game({"data/pak4.pak": b""}), "files": {**release(), "pak4.md5": EMPTY_MD5[:31]},
     "stdout": pak4_run("pak4.pak: No HTTP Signature!\n"), "requested": CHECKS},
    {"name": "one hexadecimal character is no signature", "exit": 3,
     "before": game({"data/pak4.pak": b""}), "files": {**release(), "pak4.md5": b"d"},
     "stdout": pak4_run("pak4.pak: No HTTP Signature!\n"), "requested": CHECKS},
    {"name": "a signature text that arrives in three pieces is read whole",
     "before": game({"data/pak4.pak": b""}), "files": release(),
     "routes": {"pak4.md5": {"body": EMPTY_MD5 + b"  pak4.pak\n", "chunked": True,
                             "chunk_size": 15}},
     "stdout": pak4_run(current("pak4.pak")), "requested": CHECKS},
    signature_case("a digest of another file mismatches", md5(b"other") + b"\n", b"", False),
    {"name": "an empty signature with 200 is no signature, also under -force", "exit": 3,
     "args": ["-force"], "before": GAME, "files": {**release(), "pak4.md5": b""},
     "stdout": run(current("qv_upd.exe"),
                   offer("quorvalin.exe", "quorvalin_setup.exe"),
                   "pak4.pak: No HTTP Signature!\n",
                   offer("pak6.pak", "pak6.zip"), offer("pak5.pak", "pak5.zip")),
     "requested": CHECKS},
    {"name": "-force offers current files but a current updater; declining leaves them",
     "args": ["-force"], "before": GAME, "files": release(), "stdin": b"nnnn",
     "stdout": run(current("qv_upd.exe"),
                   offer("quorvalin.exe", "quorvalin_setup.exe"),
                   offer("pak4.pak", "pak4.pak"), offer("pak6.pak", "pak6.zip"),
                   offer("pak5.pak", "pak5.zip")),
     "requested": CHECKS},
    {"name": "-force with no signature on the server offers nothing", "exit": 3,
     "args": ["-force"], "before": GAME,
     "files": release(), "routes": {"pak4.md5": {"status": 404, "body": b"no such file\n"}},
     "stdout": run(current("qv_upd.exe"),
                   offer("quorvalin.exe", "quorvalin_setup.exe"),
                   "pak4.pak: Error: HTTP Download Failed: 404.\nNo HTTP Signature!\n",
                   offer("pak6.pak", "pak6.zip"), offer("pak5.pak", "pak5.zip")),
     "requested": CHECKS},
]
