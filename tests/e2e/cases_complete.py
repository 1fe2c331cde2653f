"""What follows a good download: archives unpacked into their package (or the old package
kept when that fails), and installers run only with a valid publisher signature."""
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
INSTALLER_REQUESTS = CHECKS[:4] + ["quorvalin_setup.exe.minisig", "quorvalin_setup.exe"] + CHECKS[4:]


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
    case = {"name": name, "args": ["-auto"], "before": GAME, "files": pak6_served(archive),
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
    return {"name": name, "args": ["-auto", "-debug"], "before": GAME,
            "files": pak6_served(archive),
            "fragments": ["[I] HTTP Download of data/pak6.zip completed\n",
                          "FS_OpenCompressedFileRead: couldn't find data/pak6.zip/pak6.pak\n"
                          + NOT_FOUND],
            "absent": ["Decompressing", "Finished!"]}, {
            "name": name + " (without -debug)", "args": ["-auto"], "before": GAME,
            "files": pak6_served(archive),
            "stdout": run(*all_current_except(3, [offer("pak6.pak", "pak6.zip")] + downloaded(
                "data/pak6.zip", len(archive)) + [NOT_FOUND])),
            "requested": WITH_PAK6}


def quorvalin_installer(name, served, signature, args=("-auto",), stdin=None, runs=(("/S",),),
                        error=None):
    """quorvalin.exe is outdated and its name text names quorvalin_setup.exe, served as
    `served` with the signature text `signature` (None: there is none). A good installer
    is announced, run and deleted; a bad one is deleted with the error line `error`."""
    files = {**release(quorvalin=NEWQ), "quorvalin_setup.exe": served}
    if signature is not None:
        files["quorvalin_setup.exe.minisig"] = signature
    text = [offer("quorvalin.exe", "quorvalin_setup.exe")]
    if signature is None:
        text.append("Error: HTTP Download Failed: 404.\n")
    text += downloaded("quorvalin_setup.exe", len(served))
    if error is None:
        text.append("Starting Quorvalin v1.3 Upgrade...\n")
    else:
        text.append("Error: installer quorvalin_setup.exe failed signature verification "
                    "(%s)\n" % error)
    return {"name": name, "args": list(args), "stdin": stdin,
            "before": GAME, "files": files,
            "stdout": run(*all_current_except(1, text)),
            "installer_runs": [list(run_args) for run_args in runs],
            "requested": INSTALLER_REQUESTS}


CASES = [
    # Archives.
    {"name": "pak6.zip becomes the new data/pak6.pak and goes",
     "args": ["-auto"], "before": GAME, "files": release(pak6=NEW6),
     "stdout": run(*all_current_except(3, unpacked(zip_of({"pak6.pak": NEW6})))),
     "after": {"data/pak6.pak": NEW6}, "requested": WITH_PAK6},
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
     "after": {"data/pak5.pak": NEW5}, "requested": CHECKS[:6] + ["pak5.zip"]},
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

    # Installers: run only with a valid signature by the publisher key, then deleted.
    quorvalin_installer("a signed installer runs with /S under -auto", SETUP, Signature(SETUP)),
    quorvalin_installer("a signed installer runs without arguments after y", SETUP,
                        Signature(SETUP), args=(), stdin=b"y", runs=((),)),
    quorvalin_installer("a legacy (Ed) signature verifies too", SETUP,
                        Signature(SETUP, legacy=True)),
    quorvalin_installer("an unsigned installer is deleted, not run", SETUP, None, runs=(),
                        error="no signature"),
    quorvalin_installer("an installer signed by the second trusted key runs", SETUP,
                        Signature(SETUP, key="second")),
    quorvalin_installer("an installer signed by another key is deleted, not run", SETUP,
                        Signature(SETUP, key="other"), runs=(), error="signed by another key"),
    quorvalin_installer("an installer changed after signing is deleted, not run",
                        SETUP + b"echo changed\n", Signature(SETUP), runs=(),
                        error="file does not match its signature"),
    quorvalin_installer("a legacy signature of a changed installer fails too",
                        installer(note="changed"), Signature(SETUP, legacy=True), runs=(),
                        error="file does not match its signature"),
    quorvalin_installer("a signature text that is no signature fails", SETUP,
                        b"untrusted comment: nothing\nnot base64 at all\n", runs=(),
                        error="signature unreadable"),
    {"name": "a name like .zip.exe is safe: nothing unpacked, nothing run",
     "args": ["-auto"], "before": GAME,
     "files": {**release(quorvalin=NEWQ), "qv_win32.txt": b".zip.exe\n", ".zip.exe": SETUP},
     "stdout": run(*all_current_except(1, [
         offer("quorvalin.exe", ".zip.exe"), "Error: HTTP Download Failed: 404.\n",
         *downloaded(".zip.exe", len(SETUP)),
         "Error: could not unpack .pak: no entry .pak in .zip.exe; it was left as it was\n",
         re.compile(rb"Error: installer \.zip\.exe failed signature verification \([^)\n]*\)\n")])),
     "installer_runs": []},
]
