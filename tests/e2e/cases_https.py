"""The https build (QV_UPDATE_SCHEME=https, trusting only the test authority) against nginx
serving TLS: a trusted certificate carries a whole-catalogue update and the browser hand-off;
a certificate from another authority or for another host fails every fetch and changes
nothing. Run by the https test build only (harness.py --tls)."""
import re

from casekit import BANNER, CHECKS, GAME, ITEMS, NEW, current, offer, release, run
from cases_nginx import RAN, REQUESTS, SERVER, STALE, WHOLE_RUN

# What a run over a refused connection fetches: the signatures, the missing pak6's too.
FETCHES = ["qv_upd.md5", "qv_win32.md5", "pak4.md5", "pak6.md5", "pak5.md5"]
FAILED = "Error: HTTP Download Failed: 0.\n"
NOTHING_FETCHED = run("qv_upd.exe: " + FAILED, "quorvalin.exe: " + FAILED,
                      "pak4.pak: " + FAILED + "No HTTP Signature!\n",
                      [offer("pak6.pak", "pak6.zip", "File missing!  "), FAILED,
                       "No HTTP Signature!\n"],
                      "pak5.pak: " + FAILED + "No HTTP Signature!\n")


def refused(certificate, described):
    """Every fetch fails on the handshake: no request reaches the server, nothing changes;
    -debug adds the library's reason to each failed fetch."""
    return [
        {"name": "a certificate %s fails every fetch and changes nothing" % described,
         "server": "nginx", "tls": certificate, "args": ["-auto"], "before": STALE,
         "files": SERVER, "stdout": NOTHING_FETCHED, "requested": [], "asks_manifest": False,
         "exit": 3},
        {"name": "a certificate %s: -debug gives the library's reason" % described,
         "server": "nginx", "tls": certificate, "args": ["-auto", "-debug"], "before": STALE,
         "files": SERVER, "requested": [], "asks_manifest": False, "exit": 3,
         "fragments": [piece for name in FETCHES for piece in (
             "[I] HTTP Download URL: https://@HOST@/QV13/%s\nHTTP URL response code: 0\n"
             % name, re.compile(rb"\[I\] HTTPS: [^\n]+\n"),
             FAILED)]}]


CASES = [
    {"name": "a stale folder reaches the server's versions over https",
     "server": "nginx", "tls": "trusted", "args": ["-auto"], "before": STALE,
     "files": SERVER, "stdout": WHOLE_RUN, "after": RAN, "installer_runs": [["/S"]],
     "requested": REQUESTS},
    {"name": "every address is https; an answer like 404 gives no reason line",
     "server": "nginx", "tls": "trusted", "args": ["-auto", "-debug"], "before": GAME,
     "exit": 3,
     "files": {name: data for name, data in release().items() if name != "pak4.md5"},
     "requested": CHECKS,
     "fragments": ["[I] HTTP Download URL: https://@HOST@/QV13/%s\nHTTP URL response code: %s"
                   % (name, "404\nError: HTTP Download Failed: 404.\n" if name == "pak4.md5"
                      else "200\n") for name in CHECKS],
     "absent": ["http://", "[I] HTTPS: "]},
    {"name": "the new updater is handed to the browser at its https address",
     "server": "nginx", "tls": "trusted", "args": ["-auto"], "before": GAME,
     "files": release(qv_upd=NEW["qv_upd.exe"]),
     "stdout": [BANNER, offer("qv_upd.exe", "qv_upd.exe")],
     "browser": ["https://@HOST@/QV13/qv_upd.exe"], "requested": CHECKS[:2]},
    *refused("foreign", "from another authority"),
    *refused("other-host", "for another host name"),
]

# Through a proxy named by the environment, https goes in a tunnel (CONNECT): the proxy sees
# only where to, and the server's certificate is checked as ever.
TUNNEL = "CONNECT @HOST@ %d %s"
CURRENT = run(*[current(name) for name in ITEMS])
LOGIN = ("Error: the proxy at @PROXY@ asks for a login; put it in the proxy address "
         "(http://user:password@@PROXY@).\n")
REFUSED = "Error: HTTP Download Failed: 407.\n" + LOGIN
CASES += [
    *[{"name": "%s names the proxy: the requests go through its tunnel" % variable,
       "server": "nginx", "tls": "trusted", "proxy": {}, "env": {variable: "http://@PROXY@"},
       "before": GAME, "files": release(), "stdout": CURRENT, "requested": CHECKS,
       "proxied": re.compile(r"(CONNECT @HOST@ 200 -\n)+")}
      for variable in ("https_proxy", "HTTPS_PROXY")],
    {"name": "through the proxy's tunnel a certificate from another authority still fails "
             "every fetch",
     "server": "nginx", "tls": "foreign", "proxy": {}, "env": {"https_proxy": "http://@PROXY@"},
     "args": ["-auto"], "before": STALE, "files": SERVER, "stdout": NOTHING_FETCHED,
     "requested": [], "asks_manifest": False, "exit": 3,
     "proxied": [TUNNEL % (200, "-")] * (1 + len(FETCHES))},
    {"name": "a tunnel refused for want of a login: every fetch fails with the login line",
     "server": "nginx", "tls": "trusted", "proxy": {"login": ("player", "s3cret")},
     "env": {"https_proxy": "http://@PROXY@"}, "before": GAME, "files": release(),
     "stdout": run(*["%s: %s%s" % (name, REFUSED, "No HTTP Signature!\n" if ".pak" in name
                                   else "") for name in ITEMS]),
     "requested": [], "asks_manifest": False, "exit": 3,
     "proxied": [TUNNEL % (407, "-")] * 6},
]
