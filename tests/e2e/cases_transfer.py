"""HTTP transfers: how each kind of failed answer is reported, that no failure ever costs the
old data/pak4.pak, and when the progress line is shown."""
import os
import re

from casekit import (CHECKS, GAME, NEW, PRESS, all_current_except, downloaded, md5, offer,
                     progress, release, run, running)

NEW4 = NEW["data/pak4.pak"]
OLD4 = GAME["data/pak4.pak"]
PROMPT = offer("pak4.pak", "pak4.pak")
WITH_PAK4 = CHECKS[:5] + ["pak4.pak"] + CHECKS[5:]
ERROR_PAGE = (b"<html><head><title>Not Found</title></head><body>"
              + b"<p>The requested document was not found on this server.</p>" * 90
              + b"</body></html>\n")  # several kilobytes, as real servers send
assert len(ERROR_PAGE) > 4096


def pak4_run(text):
    return run(*all_current_except(2, text))


def failed_signature(name, routes, status, requested=CHECKS):
    """pak4.md5 cannot be fetched: the error, then no signature and no offer."""
    return {"name": name, "exit": 3, "args": ["-auto"], "before": GAME,
            "files": release(pak4=NEW4), "routes": routes,
            "stdout": pak4_run("pak4.pak: Error: HTTP Download Failed: %d.\n"
                               "No HTTP Signature!\n" % status),
            "requested": requested}


def failed_download(name, route, error, after_progress=True, attempts=1, **extra):
    """pak4.pak's download fails; the old copy stays byte for byte and no temporary file is
    left. `error` is the text after "Error: HTTP Download Failed: ", or a tuple of the texts
    allowed; a "\\n" ends the progress line first when the meter had counted something. A
    network fault is tried `attempts` times, each announced after the failure before it (the
    fixture names no version of its files, so each try starts from the first byte)."""
    size = len(route.get("body", NEW4))
    if isinstance(error, tuple):
        error = re.compile(b"Error: HTTP Download Failed: (?:%s)\\.\n"
                           % b"|".join(re.escape(text.encode()) for text in error))
    else:
        error = "Error: HTTP Download Failed: %s.\n" % error
    tries = []
    for attempt in range(1, attempts + 1):
        if attempt > 1:
            tries.append("Retrying data/pak4.pak from 0.00MB (attempt %d of 3)...\n" % attempt)
        tries += [running(size), "\n" if after_progress else "", error]
    case = {"name": name, "exit": 3, "args": ["-auto"], "before": GAME,
            "files": release(pak4=NEW4), "routes": {"pak4.pak": route},
            "stdout": pak4_run([PROMPT] + tries),
            "requested": CHECKS[:5] + ["pak4.pak"] * attempts + CHECKS[5:]}
    case.update(extra)
    return case


CASES = [
    # Fetching a text: any status but 200 and 206 fails, whatever body comes with it.
    failed_signature("404 with a short page", {"pak4.md5": {"status": 404,
                                                             "body": b"Not found\n"}}, 404),
    failed_signature("404 with a page of several KB does not stop the run",
                     {"pak4.md5": {"status": 404, "body": ERROR_PAGE}}, 404),
    failed_signature("500 with a page of several KB, chunked",
                     {"pak4.md5": {"status": 500, "body": ERROR_PAGE, "chunked": True}}, 500),
    failed_signature("301 is not followed",
                     {"pak4.md5": {"status": 301, "redirect": "/QV13/moved.md5"},
                      "moved.md5": {"body": md5(OLD4)}}, 301),
    failed_signature("302 is not followed",
                     {"pak4.md5": {"redirect": "http://@HOST@/QV13/moved.md5"},
                      "moved.md5": {"body": md5(OLD4)}}, 302),
    # The library tries a kept-alive connection that dies unanswered once more, afresh.
    failed_signature("a connection reset before any answer is status 0",
                     {"pak4.md5": {"reset": True}}, 0,
                     requested=CHECKS[:5] + ["pak4.md5"] + CHECKS[5:]),
    {"name": "an unreachable server is status 0 for every fetch", "exit": 3,
     "server": None, "before": GAME,
     "stdout": run("qv_upd.exe: Error: HTTP Download Failed: 0.\n",
                   "quorvalin.exe: Error: HTTP Download Failed: 0.\n",
                   *["%s: Error: HTTP Download Failed: 0.\nNo HTTP Signature!\n" % name
                     for name in ("pak4.pak", "pak6.pak", "pak5.pak")])},
    {"name": "a name text that fails leaves the executable without a verdict", "exit": 3,
     "args": ["-auto"], "before": GAME, "files": release(quorvalin=NEW["quorvalin.exe"]),
     "routes": {"qv_win32.txt": {"status": 404, "body": ERROR_PAGE}},
     "stdout": run(*all_current_except(1, "quorvalin.exe: Error: HTTP Download Failed: 404.\n")),
     "requested": CHECKS},

    # The size limit of a fetched text.
    {"name": "a signature text of 1023 bytes is accepted",
     "before": GAME,
     "files": {**release(), "pak4.md5": (md5(OLD4) + b"  pak4.pak\n").ljust(1023, b"#")},
     "stdout": pak4_run("pak4.pak: No updates available.\n"), "requested": CHECKS},
    {"name": "a signature text of 1024 bytes in one piece stops the run",
     "before": GAME,
     "files": {**release(), "pak4.md5": (md5(OLD4) + b"  pak4.pak\n").ljust(1024, b"#")},
     "stdout": run("qv_upd.exe: No updates available.\n",
                   "quorvalin.exe: No updates available.\n")
     + ["pak4.pak: Error: temporary file greater than buffer!  Please report this as a bug: "
        "http://@HOST@/QV13/pak4.md5!\n", PRESS],
     "exit": 1, "requested": CHECKS[:5]},

    # A target that cannot be created is a fatal stop; here "data" is a file, not a folder.
    {"name": "a target that cannot be created stops the run",
     "args": ["-auto", "-nopak5"],
     "before": {"qv_upd.exe": GAME["qv_upd.exe"], "quorvalin.exe": GAME["quorvalin.exe"],
                "data": b"a file where the folder should be\n"},
     "files": release(pak4=NEW4),
     "stdout": run("qv_upd.exe: No updates available.\n",
                   "quorvalin.exe: No updates available.\n")
     + [offer("pak4.pak", "pak4.pak", "File missing!  "),
        "Error: CURL_HTTP_StartDownload: Failed to open data/pak4.pak\n", PRESS],
     "exit": 1, "requested": CHECKS[:5]},

    # A file download succeeds with 200 or 206 and a whole body only; the old file stays
    # otherwise, and no temporary file is left (the folder is compared file by file).
    {"name": "206 counts as success",
     "args": ["-auto"], "before": GAME, "files": release(pak4=NEW4),
     "routes": {"pak4.pak": {"status": 206, "body": NEW4}},
     "stdout": pak4_run([PROMPT] + downloaded("data/pak4.pak", len(NEW4))),
     "after": {"data/pak4.pak": NEW4}, "requested": WITH_PAK4},
    # A server error is worth three rounds. The meter may draw the error page's own bytes
    # between them, so only the lines that say what happened are judged.
    {"name": "500 keeps the old data/pak4.pak after three rounds",
     "args": ["-auto"], "before": GAME, "files": release(pak4=NEW4), "exit": 3,
     "routes": {"pak4.pak": {"status": 500, "body": b"Internal Server Error\n"}},
     "fragments": [PROMPT, "Error: HTTP Download Failed: 500.\n",
                   "Retrying data/pak4.pak from 0.00MB (attempt 2 of 3)...\n",
                   "Error: HTTP Download Failed: 500.\n",
                   "Retrying data/pak4.pak from 0.00MB (attempt 3 of 3)...\n",
                   "Error: HTTP Download Failed: 500.\n", "pak6.pak: No updates available.\n"],
     "requested": CHECKS[:5] + ["pak4.pak"] * 3 + CHECKS[5:]},
    failed_download("404 with a page of several KB keeps the old copy",
                    {"status": 404, "body": ERROR_PAGE}, "404"),
    failed_download("302 for the download is not followed",
                    {"redirect": "/QV13/elsewhere.pak"}, "302", after_progress=False,
                    not_requested=["elsewhere.pak"]),
    # A network fault is tried three times in all before the download fails.
    failed_download("a truncated body keeps the old copy",
                    {"body": NEW4, "truncate": len(NEW4) // 2},
                    "Transferred a partial file", attempts=3),
    # Wine's sockets report the reset as an early end of the body.
    failed_download("a connection reset in the body keeps the old copy",
                    {"body": NEW4, "reset": len(NEW4) // 3},
                    ("Failure when receiving data from the peer", "Transferred a partial file"),
                    attempts=3),
    failed_download("a stall fails after the stall limit and keeps the old copy",
                    {"body": NEW4, "stall": True}, "Timeout was reached",
                    after_progress=False, attempts=3, timeout=30),
    # libcurl measures the rate over its last five seconds, so a stall after some bytes is
    # noticed up to five seconds later than one before the first byte.
    failed_download("a stall in the middle of the body fails too",
                    {"body": NEW4, "stall": len(NEW4) // 2}, "Timeout was reached",
                    attempts=3, timeout=50),
    # nginx names the version (a partial of written bytes would be kept for the next run).
    {"name": "a download the disk has no room for writes nothing and keeps the old copy",
     "exit": 3, "tmpfs": "256k", "args": ["-auto"], "before": GAME, "server": "nginx",
     "files": release(pak4=os.urandom(1024 * 1024)),
     "stdout": pak4_run([PROMPT, re.compile(rb"Error: not enough disk space for data/pak4\.pak: "
                                            rb"1\.00MB needed, 0\.\d\dMB free\.\n")]),
     "requested": WITH_PAK4},
    {"name": "a disk that fills during a download of no length is said to be full", "exit": 3,
     "tmpfs": "256k", "args": ["-auto"], "before": GAME,
     "files": release(pak4=os.urandom(1024 * 1024)),
     "routes": {"pak4.pak": {"body": os.urandom(1024 * 1024), "chunked": True}},
     "stdout": pak4_run([PROMPT, "Error: HTTP Download Failed: the disk is full.\n"]),
     "requested": WITH_PAK4},

    # The progress line: rewritten in place while the size is known, absent otherwise.
    {"name": "a throttled download shows running progress lines",
     "args": ["-auto"], "before": GAME, "files": release(pak4=b"p" * 300 * 1024),
     "routes": {"pak4.pak": {"body": b"p" * 300 * 1024, "rate": 100 * 1024}},
     "stdout": pak4_run([PROMPT, progress(300 * 1024, at_least=2),
                         "[I] HTTP Download of data/pak4.pak completed\n"]),
     "after": {"data/pak4.pak": b"p" * 300 * 1024}},
    {"name": "a download without a known size shows no progress line",
     "args": ["-auto"], "before": GAME, "files": release(pak4=b"q" * 200 * 1024),
     "routes": {"pak4.pak": {"body": b"q" * 200 * 1024, "rate": 100 * 1024,
                             "chunked": True}},
     "stdout": pak4_run(PROMPT + "[I] HTTP Download of data/pak4.pak completed\n"),
     "after": {"data/pak4.pak": b"q" * 200 * 1024}},
]
