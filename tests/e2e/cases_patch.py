"""Patches: a package outdated on the server whose signature text offers a patch from the
local package's digest ("delta DIGEST SIZE" lines after the first) is updated by fetching
<stem>.<digest>.qvdelta and applying it; for a zip-served package the patch works on the
.pak. Any failure on that road prints one "Error: " line and fetches the whole payload;
-force and an offer for another digest take the whole payload at once."""
import re

from casekit import (CHECKS, GAME, NEW, all_current_except, current, downloaded, make_patch,
                     md5, offer, progress, release, run)

OLD4, NEW4 = GAME["data/pak4.pak"], NEW["data/pak4.pak"]
OLD6, NEW6 = GAME["data/pak6.pak"], NEW["data/pak6.pak"]


PATCH4, PATCH6 = make_patch(OLD4, NEW4), make_patch(OLD6, NEW6)
DELTA4 = "pak4.%s.qvdelta" % md5(OLD4).decode()
DELTA6 = "pak6.%s.qvdelta" % md5(OLD6).decode()
PROMPT4 = offer("pak4.pak", "pak4.pak")


def fetching(patch):
    if len(patch) < 1048576:
        return "Fetching a patch of %.2fKB...\n" % (len(patch) / 1024.0)
    return "Fetching a patch of %.2fMB...\n" % (len(patch) / 1048576.0)


def patched(path):
    return "[I] %s updated by a patch\n" % path


def offering(files, stem, old, size, extra=b""):
    """files with the stem's signature text offering a patch from old of size bytes."""
    text = files[stem + ".md5"] + extra + b"delta %s %d\n" % (md5(old), size)
    return {**files, stem + ".md5": text}


def pak4(name, served=PATCH4, announced=None, route=None, args=("-auto",), whole=False,
         error=None, **extra):
    """pak4.pak is outdated and its text offers `served` (announced as `announced` bytes).
    It ends new either by the patch or, after `error`, by the whole payload."""
    files = offering(release(pak4=NEW4), "pak4", OLD4,
                     len(served) if announced is None else announced)
    files[DELTA4] = served
    case = {"name": name, "args": list(args), "before": GAME, "files": files,
            "after": {"data/pak4.pak": NEW4, "data/" + DELTA4: None}}
    if route is not None:
        case["routes"] = {DELTA4: route}
    text = [PROMPT4, fetching(served)]
    if whole:
        text = [PROMPT4] + ([] if error is None else [fetching(served)])
    if error is not None:
        text += [error, progress(len(NEW4)), "[I] HTTP Download of data/pak4.pak completed\n"]
        case["fragments"] = text
        case["requested"] = CHECKS[:5] + [DELTA4, "pak4.pak"] + CHECKS[5:]
    elif whole:
        case["stdout"] = run(*all_current_except(2, text + downloaded("data/pak4.pak",
                                                                      len(NEW4))))
        case["requested"] = CHECKS[:5] + ["pak4.pak"] + CHECKS[5:]
    else:
        case["stdout"] = run(*all_current_except(2, text + downloaded("data/" + DELTA4,
                                                                      len(served))
                                                 + [patched("data/pak4.pak")]))
        case["requested"] = CHECKS[:5] + [DELTA4] + CHECKS[5:]
    case.update(extra)
    return case


def stating(size):
    """A zstd frame of a few bytes that states a result of `size` bytes and holds none: many
    segments (a 1 KiB window), an 8-byte content size, one empty raw block."""
    return b"\x28\xb5\x2f\xfd\xc0\x00" + size.to_bytes(8, "little") + b"\x01\x00\x00"


def refused(reason):
    return "Error: could not patch data/pak4.pak: %s; it was left as it was\n" % reason


CORRUPT4 = PATCH4[:len(PATCH4) // 2] + bytes([PATCH4[len(PATCH4) // 2] ^ 0x55]) + \
    PATCH4[len(PATCH4) // 2 + 1:]
WRONG4 = make_patch(OLD4, NEW4.replace(b"build 2", b"build 3"))  # another result

CASES = [
    pak4("an outdated package is updated by its patch"),
    {"name": "a zip-served package is patched through its .pak", "args": ["-auto"],
     "before": GAME, "files": {**offering(release(pak6=NEW6), "pak6", OLD6, len(PATCH6)),
                               DELTA6: PATCH6},
     "stdout": run(*all_current_except(3, [offer("pak6.pak", "pak6.zip"), fetching(PATCH6)] +
                                       downloaded("data/" + DELTA6, len(PATCH6)) +
                                       [patched("data/pak6.pak")])),
     "after": {"data/pak6.pak": NEW6, "data/pak6.zip": None, "data/" + DELTA6: None},
     "requested": CHECKS[:6] + [DELTA6] + CHECKS[6:]},
    # Lines after the digest change no verdict: a current package with offers is current.
    {"name": "patch lines leave every verdict as it was", "args": ["-auto"], "before": GAME,
     "files": offering(offering(release(), "pak4", OLD4, 99), "pak6", b"x", 5),
     "stdout": run(*[current(name) for name in
                     ("qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak")]),
     "requested": CHECKS},

    # Every failure on the patch's road ends in the whole payload, the package right.
    pak4("a missing patch (404) falls back to the whole payload", route={"status": 404},
         whole=True, error="Error: HTTP Download Failed: 404.\n"),
    pak4("a cut patch falls back to the whole payload, not retried",
         route={"body": PATCH4, "truncate": len(PATCH4) // 2}, whole=True,
         error="Error: HTTP Download Failed: Transferred a partial file.\n"),
    # A patch has no proof of its own until it is applied: a body the connection's end
    # frames could be cut short, so it is refused and the whole payload follows.
    pak4("a patch sent without a length falls back to the whole payload",
         route={"body": PATCH4, "unsized": True}, whole=True,
         error="Error: HTTP Download Failed: the server gave no length, the file may be cut "
               "short.\n"),
    pak4("a patch larger than announced falls back to the whole payload",
         announced=len(PATCH4) - 1, whole=True,
         error="Error: HTTP Download Failed: the patch is larger than announced.\n"),
    pak4("a corrupt patch falls back to the whole payload", served=CORRUPT4, whole=True,
         error=re.compile(rb"Error: could not patch data/pak4\.pak: [^\n]+; "
                                        rb"it was left as it was\n")),
    pak4("a patch whose result does not match the signature falls back", served=WRONG4,
         whole=True,
         error=re.compile(rb"Error: could not patch data/pak4\.pak: the result does not match "
                          rb"its signature \(MD5 [0-9a-f]{32}, not [0-9a-f]{32}\); it was left "
                          rb"as it was\n")),
    # The size a patch states for its result is judged before anything is reserved for it.
    pak4("a patch stating 2 GiB of result falls back to the whole payload",
         served=stating(2 << 30), whole=True,
         error=refused("the patch data/%s states a result of 2147483648 bytes, more than the "
                       "%d a package of %d bytes allows" % (DELTA4, 2 * len(OLD4) + (64 << 20),
                                                            len(OLD4)))),
    pak4("a patch that would leave less than 64 MiB free falls back to the whole payload",
         served=stating(20 << 20), whole=True, error=refused("not enough disk space"),
         tmpfs="80m"),
    {"name": "-force takes the whole payload", "args": ["-force", "-nopak5"], "stdin": b"ny",
     "before": GAME, "files": {**offering(release(pak4=NEW4), "pak4", OLD4, len(PATCH4)),
                               DELTA4: PATCH4},
     "stdout": run(current("qv_upd.exe"), offer("quorvalin.exe", "quorvalin_setup.exe"),
                   [PROMPT4] + downloaded("data/pak4.pak", len(NEW4))),
     "after": {"data/pak4.pak": NEW4}, "requested": CHECKS[:5] + ["pak4.pak"]},
    # A patch is never kept past its run, and a run that ended (killed while applying one)
    # leaves nothing the next run does not remove first.
    {"name": "patches and temporary files of ended runs are swept at the start",
     "args": ["-auto"],
     "before": {**GAME, "data/" + DELTA4: PATCH4, "data/pak4.pak.99999999-1.qvtmp": b"result",
                "quorvalin.exe.99999999-2.qvtmp": b"x", DELTA4: PATCH4},
     "files": release(),
     "stdout": run(*[current(name) for name in
                     ("qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak")]),
     "after": {"data/" + DELTA4: None, "data/pak4.pak.99999999-1.qvtmp": None,
               "quorvalin.exe.99999999-2.qvtmp": None, DELTA4: None},
     "requested": CHECKS},
    # An offer for another digest is never used, even when that patch would apply.
    {"name": "a patch offered for another digest is not fetched", "args": ["-auto"],
     "before": GAME,
     "files": {**offering(release(pak4=NEW4), "pak4", b"another release", len(PATCH4)),
               "pak4.%s.qvdelta" % md5(b"another release").decode(): PATCH4},
     "stdout": run(*all_current_except(2, [PROMPT4] + downloaded("data/pak4.pak", len(NEW4)))),
     "after": {"data/pak4.pak": NEW4},
     "requested": CHECKS[:5] + ["pak4.pak"] + CHECKS[5:]},
]
