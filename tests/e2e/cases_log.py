"""Every run appends what it printed to qv_upd.log in the game folder, also a silent one, and
without the progress redraws; the file keeps its last 1 MiB, from a whole line."""
import re

from casekit import GAME, NEW, release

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
    {"name": "a failed run logs its status",
     "args": ["-auto"], "before": GAME, "files": release(),
     "routes": {"pak5.md5": {"status": 404}}, "exit": 3,
     "after": {"qv_upd.log": re.compile(
         rb"\A" + HEADING + rb"-auto\n[\s\S]*pak5\.pak: Error: HTTP Download Failed: 404\.\n"
         rb"No HTTP Signature!\n[\s\S]*==== exit status 3\n\Z")}},
]
