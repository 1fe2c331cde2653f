"""A player at a terminal: keys typed before a question never answer it, the answer is shown,
the hand-off of a new updater says what to do with it, and the run ends with a summary of
what became of each file that was not current. Piped runs print none of this."""
import os
import re

from casekit import BANNER, GAME, NEW, current, downloaded, release, run

NEW4 = NEW["data/pak4.pak"]
BIG = os.urandom(300 * 1024)
ASKED4 = ("pak4.pak: File mismatch!  \nFile Description: Widescreen HUD, Script Fixes, etc.\n"
          "Do you want download pak4.pak? y/n")

CASES = [
    {"name": "a key typed during the run does not answer the next question; the answer shows",
     "before": GAME, "files": release(pak4=NEW4), "tty": {"early": b"n", "answers": [b"y"]},
     # The terminal itself echoes the early key, as it would show it to the player.
     "stdout": ["n"] + run(current("qv_upd.exe"), current("quorvalin.exe"),
                           [ASKED4 + " y\n"] + downloaded("data/pak4.pak", len(NEW4)),
                           current("pak6.pak"), current("pak5.pak")) +
               ["Summary:\n  data/pak4.pak: updated.\n"
                "1 updated, 0 failed, 0 declined, 4 already current.\n"],
     "after": {"data/pak4.pak": NEW4}},
    {"name": "a declined question shows n",
     "before": GAME, "files": release(pak4=NEW4), "tty": {"answers": [b"\r"]},
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"), ASKED4 + " n\n",
                   current("pak6.pak"), current("pak5.pak")) +
               ["Summary:\n  data/pak4.pak: not downloaded, as you answered; run the updater "
                "again to download it.\n0 updated, 0 failed, 1 declined, 4 already current.\n"]},
    {"name": "the hand-off of a new updater says where it comes from and what to do",
     "before": GAME, "files": release(qv_upd=NEW["qv_upd.exe"]), "tty": {"answers": [b"y"]},
     "stdout": BANNER + "qv_upd.exe: File mismatch!  \nFile Description: Quorvalin v1.3 "
               "Auto-Updater\nDo you want download qv_upd.exe? y/n y\n"
               "A new version of the updater is needed. Your browser opens "
               "http://@HOST@/QV13/qv_upd.exe:\nsave the file over qv_upd.exe and run it "
               "again.\nSummary:\n  qv_upd.exe: a new updater is needed: save the file your "
               "browser fetches over qv_upd.exe and run it.\n"
               "0 updated, 0 failed, 0 declined, 0 already current, 4 not checked.\n",
     "browser": ["http://@HOST@/QV13/qv_upd.exe"]},
    # The progress line: the time left, and never wider than the terminal.
    {"name": "the progress line says the time left",
     "before": GAME, "files": release(pak4=BIG), "tty": {"answers": [b"y"], "columns": 120},
     "routes": {"pak4.pak": {"body": BIG, "rate": 100 * 1024}},
     "fragments": [re.compile(rb"Rate: +\d+\.\d\dKB/s, Downloaded 0\.\d\dMB of 0\.29MB "
                              rb"\[\d+%\]  [1-3]s left *\r")],
     "after": {"data/pak4.pak": BIG}},
    {"name": "the progress line is cut to the terminal's width",
     "before": GAME, "files": release(pak4=BIG), "tty": {"answers": [b"y"], "columns": 40},
     "routes": {"pak4.pak": {"body": BIG, "rate": 100 * 1024}},
     "fragments": [re.compile(rb"Rate: +\d+\.\d\dKB/s, Downloaded 0\.\d\dMB of\r")],
     "absent": [re.compile(rb"Rate:[^\r\n]{35,}")],
     "after": {"data/pak4.pak": BIG}},
    # The screens of a failed download and of a server that is down end with what to do.
    {"name": "a download that stopped ends with how much is kept and that the next run goes on",
     "before": GAME, "files": release(pak4=BIG), "tty": {"answers": [b"y"]}, "exit": 3,
     "routes": {"pak4.pak": {"body": BIG, "reset": 100_000, "etag": '"v1"'}}, "timeout": 30,
     "fragments": [ASKED4 + " y\n",
                   re.compile(rb"Retrying data/pak4\.pak from 0\.\d\dMB \(attempt 3 of 3\)"),
                   re.compile(rb"-\nSummary:\n  data/pak4\.pak: the download stopped with "
                              rb"0\.\d\d of 0\.29MB kept; run the updater again and it "
                              rb"continues from there\.\n0 updated, 1 failed, 0 declined, 4 "
                              rb"already current\.\n\Z")],
     "after": {"data/pak4.pak.qvpart": BIG[:100_000],
               "data/pak4.pak.qvpart.meta": re.compile(rb"[\s\S]+")}},
    {"name": "a server that is down ends with one line per file and what to do",
     "before": GAME, "server": None, "tty": {}, "exit": 3,
     "fragments": [re.compile(rb"-\nSummary:\n(?:  [^:]+: the update server could not be "
                              rb"reached; check the internet connection and run the updater "
                              rb"again\.\n){5}0 updated, 5 failed, 0 declined, 0 already "
                              rb"current\.\n\Z")]},
]
