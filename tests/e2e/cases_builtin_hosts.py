"""An updater built with two hosts (QV_UPDATE_HOST="PRIMARY,@HOST1@"): the release manifest
comes from the built-in hosts in order, and each fetch starts at the host that answered the
one before."""
import re

from casekit import GAME, MANIFEST, downloaded, manifest_release, offer, serve

BIG4 = bytes(range(256)) * 1600
FOLDER = {**GAME, "data/pak4.pak": BIG4}
RELEASE = manifest_release(2, FOLDER, [serve("pak4.pak", "package", "pak4.pak", BIG4)])
FETCH = [MANIFEST, MANIFEST + ".minisig"]
RECORDED = re.compile(rb"release 2 [0-9a-f]{64}\n")

CASES = [
    # The primary fails the manifest (a server error): the second host answers it, and the
    # signature and the package are asked of it first; the primary sees nothing more.
    {"name": "the second built-in host answers the manifest and the fetches after it",
     "args": ["-auto"], "before": GAME, "files": RELEASE,
     "routes": {MANIFEST: {"status": 500}},
     "hosts": [{"requested": FETCH + ["pak4.pak"]}],
     "fragments": [offer("pak4.pak", "pak4.pak")] + downloaded("data/pak4.pak", len(BIG4)),
     "absent": ["Error"],
     "after": {"data/pak4.pak": BIG4, ".qv_upd_state": RECORDED},
     "requested": [MANIFEST]},
    # The primary down: the whole run is served by the second host.
    {"name": "with the primary down the second built-in host serves the run",
     "args": ["-auto"], "before": GAME, "files": RELEASE, "server": None,
     "hosts": [{"requested": FETCH + ["pak4.pak"]}],
     "fragments": [offer("pak4.pak", "pak4.pak")] + downloaded("data/pak4.pak", len(BIG4)),
     "absent": ["Error"],
     "after": {"data/pak4.pak": BIG4, ".qv_upd_state": RECORDED}},
]
