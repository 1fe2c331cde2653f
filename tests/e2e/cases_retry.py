"""A download that fails by the network is tried again, up to three times in all, asking
only for the rest when the server named the file's version; the server's own word (a status)
and a file that fails its proof are final. Every retried file still has to match its
signature."""
import os
import re

from casekit import CHECKS, GAME, NEW, offer, release

BIG = os.urandom(300 * 1024)
PROMPT = offer("pak4.pak", "pak4.pak")
RESET = re.compile(rb"Error: HTTP Download Failed: (?:Failure when receiving data from the "
                   rb"peer|Transferred a partial file)\.\n")
RETRY_2 = re.compile(rb"Retrying data/pak4\.pak from 0\.\d\dMB \(attempt 2 of 3\)\.\.\.\n")
COMPLETED = "[I] HTTP Download of data/pak4.pak completed\n"
TWICE = CHECKS[:5] + ["pak4.pak", "pak4.pak"] + CHECKS[5:]
FIRST = {"Range": None, "If-Range": None}
REST = {"Range": re.compile(r"bytes=[1-9][0-9]*-"), "If-Range": '"v1"'}


def retried(name, route, headers, requested=TWICE, **extra):
    """pak4.pak (BIG on the server) fails once by `route`, is retried and completes."""
    case = {"name": name, "args": ["-auto"], "before": GAME, "files": release(pak4=BIG),
            "routes": {"pak4.pak": dict(route, body=BIG)},
            "fragments": [PROMPT, RESET if "stall" not in route else
                          "Error: HTTP Download Failed: Timeout was reached.\n",
                          RETRY_2, COMPLETED],
            "after": {"data/pak4.pak": BIG}, "requested": requested,
            "headers_seen": {"pak4.pak": headers}}
    case.update(extra)
    return case


CASES = [
    retried("a reset in the body is retried for the rest, on condition of its version",
            {"reset": 100_000, "faults": 1, "etag": '"v1"'}, [FIRST, REST]),
    retried("a stall in the body is retried for the rest",
            {"stall": 100_000, "faults": 1, "etag": '"v1"'}, [FIRST, REST], timeout=30),
    retried("a 200 to the range request starts the file over",
            {"reset": 100_000, "faults": 1, "headers": {"ETag": '"v1"'}}, [FIRST, REST]),
    retried("a refused range (416) drops what was kept and starts over once",
            {"reset": 100_000, "faults": 1, "etag": '"v1"', "range_status": 416},
            [FIRST, REST, FIRST], requested=CHECKS[:5] + ["pak4.pak"] * 3 + CHECKS[5:]),
    # Once: a range refused again after the file started over ends the download, although
    # a fifth request would have brought the file whole.
    {"name": "a refused range starts the file over only once",
     "args": ["-auto"], "before": GAME, "files": release(pak4=BIG), "exit": 3,
     "routes": {"pak4.pak": {"body": BIG, "reset": 100_000, "faults": 4, "etag": '"v1"',
                             "range_status": 416}},
     "fragments": [PROMPT, RESET, RETRY_2, RESET, "(attempt 3 of 3)...\n",
                   "Error: HTTP Download Failed: 416.\n"],
     "absent": [COMPLETED], "requested": CHECKS[:5] + ["pak4.pak"] * 4 + CHECKS[5:],
     # What the last whole answer brought stays for the next run, whose range may be served.
     "after": {"data/pak4.pak.qvpart": BIG[:100_000],
               "data/pak4.pak.qvpart.meta": re.compile(rb'http://[^\n]+/QV13/pak4\.pak\n"v1"\n'
                                                       rb'[0-9a-f]{32}\n')},
     "headers_seen": {"pak4.pak": [FIRST, REST, FIRST, REST]}},
    retried("without a version named, the retry asks for the whole file",
            {"reset": 100_000, "faults": 1}, [FIRST, FIRST]),
    # A server error is worth another round; a 404 is the server's word.
    {"name": "a 500 is tried again in three rounds",
     "args": ["-auto"], "before": GAME, "files": release(pak4=BIG), "exit": 3,
     "routes": {"pak4.pak": {"status": 500, "body": b"busy\n"}},
     "fragments": [PROMPT, "Error: HTTP Download Failed: 500.\n",
                   "Retrying data/pak4.pak from 0.00MB (attempt 2 of 3)...\n",
                   "Retrying data/pak4.pak from 0.00MB (attempt 3 of 3)...\n",
                   "Error: HTTP Download Failed: 500.\n"],
     "requested": CHECKS[:5] + ["pak4.pak"] * 3 + CHECKS[5:]},
    {"name": "a status is the server's word: a 404 is not retried",
     "args": ["-auto"], "before": GAME, "files": release(pak4=BIG), "exit": 3,
     "routes": {"pak4.pak": {"status": 404, "body": b"gone\n"}},
     "fragments": [PROMPT, "Error: HTTP Download Failed: 404.\n"], "absent": ["Retrying"],
     "requested": CHECKS[:5] + ["pak4.pak"] + CHECKS[5:]},
    {"name": "a file that fails its signature is not retried",
     "args": ["-auto"], "before": GAME, "files": release(pak4=BIG), "exit": 3,
     "routes": {"pak4.pak": {"body": BIG[::-1]}},
     "fragments": [PROMPT, "Error: HTTP Download Failed: the download does not match its "
                   "signature.\n"], "absent": ["Retrying"],
     "requested": CHECKS[:5] + ["pak4.pak"] + CHECKS[5:]},
]
