"""An updater built to require a signed release manifest never takes the unsigned road: a
server with none, or one that cannot be reached, ends the run before any item with nothing
changed, whatever signature texts the server holds."""
from casekit import BANNER, GAME, NEW, release

NO_LONGER = ("Error: the update server no longer offers a signed release manifest; nothing "
             "was updated.\n")
NOT_FETCHED = "Error: no signed release manifest could be fetched; nothing was updated.\n"

CASES = [
    {"name": "no manifest on a server with newer signature texts: nothing is fetched",
     "args": ["-auto"], "before": GAME, "files": release(pak4=NEW["data/pak4.pak"]),
     "stdout": BANNER + NO_LONGER, "exit": 3, "requested": ["release.manifest"]},
    {"name": "a manifest that went away (410)",
     "args": ["-auto"], "before": GAME, "files": release(),
     "routes": {"release.manifest": {"status": 410}},
     "stdout": BANNER + NO_LONGER, "exit": 3, "requested": ["release.manifest"]},
    {"name": "a server error is said as the fetch failed",
     "args": ["-auto"], "before": GAME, "files": release(),
     "routes": {"release.manifest": {"status": 503}},
     "stdout": BANNER + "Error: HTTP Download Failed: 503.\n" + NOT_FETCHED, "exit": 3,
     "requested": ["release.manifest"] * 3},
    {"name": "no server at all",
     "args": ["-auto"], "before": GAME, "server": None,
     "stdout": BANNER + "Error: HTTP Download Failed: 0.\n" + NOT_FETCHED, "exit": 3},
]
