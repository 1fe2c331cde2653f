"""Folder names a player's machine may have: a game folder and a temporary folder whose names
lie outside the ANSI code page (Cyrillic, Chinese and Japanese), and a temporary folder past
MAX_PATH. In each, a full update succeeds: an installer downloaded into a private folder of
the temporary folder (on Windows, of the Windows folder's Temp when the temporary folder is
too long for a program to start from) and run from there in the game folder, a package
patched in place, and a zipped package unpacked."""
import re

from casekit import (CHECKS, GAME, NEW, Signature, current, downloaded, installer, make_patch,
                     md5, offer, release, run)

NEWQ = NEW["quorvalin.exe"]
OLD4, NEW4 = GAME["data/pak4.pak"], NEW["data/pak4.pak"]
NEW6 = NEW["data/pak6.pak"]
SETUP = installer()
NAME = "quorvalin_setup.exe"
PATCH4 = make_patch(OLD4, NEW4)
DELTA4 = "pak4.%s.qvdelta" % md5(OLD4).decode()


def full_update(name, game_folder="game", temp="tmp"):
    """quorvalin.exe, pak4.pak and pak6.pak are outdated: the installer runs, pak4.pak is
    patched and pak6.zip unpacked, in a game folder and under a temporary folder so named."""
    files = release(quorvalin=NEWQ, pak4=NEW4, pak6=NEW6)
    files["pak4.md5"] += b"delta %s %d\n" % (md5(OLD4), len(PATCH4))
    files[DELTA4] = PATCH4
    files[NAME] = SETUP
    files[NAME + ".minisig"] = Signature(SETUP)
    return {
        "name": name, "args": ["-auto"], "game_folder": game_folder, "temp": temp,
        "before": GAME, "files": files,
        "stdout": run(
            current("qv_upd.exe"),
            [offer("quorvalin.exe", NAME)] + downloaded(NAME, len(SETUP))
            + ["Starting Quorvalin v1.3 Upgrade...\n"],
            [offer("pak4.pak", "pak4.pak"),
             "Fetching a patch of %.2fKB...\n" % (len(PATCH4) / 1024.0)]
            + downloaded("data/" + DELTA4, len(PATCH4))
            + ["[I] data/pak4.pak updated by a patch\n"],
            [offer("pak6.pak", "pak6.zip")] + downloaded("data/pak6.zip", len(files["pak6.zip"]))
            + ["Decompressing data/pak6.zip...\n", "Finished!\n"],
            current("pak5.pak")),
        "installer_runs": [["/S"]],
        "after": {"data/pak4.pak": NEW4, "data/pak6.pak": NEW6,
                  ".qv_upd_state": re.compile(rb"installer quorvalin\.exe \d+\n")},
        "requested": CHECKS[:4] + [NAME + ".minisig", NAME, "pak4.md5", DELTA4, "pak6.md5",
                                   "pak6.zip", "pak5.md5"],
    }


CASES = [
    full_update("a game folder and a temporary folder in Cyrillic",
                game_folder="Игра Женя", temp="Temp Женя"),
    full_update("a game folder and a temporary folder in Chinese and Japanese",
                game_folder="游戏 ゲーム", temp="临时 テンポ"),
    full_update("a temporary folder 300 characters long", temp=300),
]
