"""The digest cache: a run after another that left every file as it was takes the digests it
kept instead of reading the files, on both roads; -verify, -force and -showfile read every
file again; a file changed since is read again even when its size and modified time were put
back; a damaged cache is read as none and rewritten. -limit caps the rate of a download."""
import os
import re

from casekit import (CHECKS, GAME, all_current_except, current, manifest_release, md5, offer,
                     progress, release, run)

PATHS = ["qv_upd.exe", "quorvalin.exe", "data/pak4.pak", "data/pak6.pak", "data/pak5.pak"]
ALL_CURRENT = run(*[current(name) for name in
                    ["qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak"]])
WARM = {"args": ["-auto"]}
# A cache as this updater writes it, with one line for each of the five files: their MD5
# (the signature texts' road) and no SHA-256.
WRITTEN_MD5 = re.compile(rb"qv_upd digests 1\n(?:\S+ \d+ \d+ \d+ \d+ \d+ \d+ [0-9a-f]{32} -\n){5}"
                         rb"end [0-9a-f]{32}\n")
CHANGED4 = GAME["data/pak4.pak"].upper()  # as long as the old one, other bytes
assert len(CHANGED4) == len(GAME["data/pak4.pak"]) and CHANGED4 != GAME["data/pak4.pak"]
BIG4 = bytes(range(256)) * 1600  # 400 KiB


def rewrite_keeping_time(path, data):
    """Changes the file's bytes, then puts back its modified time (as `touch -d` would)."""
    def between(game):
        full = os.path.join(game, path)
        kept = os.stat(full)
        with open(full, "r+b") as handle:
            handle.write(data)
        os.utime(full, ns=(kept.st_atime_ns, kept.st_mtime_ns))
    return between


def damage_cache(game):
    """Changes one digit of the first digest the warm run kept, its seal left as it was."""
    path = os.path.join(game, ".qv_upd_digests")
    with open(path, "rb") as handle:
        text = handle.read()
    at = re.search(rb" [0-9a-f]{32} ", text).start() + 1
    digit = b"0" if text[at:at + 1] != b"0" else b"1"
    with open(path, "wb") as handle:
        handle.write(text[:at] + digit + text[at + 1:])


CASES = [
    # A warm cache: nothing read, nothing kept anew (a digest taken again would be kept with
    # the moment it was taken, and the cache would change).
    {"name": "a run after one that left every file as it was opens none of them",
     "before": GAME, "files": release(), "warm": WARM, "args": ["-auto"],
     "stdout": ALL_CURRENT, "requested": CHECKS, "unopened": PATHS, "keeps_digests": True},
    {"name": "the manifest road: a run after one that left every file as it was opens none",
     "before": GAME, "files": manifest_release(1), "warm": WARM, "args": ["-auto"],
     "stdout": ALL_CURRENT, "unopened": PATHS, "keeps_digests": True},
    # Options that read every byte.
    {"name": "-verify reads every file again and keeps the cache whole",
     "before": GAME, "files": release(), "warm": WARM, "args": ["-auto", "-verify"],
     "stdout": ALL_CURRENT, "requested": CHECKS, "opened": PATHS,
     "after": {".qv_upd_digests": WRITTEN_MD5}},
    {"name": "-force ignores the cache",
     "before": GAME, "files": release(), "warm": WARM, "args": ["-force"], "stdin": b"nnnnn",
     "opened": PATHS},
    {"name": "-showfile reads every file to show its digest",
     "before": GAME, "files": release(), "warm": WARM, "args": ["-auto", "-showfile"],
     "opened": PATHS,
     "fragments": ["%s  %s\n" % (md5(GAME[path]).decode(), path) for path in PATHS]},
    # What the cache must not hide.
    {"name": "a file changed since, its size and modified time put back, is found outdated",
     "before": GAME, "files": release(),
     "warm": {"args": ["-auto"], "between": rewrite_keeping_time("data/pak4.pak", CHANGED4)},
     "stdout": run(*all_current_except(2, offer("pak4.pak", "pak4.pak"))),
     "after": {"data/pak4.pak": CHANGED4}, "requested": CHECKS},
    {"name": "a file changed since is read again, the others not",
     "before": GAME, "files": release(),
     "warm": {"args": ["-auto"], "between": rewrite_keeping_time("data/pak4.pak", CHANGED4)},
     "stdout": run(*all_current_except(2, offer("pak4.pak", "pak4.pak"))),
     "after": {"data/pak4.pak": CHANGED4}, "requested": CHECKS,
     "opened": ["data/pak4.pak"], "unopened": [p for p in PATHS if p != "data/pak4.pak"]},
    {"name": "a damaged cache is trusted in no part and written anew",
     "before": GAME, "files": release(), "warm": {"args": ["-auto"], "between": damage_cache},
     "args": ["-auto"], "stdout": ALL_CURRENT, "requested": CHECKS, "opened": PATHS,
     "after": {".qv_upd_digests": WRITTEN_MD5}},
    {"name": "a foreign file in the cache's place is read as none and replaced",
     "before": {**GAME, ".qv_upd_digests": b"qv_upd digests 9\nnothing of ours\n"},
     "files": release(), "args": ["-auto"], "stdout": ALL_CURRENT, "requested": CHECKS,
     "after": {".qv_upd_digests": WRITTEN_MD5}},
    # -limit: every transfer capped, the progress line showing the capped rate. 400 KiB at
    # 100 KB/s take 4 s, so the line is shown at least twice before the last; uncapped, the
    # file arrives at once from nginx on loopback.
    {"name": "-limit 100 caps a download at 100 KB/s, as its progress line shows",
     "server": "nginx", "before": GAME, "files": release(pak4=BIG4),
     "args": ["-auto", "-limit", "100"],
     "stdout": run(*all_current_except(
         2, [offer("pak4.pak", "pak4.pak"), progress(len(BIG4), at_least=2),
             "[I] HTTP Download of data/pak4.pak completed\n"])),
     "after": {"data/pak4.pak": BIG4}, "requested": CHECKS[:5] + ["pak4.pak"] + CHECKS[5:],
     "most_rate": 130, "timeout": 30},
]
