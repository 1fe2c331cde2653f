"""A download with a digest to prove it is written to TARGET.qvpart, which a run that does
not finish leaves, with a side file naming the address, the version the server named and the
digest. The next run that fetches the same file from the same address towards the same
digest asks only for the rest; any other partial is dropped, and a resumed file still has to
match its signature, an archive by the package it unpacks to (else it is fetched once more,
whole)."""
import os
import re

from casekit import (CHECKS, GAME, NEW, Signature, current, game, installer, md5, offer,
                     release, run, zip_of)

BIG = os.urandom(300 * 1024)
KEPT = 100_000
PROMPT = offer("pak4.pak", "pak4.pak")
COMPLETED = "[I] HTTP Download of data/pak4.pak completed\n"
PARTIAL = "data/pak4.pak.qvpart"
META = "data/pak4.pak.qvpart.meta"
WHOLE = {"Range": None, "If-Range": None}
REST = {"Range": "bytes=%d-" % KEPT, "If-Range": '"v1"'}


def side_file(digest=None, version='"v1"', address="http://@HOST@/QV13/pak4.pak"):
    return "%s\n%s\n%s\n" % (address, version, (digest or md5(BIG)).decode())


def kept(partial, side, route, name, **extra):
    """A game folder holding `partial` as data/pak4.pak.qvpart with the side file `side`;
    pak4.pak (BIG, version "v1") is outdated on the server and ends installed."""
    case = {"name": name, "args": ["-auto"], "before": game({PARTIAL: partial, META: side}),
            "files": release(pak4=BIG), "routes": {"pak4.pak": dict({"body": BIG}, **route)},
            "after": {"data/pak4.pak": BIG, PARTIAL: None, META: None}}
    case.update(extra)
    return case


# A zip-served package: data/pak6.zip.qvpart keeps the archive's bytes towards the digest of
# the package it holds.
BIG6 = os.urandom(300 * 1024)
ZIP6 = zip_of({"pak6.pak": BIG6}, stored=True)
PARTIAL6 = "data/pak6.zip.qvpart"


def archive_kept(partial, name, fragments, headers):
    """A game folder holding `partial` as data/pak6.zip.qvpart, kept towards the digest of BIG6
    from the same address and version; pak6.pak ends installed and the partial goes."""
    side = "http://@HOST@/QV13/pak6.zip\n\"v1\"\n%s\n" % md5(BIG6).decode()
    return {"name": name, "args": ["-auto"],
            "before": game({PARTIAL6: partial, PARTIAL6 + ".meta": side}),
            "files": release(pak6=BIG6),
            "routes": {"pak6.zip": {"body": ZIP6, "etag": '"v1"'}},
            "fragments": [offer("pak6.pak", "pak6.zip"),
                          "Resuming data/pak6.zip from 0.10MB...\n"] + fragments +
                         ["Decompressing data/pak6.zip...\n", "Finished!\n"],
            "headers_seen": {"pak6.zip": headers},
            "after": {"data/pak6.pak": BIG6, PARTIAL6: None, PARTIAL6 + ".meta": None}}


SETUP = installer()
SETUP_KEPT = len(SETUP) // 2
SETUP_PARTIAL = "quorvalin_setup.exe.qvpart"
SETUP_RESUMING = "Resuming quorvalin_setup.exe from %.2fMB...\n" % (SETUP_KEPT / 1048576.0)


def setup_side_file(served):
    """The side file of an installer's partial: kept towards the signature served now."""
    with open(os.path.join(served, "quorvalin_setup.exe.minisig"), "rb") as handle:
        key = md5(handle.read()).decode()
    return "http://@HOST@/QV13/quorvalin_setup.exe\n\"v1\"\n%s\n" % key


def setup_kept(partial, name, fragments, headers, legacy=False):
    """An installer's partial in the game folder, kept by an earlier run towards the signature
    on the server (legacy: of the whole-file form); the installer is finished, checked, run,
    and its partial goes."""
    return {"name": name, "args": ["-auto"],
            "before": {**GAME, SETUP_PARTIAL: partial, SETUP_PARTIAL + ".meta": setup_side_file},
            "files": {**release(quorvalin=NEW["quorvalin.exe"]),
                      "quorvalin_setup.exe.minisig": Signature(SETUP, legacy=legacy)},
            "routes": {"quorvalin_setup.exe": {"body": SETUP, "etag": '"v1"'}},
            "fragments": [offer("quorvalin.exe", "quorvalin_setup.exe")] + fragments +
                         ["Starting Quorvalin v1.3 Upgrade...\n"],
            "installer_runs": [["/S"]],
            "headers_seen": {"quorvalin_setup.exe": headers},
            "after": {SETUP_PARTIAL: None, SETUP_PARTIAL + ".meta": None,
                      ".qv_upd_state": re.compile(rb"installer quorvalin\.exe \d+\n")}}


CASES = [
    setup_kept(SETUP[:SETUP_KEPT], "an installer's partial in the game folder is resumed",
               [SETUP_RESUMING],
               [{"Range": "bytes=%d-" % SETUP_KEPT, "If-Range": '"v1"'}]),
    setup_kept(b"x" * SETUP_KEPT, "a resumed installer that fails its signature is fetched "
               "once more, whole, and runs",
               [SETUP_RESUMING,
                "Error: HTTP Download Failed: the download does not match its signature.\n"],
               [{"Range": "bytes=%d-" % SETUP_KEPT}, WHOLE]),
    # The whole-file form is checked through the partial this run holds open alone: one
    # request, for the rest, shows that the kept bytes passed.
    setup_kept(SETUP[:SETUP_KEPT], "a resumed installer with a whole-file signature runs",
               [SETUP_RESUMING], [{"Range": "bytes=%d-" % SETUP_KEPT, "If-Range": '"v1"'}],
               legacy=True),
    kept(BIG[:KEPT], side_file(), {"etag": '"v1"'},
         "a partial of an earlier run is resumed from its end",
         fragments=[PROMPT, "Resuming data/pak4.pak from 0.10MB...\n",
                    # the meter counts the whole file, not the rest alone
                    re.compile(rb"Rate: [^\n]*Downloaded 0\.29MB of 0\.29MB \[100%\]\r\n"),
                    COMPLETED],
         headers_seen={"pak4.pak": [REST]}),
    # An archive is judged by the package it unpacks to, before it is accepted.
    archive_kept(ZIP6[:KEPT], "an archive's partial is resumed and unpacked", [],
                 [{"Range": "bytes=%d-" % KEPT, "If-Range": '"v1"'}]),
    archive_kept(b"x" * KEPT, "a resumed archive that does not unpack to its signature is "
                 "fetched once more, whole",
                 ["Error: HTTP Download Failed: the download does not match its signature.\n"],
                 [{"Range": "bytes=%d-" % KEPT}, WHOLE]),
    kept(BIG[:KEPT], side_file(digest=md5(b"another release")), {"etag": '"v1"'},
         "a partial kept for another digest is dropped and the file fetched whole",
         fragments=[PROMPT, COMPLETED], absent=["Resuming"],
         headers_seen={"pak4.pak": [WHOLE]}),
    kept(BIG[:KEPT], side_file(address="http://@HOST@/QV13/elsewhere.pak"), {"etag": '"v1"'},
         "a partial kept for another address is dropped",
         fragments=[PROMPT, COMPLETED], absent=["Resuming"],
         headers_seen={"pak4.pak": [WHOLE]}),
    kept(b"x" * KEPT, side_file(), {"etag": '"v1"'},
         "a resumed file that does not match its signature is fetched once more, whole",
         fragments=[PROMPT, "Resuming data/pak4.pak from 0.10MB...\n",
                    "Error: HTTP Download Failed: the download does not match its "
                    "signature.\n", COMPLETED],
         headers_seen={"pak4.pak": [REST, WHOLE]}),
    kept(BIG[:KEPT], side_file(version='"v0"'), {"etag": '"v1"'},
         "a file changed on the server since (another ETag) starts over with its 200",
         fragments=[PROMPT, "Resuming data/pak4.pak from 0.10MB...\n", COMPLETED],
         headers_seen={"pak4.pak": [{"Range": "bytes=%d-" % KEPT, "If-Range": '"v0"'}]}),
    # A 206 that does not continue the partial (another start: a cache holding another
    # version, a server that ignores the range's start) makes what was kept useless: the
    # file starts over once, without a range, and arrives whole.
    kept(BIG[:KEPT], side_file(), {"status": 206},
         "a range answered from another start starts the file over once, whole",
         fragments=[PROMPT, "Resuming data/pak4.pak from 0.10MB...\n", COMPLETED],
         absent=["Error"], headers_seen={"pak4.pak": [REST, WHOLE]}),
    # Servers and caches that cap a range send it in pieces: each is kept, the next asked.
    kept(BIG[:KEPT], side_file(), {"etag": '"v1"', "cap": 65536},
         "a range capped by the server is continued piece by piece",
         fragments=[PROMPT, "Resuming data/pak4.pak from 0.10MB...\n", COMPLETED],
         absent=["Error"],
         headers_seen={"pak4.pak": [{"Range": "bytes=%d-" % start, "If-Range": '"v1"'}
                                    for start in range(KEPT, len(BIG), 65536)]}),
    # Started over by a 200, the file is this run's own: failing its signature ends it.
    kept(BIG[:KEPT], side_file(version='"v0"'), {"etag": '"v1"', "body": b"y" * len(BIG)},
         "a resumed file started over by a 200 is not fetched again when it fails", exit=3,
         fragments=[PROMPT, "Resuming data/pak4.pak from 0.10MB...\n",
                    "Error: HTTP Download Failed: the download does not match its "
                    "signature.\n"],
         after={"data/pak4.pak": GAME["data/pak4.pak"], PARTIAL: None, META: None},
         headers_seen={"pak4.pak": [{"Range": "bytes=%d-" % KEPT, "If-Range": '"v0"'}]}),
    # Releases move on to installers of new names: a partial of one no record offers any
    # more goes, the one the server offers now stays for its download.
    {"name": "partials of installers no longer offered go; the offered one's stays",
     "args": ["-auto"],
     "before": {**GAME, "setup_101.exe.qvpart": b"old", "setup_101.exe.qvpart.meta": b"x\n",
                SETUP_PARTIAL: b"kept", SETUP_PARTIAL + ".meta": b"y\n"},
     "files": release(),
     "stdout": run(*[current(name) for name in
                     ("qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak")]),
     "after": {"setup_101.exe.qvpart": None, "setup_101.exe.qvpart.meta": None},
     "requested": CHECKS},
    {"name": "a download cut on every try keeps its partial for the next run",
     "args": ["-auto"], "before": GAME, "files": release(pak4=BIG), "exit": 3,
     "routes": {"pak4.pak": {"body": BIG, "etag": '"v1"', "truncate": KEPT}},
     "fragments": [PROMPT, "Retrying data/pak4.pak from 0.10MB (attempt 2 of 3)...\n"],
     "after": {PARTIAL: BIG[:KEPT], META: re.compile(
         rb'http://[0-9.:]+/QV13/pak4\.pak\n"v1"\n' + md5(BIG) + rb"\n")},
     "requested": CHECKS[:5] + ["pak4.pak"] * 3 + CHECKS[5:]},
]
