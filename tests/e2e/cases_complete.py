"""What follows a good download: archives unpacked into their package (or the old package
kept when that fails). Installers: cases_installer.py."""
import re

from casekit import (CHECKS, GAME, NEW, Signature, all_current_except, corrupt_stored_zip,
                     downloaded, game, installer, offer, release, run, zip_of)

NEW6 = NEW["data/pak6.pak"]
NEW5 = NEW["data/pak5.pak"]
NEWQ = NEW["quorvalin.exe"]
SETUP = installer()
WITH_PAK6 = CHECKS[:6] + ["pak6.zip"] + CHECKS[6:]
# An "Error: " line that names the package it could not replace.
PAK6_ERROR = re.compile(rb"Error: [^\n]*data/pak6\.pak[^\n]*\n")


def pak6_served(archive):
    """Server files in which pak6.pak is newer and pak6.zip is `archive`."""
    return {**release(pak6=NEW6), "pak6.zip": archive}


def unpacked(archive):
    return [offer("pak6.pak", "pak6.zip")] + downloaded("data/pak6.zip", len(archive)) + [
        "Decompressing data/pak6.zip...\n", "Finished!\n"]


def unpack_fails(name, archive, **extra):
    """pak6.zip arrives but its entry is corrupt or cannot be written: after
    "Decompressing", an "Error: " line names the package; the old package stays byte for
    byte, and the archive and the temporary file go."""
    text = [offer("pak6.pak", "pak6.zip")] + downloaded("data/pak6.zip", len(archive))
    case = {"name": name, "exit": 3, "args": ["-auto"], "before": GAME,
            "files": pak6_served(archive),
            "stdout": run(*all_current_except(
                3, text + ["Decompressing data/pak6.zip...\n", PAK6_ERROR])),
            "requested": WITH_PAK6}
    case.update(extra)
    return case


NOT_FOUND = ("Error: could not unpack data/pak6.pak: no entry pak6.pak in data/pak6.zip; "
             "it was left as it was\n")


def entry_not_found(name, archive):
    """pak6.zip arrives but holds no entry pak6.pak that can be opened: nothing is
    unpacked, the old package stays, the archive goes, and an error line says so; -debug
    adds where the lookup failed."""
    return {"name": name, "exit": 3, "args": ["-auto", "-debug"], "before": GAME,
            "files": pak6_served(archive),
            "fragments": ["[I] HTTP Download of data/pak6.zip completed\n",
                          "FS_OpenCompressedFileRead: couldn't find data/pak6.zip/pak6.pak\n"
                          + NOT_FOUND],
            "absent": ["Decompressing", "Finished!"]}, {
            "name": name + " (without -debug)", "exit": 3, "args": ["-auto"], "before": GAME,
            "files": pak6_served(archive),
            "stdout": run(*all_current_except(3, [offer("pak6.pak", "pak6.zip")] + downloaded(
                "data/pak6.zip", len(archive)) + [NOT_FOUND])),
            "requested": WITH_PAK6}


CASES = [
    # Archives.
    {"name": "pak6.zip becomes the new data/pak6.pak and goes",
     "args": ["-auto"], "before": GAME, "files": release(pak6=NEW6),
     "stdout": run(*all_current_except(3, unpacked(zip_of({"pak6.pak": NEW6})))),
     "after": {"data/pak6.pak": NEW6}, "requested": WITH_PAK6},
    # Two runs may fetch the same archive: each unpacks and removes its own file only, so
    # data/pak6.zip (another run's, mid-unpack) is neither read nor removed.
    {"name": "an archive is unpacked from this run's own file, never another run's",
     "args": ["-auto"], "before": {**GAME, "data/pak6.zip": b"another run's archive\n"},
     "files": release(pak6=NEW6),
     "stdout": run(*all_current_except(3, unpacked(zip_of({"pak6.pak": NEW6})))),
     "after": {"data/pak6.pak": NEW6, "data/pak6.zip": b"another run's archive\n"},
     "requested": WITH_PAK6},
    {"name": "an entry named PAK6.PAK is found too",
     "before": GAME, "files": pak6_served(zip_of({"PAK6.PAK": NEW6})), "stdin": b"y",
     "stdout": run(*all_current_except(3, unpacked(zip_of({"PAK6.PAK": NEW6})))),
     "after": {"data/pak6.pak": NEW6}, "requested": WITH_PAK6},
    {"name": "a stored archive among other entries unpacks its own entry",
     "args": ["-auto"], "before": GAME,
     "files": pak6_served(zip_of({"readme.txt": b"read me\n", "pak6.pak": NEW6}, stored=True)),
     "fragments": ["Decompressing data/pak6.zip...\n", "Finished!\n"],
     "after": {"data/pak6.pak": NEW6}},
    {"name": "missing pak5.pak arrives as pak5.zip",
     "args": ["-auto"], "before": game({"data/pak5.pak": None}),
     "files": release(pak5=NEW5),
     "stdout": run(*all_current_except(4, [offer("pak5.pak", "pak5.zip", "File missing!  ")]
                                       + downloaded("data/pak5.zip",
                                                    len(zip_of({"pak5.pak": NEW5})))
                                       + ["Decompressing data/pak5.zip...\n", "Finished!\n"])),
     "after": {"data/pak5.pak": NEW5}, "requested": CHECKS + ["pak5.zip"]},
    {"name": "an empty entry gives an empty package",
     "args": ["-auto"], "before": GAME,
     "files": {**release(pak6=b""), "pak6.zip": zip_of({"pak6.pak": b""})},
     "fragments": ["Decompressing data/pak6.zip...\n", "Finished!\n"],
     "after": {"data/pak6.pak": b""}},
    *entry_not_found("an entry stored under a folder is not found",
                     zip_of({"data/pak6.pak": NEW6})),
    *entry_not_found("an archive that is not a zip", b"<html>no archive</html>\n" * 20),
    unpack_fails("a corrupted entry fails its checksum", corrupt_stored_zip("pak6.pak", NEW6)),
    unpack_fails("a full disk while unpacking keeps the old package",
                 zip_of({"pak6.pak": b"\0" * (1024 * 1024)}), tmpfs="256k"),

    {"name": "an installer named like .zip.exe is run, never unpacked",
     "args": ["-auto"], "before": GAME,
     "files": {**release(quorvalin=NEWQ), "qv_win32.txt": b".zip.exe\n", ".zip.exe": SETUP,
               ".zip.exe.minisig": Signature(SETUP)},
     "stdout": run(*all_current_except(1, [
         offer("quorvalin.exe", ".zip.exe"), *downloaded(".zip.exe", len(SETUP)),
         "Starting Quorvalin v1.3 Upgrade...\n"])),
     "after": {".qv_upd_state": re.compile(rb"installer quorvalin\.exe \d+\n")},
     "installer_runs": [["/S"]]},
]
