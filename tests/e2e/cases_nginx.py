"""Whole-catalogue runs against nginx: a stale game folder ends at the server's versions,
every package byte for byte, the installer run once, nothing else left behind."""
import re

from casekit import (GAME, NEW, Signature, current, downloaded, game, installer, offer, release,
                     run, zip_of)

# The installer brings the new game executable, as a real one would.
SETUP = installer({"quorvalin.exe": "quorvalin 1.3 build 101"})
assert NEW["quorvalin.exe"] == b"quorvalin 1.3 build 101\n"

SERVER = {**release(quorvalin=NEW["quorvalin.exe"], pak4=NEW["data/pak4.pak"],
                    pak6=NEW["data/pak6.pak"], pak5=NEW["data/pak5.pak"]),
          "quorvalin_setup.exe": SETUP, "quorvalin_setup.exe.minisig": Signature(SETUP)}
STALE = game({"data/pak6.pak": None})
UPDATED = {"quorvalin.exe": NEW["quorvalin.exe"], "data/pak4.pak": NEW["data/pak4.pak"],
           "data/pak6.pak": NEW["data/pak6.pak"], "data/pak5.pak": NEW["data/pak5.pak"]}
# The updater remembers the installer it ran.
RAN = {**UPDATED,
       ".qv_upd_state": re.compile(rb"installer quorvalin\.exe \d+\n")}


def unpacked(item, verdict):
    archive = zip_of({item + ".pak": NEW["data/%s.pak" % item]})
    return ([offer(item + ".pak", item + ".zip", verdict)]
            + downloaded("data/%s.zip" % item, len(archive))
            + ["Decompressing data/%s.zip...\n" % item, "Finished!\n"])


WHOLE_RUN = run(
    current("qv_upd.exe"),
    [offer("quorvalin.exe", "quorvalin_setup.exe")]
    + downloaded("quorvalin_setup.exe", len(SETUP)) + ["Starting Quorvalin v1.3 Upgrade...\n"],
    [offer("pak4.pak", "pak4.pak")] + downloaded("data/pak4.pak", len(NEW["data/pak4.pak"])),
    unpacked("pak6", "File missing!  "),
    unpacked("pak5", "File mismatch!  "))
REQUESTS = ["qv_upd.md5", "qv_upd.txt", "qv_win32.md5", "qv_win32.txt",
            "quorvalin_setup.exe.minisig", "quorvalin_setup.exe", "pak4.md5", "pak4.pak",
            "pak6.md5", "pak6.zip", "pak5.md5", "pak5.zip"]

CASES = [
    {"name": "a stale folder reaches the server's versions under -auto",
     "server": "nginx", "args": ["-auto"], "before": STALE,
     "files": SERVER, "stdout": WHOLE_RUN, "after": RAN, "installer_runs": [["/S"]],
     "requested": REQUESTS},
    {"name": "a stale folder reaches the server's versions answering y four times",
     "server": "nginx", "stdin": b"yyyy", "before": STALE,
     "files": SERVER, "stdout": WHOLE_RUN, "after": RAN, "installer_runs": [[]],
     "requested": REQUESTS},
    {"name": "a stale folder reaches the server's versions in silence",
     "server": "nginx", "args": ["-silent"], "before": STALE,
     "files": SERVER, "stdout": "", "stderr": "", "after": RAN,
     "installer_runs": [["/S"]], "requested": REQUESTS},
    {"name": "the updated folder is current on the next run",
     "server": "nginx", "before": {**GAME, **UPDATED},
     "files": {**SERVER, "quorvalin_setup.exe.minisig": b""},
     "stdout": run(*[current(name) for name in
                     ["qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak"]]),
     "requested": ["qv_upd.md5", "qv_upd.txt", "qv_win32.md5", "qv_win32.txt",
                   "pak4.md5", "pak6.md5", "pak5.md5"]},
]
