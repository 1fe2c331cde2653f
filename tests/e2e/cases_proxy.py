"""Runs behind a Squid proxy on loopback named by the environment, as libcurl reads it: every
request goes through it (its access log lists each one), with or without a Basic login; a
missing or wrong login fails each refused fetch with a line that says what to do, and a proxy
that is down fails every fetch; both change nothing. no_proxy and NO_PROXY send the update
host's requests past the proxy, and the upper-case HTTP_PROXY is not read at all (a web
server may set it from a request's header). Under Wine the user's system proxy settings are
used too, and the environment still decides when it names a proxy."""
import re

from casekit import (CHECKS, GAME, NEW, all_current_except, current, downloaded, offer,
                     release, run)

ITEMS = ["qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak"]
CURRENT = run(*[current(name) for name in ITEMS])
# What the proxy passes on of a run over a current folder (the release has no manifest).
FETCHES = ["release.manifest"] + CHECKS
STATUS = {"release.manifest": 404}


def proxied(names, user="-", status=None):
    """The proxy's log lines of requests for names, each with its status (200 unless said)."""
    return ["GET http://@HOST@/QV13/%s %d %s" % (name, status or STATUS.get(name, 200), user)
            for name in names]


LOGIN = ("Error: the proxy at @PROXY@ asks for a login; put it in the proxy address "
         "(http://user:password@@PROXY@).\n")
REFUSED = "Error: HTTP Download Failed: 407.\n" + LOGIN
# Each item's signature fetch refused; the manifest's fetch says nothing of itself.
ALL_REFUSED = run(*["%s: %s%s" % (name, REFUSED, "No HTTP Signature!\n" if ".pak" in name else "")
                    for name in ITEMS])
DOWN = "Error: HTTP Download Failed: 0.\n"
NOTHING_FETCHED = run(*["%s: %s%s" % (name, DOWN, "No HTTP Signature!\n" if ".pak" in name else "")
                        for name in ITEMS])
SIGNATURES = ["release.manifest", "qv_upd.md5", "qv_win32.md5", "pak4.md5", "pak6.md5",
              "pak5.md5"]
PAK4 = NEW["data/pak4.pak"]


def refused_login(described, address, user):
    return {"name": "a proxy that wants a login, %s: every fetch fails, nothing changes"
                    % described,
            "server": "nginx", "proxy": {"login": ("player", "s3cret")},
            "env": {"http_proxy": address}, "before": GAME, "files": release(),
            "stdout": ALL_REFUSED, "exit": 3, "requested": [], "asks_manifest": False,
            "proxied": proxied(SIGNATURES, user, 407),
            # The log's summary says the same of each file.
            "after": {"qv_upd.log": re.compile(
                rb"[\s\S]*\nSummary:\n(?:  [^:]+: the proxy at (127\.0\.0\.1:\d+) asks for a "
                rb"login; put it in the proxy address \(http://user:password@\1\) and run the "
                rb"updater again\.\n){5}0 updated, 5 failed, [\s\S]*")}}


def passed_by(described, env):
    return {"name": "%s: the requests go directly" % described,
            "server": "nginx", "proxy": {}, "env": env, "before": GAME, "files": release(),
            "stdout": CURRENT, "requested": CHECKS, "proxied": []}


CASES = [
    {"name": "http_proxy names the proxy: every request goes through it",
     "server": "nginx", "proxy": {}, "env": {"http_proxy": "http://@PROXY@"},
     "before": GAME, "files": release(), "stdout": CURRENT, "requested": CHECKS,
     "proxied": proxied(FETCHES)},
    {"name": "the login in the proxy's address is given; a package download goes through too",
     "server": "nginx", "proxy": {"login": ("player", "s3cret")},
     "env": {"http_proxy": "http://player:s3cret@@PROXY@"}, "args": ["-auto"],
     "before": GAME, "files": release(pak4=PAK4),
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"),
                   [offer("pak4.pak", "pak4.pak")] + downloaded("data/pak4.pak", len(PAK4)),
                   current("pak6.pak"), current("pak5.pak")),
     "after": {"data/pak4.pak": PAK4},
     "requested": CHECKS[:5] + ["pak4.pak"] + CHECKS[5:],
     "proxied": proxied(FETCHES[:6] + ["pak4.pak"] + FETCHES[6:], "player")},
    refused_login("without one", "http://@PROXY@", "-"),
    refused_login("with a wrong password", "http://player:wrong@@PROXY@", "player"),
    {"name": "a package the proxy refuses without a login fails with the login line and "
             "stays as it was",
     "server": "nginx", "proxy": {"login": ("player", "s3cret"), "login_for": r"\.pak$"},
     "env": {"http_proxy": "http://@PROXY@"}, "args": ["-auto"],
     "before": GAME, "files": release(pak4=PAK4),
     "stdout": run(current("qv_upd.exe"), current("quorvalin.exe"),
                   # the progress line the error page began ends first
                   [offer("pak4.pak", "pak4.pak"), "\n", REFUSED],
                   current("pak6.pak"), current("pak5.pak")),
     "exit": 3, "requested": CHECKS,
     "proxied": proxied(FETCHES[:6]) + proxied(["pak4.pak"], "-", 407)
                + proxied(FETCHES[6:])},
    {"name": "a proxy that is down: every fetch fails, nothing changes",
     "server": "nginx", "proxy": "down", "env": {"http_proxy": "http://@PROXY@"},
     "before": GAME, "files": release(), "stdout": NOTHING_FETCHED, "exit": 3,
     "requested": [], "asks_manifest": False},
    passed_by("no_proxy names the update host",
              {"http_proxy": "http://@PROXY@", "no_proxy": "127.0.0.1"}),
    passed_by("NO_PROXY names the update host",
              {"http_proxy": "http://@PROXY@", "NO_PROXY": "127.0.0.1"}),
    {"name": "a 407 of the server itself, with no proxy in use, gives no login line",
     "routes": {"pak4.md5": {"status": 407, "body": b"who are you?\n"}},
     "before": GAME, "files": release(), "exit": 3, "requested": CHECKS,
     "stdout": run(*all_current_except(2, "pak4.pak: Error: HTTP Download Failed: 407.\n"
                                          "No HTTP Signature!\n"))},
    {**passed_by("only the upper-case HTTP_PROXY is set", {"HTTP_PROXY": "http://@PROXY@"}),
     # Windows reads environment names in any case: there HTTP_PROXY is http_proxy.
     "requires": ["posix"]},
]


def system(described, settings, proxied_requests, env=None, **more):
    """A run over a current folder under Wine with the user's proxy settings."""
    case = {"name": "the system's proxy: " + described,
            "server": "nginx", "proxy": {}, "system_proxy": settings, "env": env or {},
            "before": GAME, "files": release(), "stdout": CURRENT, "requested": CHECKS,
            "proxied": proxied_requests}
    case.update(more)
    return case


# Nothing listens on port 1: a request sent there fails.
NOWHERE = "127.0.0.1:1"
CASES += [
    system("every request goes through it", {"server": "@PROXY@"}, proxied(FETCHES)),
    system("a host on its bypass list goes directly",
           {"server": "@PROXY@", "bypass": "<local>;127.0.0.*"}, []),
    system("no_proxy in the environment still sends the update host directly",
           {"server": "@PROXY@"}, [], env={"no_proxy": "127.0.0.1"}),
    system("a proxy named by the environment wins over it", {"server": NOWHERE},
           proxied(FETCHES), env={"http_proxy": "http://@PROXY@"}),
    system("its configuration script names the proxy",
           {"script": "http://@HOST@/QV13/proxy.pac",
            "script_body": "function FindProxyForURL(url, host) "
                           "{ return \"PROXY @PROXY@\"; }\n"},
           proxied(FETCHES), requested=["proxy.pac", "release.manifest"] + CHECKS,
           # Wine's WinHTTP takes about 10 s to run a configuration script
           timeout=40),
    system("its configuration script's DIRECT wins over the settings' own proxy",
           {"server": NOWHERE, "script": "http://@HOST@/QV13/proxy.pac",
            "script_body": "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n"},
           [], requested=["proxy.pac", "release.manifest"] + CHECKS, timeout=40),
    system("when it wants a login, the line names it",
           {"server": "@PROXY@"}, proxied(SIGNATURES, "-", 407),
           proxy={"login": ("player", "s3cret")}, stdout=ALL_REFUSED, exit=3, requested=[],
           asks_manifest=False),
]
