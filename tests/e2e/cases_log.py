"""Every run appends what it printed to qv_upd.log in the game folder, also a silent one, and
without the progress redraws; the file keeps its last 1 MiB, from a whole line. A run's part
ends with its summary, which a piped run prints nowhere else: what became of each file that
was not current, why, and what to do."""
import os
import re

from casekit import GAME, NEW, installer, manifest_release, release

HEADING = rb"==== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ qv_upd 0\.3a for \w+; options: "
NO_PROGRESS = rb"(?:(?!Rate:)[\s\S])*"
OLD_LINE = b"x" * 63 + b"\n"

CASES = [
    {"name": "a silent run is logged whole, its progress lines left out",
     "args": ["-silent"], "before": GAME, "files": release(pak4=NEW["data/pak4.pak"]),
     "stdout": "",
     "after": {"data/pak4.pak": NEW["data/pak4.pak"],
               "qv_upd.log": re.compile(
                   rb"\A" + HEADING + rb"-silent\n" + NO_PROGRESS +
                   rb"pak4\.pak: File mismatch!  \n" + NO_PROGRESS +
                   rb"\[I\] HTTP Download of data/pak4\.pak completed\n" + NO_PROGRESS +
                   rb"==== exit status 0\n\Z")}},
    {"name": "the log keeps its last 1 MiB from a whole line; the run's part comes last",
     "args": ["-auto", "-nopak5"], "before": {**GAME, "qv_upd.log": OLD_LINE * 24576},
     "files": release(), "exit": 0,
     "after": {"qv_upd.log": re.compile(
         rb"\A(?:x{63}\n){15000,16383}" + HEADING + rb"-auto -nopak5\n[\s\S]*"
         rb"==== exit status 0\n\Z")}},
    {"name": "the options are logged as given, also a name outside the ANSI code page",
     "args": ["-auto", "-nopak5", "-Женя"], "before": GAME, "files": release(),
     "after": {"qv_upd.log": re.compile(
         rb"\A" + HEADING + "-auto -nopak5 -Женя\n".encode() + rb"[\s\S]*\Z")}},
    {"name": "a failed run logs its status",
     "args": ["-auto"], "before": GAME, "files": release(),
     "routes": {"pak5.md5": {"status": 404}}, "exit": 3,
     "after": {"qv_upd.log": re.compile(
         rb"\A" + HEADING + rb"-auto\n[\s\S]*pak5\.pak: Error: HTTP Download Failed: 404\.\n"
         rb"No HTTP Signature!\n[\s\S]*==== exit status 3\n\Z")}},

]

BIG = os.urandom(300 * 1024)
UNREACHABLE = (b"the update server could not be reached; check the internet connection and "
               b"run the updater again.")


def summary(name, lines, counts, status=3, unchecked=b"", **case):
    """A run whose log ends with the summary: "Summary:", then the lines (regexes, one per
    file that was not current), then the counts (updated, failed, declined, current) and
    the unchecked text of a run that ended early."""
    body = b"".join(b"  " + line + b"\n" for line in lines)
    if not lines:  # the release was refused: no file was checked
        body = (rb"  No file was checked: the update server's release was refused \(see "
                rb"above\); tell support if it repeats\.\n")
    tail = (rb"Summary:\n" + body + b"%d updated, %d failed, %d declined, %d already current"
            % counts + unchecked + rb"\.\n==== exit status %d\n\Z" % status)
    case = dict({"name": name, "args": ["-auto"], "before": GAME, "exit": status}, **case)
    case.setdefault("after", {})["qv_upd.log"] = re.compile(rb"\A[\s\S]*\n" + tail)
    return case


CASES += [
    summary("the summary names what was updated and what the player declined",
            [rb"data/pak4\.pak: updated\.",
             rb"data/pak6\.pak: not downloaded, as you answered; run the updater again to "
             rb"download it\."], (1, 0, 1, 3), status=0, args=[], stdin=b"yn",
            files=release(pak4=NEW["data/pak4.pak"], pak6=NEW["data/pak6.pak"]),
            after={"data/pak4.pak": NEW["data/pak4.pak"]}),
    summary("a server that is down is said once per file, with what to do",
            [rb"qv_upd\.exe: " + UNREACHABLE, rb"quorvalin\.exe: " + UNREACHABLE,
             rb"data/pak4\.pak: " + UNREACHABLE, rb"data/pak6\.pak: " + UNREACHABLE,
             rb"data/pak5\.pak: " + UNREACHABLE], (0, 5, 0, 0), server=None),
    summary("an error status is named", [rb"data/pak5\.pak: the update server answered with "
                                         rb"an error \(404\); try again later\."],
            (0, 1, 0, 4), files=release(), routes={"pak5.md5": {"status": 404}}),
    summary("a download that stopped says how much is kept for the next run",
            [rb"data/pak4\.pak: the download stopped with 0\.\d\d of 0\.29MB kept; run the "
             rb"updater again and it continues from there\."], (0, 1, 0, 4),
            files=release(pak4=BIG),
            routes={"pak4.pak": {"body": BIG, "reset": 100_000, "etag": '"v1"'}}, timeout=30,
            after={"data/pak4.pak.qvpart": BIG[:100_000],
                   "data/pak4.pak.qvpart.meta": re.compile(rb"[\s\S]+")}),
    summary("a download that is not the signed file is said so",
            [rb"data/pak4\.pak: the download was not the file the server's signature names, so "
             rb"nothing was replaced; run the updater again later, and tell support if it "
             rb"repeats\."], (0, 1, 0, 4), files=release(pak4=BIG),
            routes={"pak4.pak": {"body": os.urandom(len(BIG))}}),
    summary("an installer without its signature is refused, and why",
            [rb"quorvalin\.exe: the installer was refused \(it has no signature on the "
             rb"server\); tell support\."], (0, 1, 0, 4),
            files={**release(quorvalin=NEW["quorvalin.exe"]),
                   "quorvalin_setup.exe": installer()}),
    summary("a disk without room for the download says how much is needed",
            [rb"data/pak4\.pak: not enough disk space \(1\.00MB needed, 0\.\d\dMB free\); "
             rb"free some space and run the updater again\."], (0, 1, 0, 4),
            tmpfs="256k", server="nginx", files=release(pak4=os.urandom(1024 * 1024))),
    summary("a browser that cannot be started leaves the address to open",
            [rb"qv_upd\.exe: no browser could be started; open http://127\.0\.0\.1:\d+/QV13/"
             rb"qv_upd\.exe yourself, save the file over qv_upd\.exe and run it\."],
            (0, 1, 0, 0), unchecked=b", 4 not checked", files=release(qv_upd=NEW["qv_upd.exe"]),
            no_browser=True,
            requires=["posix"]),
    summary("a refused release manifest is said to have stopped the run before any file",
            [], (0, 0, 0, 0), unchecked=b", 5 not checked",
            files=manifest_release(2, key="other")),
]
