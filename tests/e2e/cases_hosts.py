"""Several hosts: the signed manifest's mirrors come after the compiled-in host, and a fetch
goes through them in rounds: a host down, busy, missing a file or serving other bytes than
the manifest's is passed over for the next at once; when every host of a round is busy the
run waits for the shortest Retry-After, saying so; a cut download is continued on the next
host with a plain range. Hosts are numbered as the manifest lists them (@HOST1@, @HOST2@)."""
import re

from casekit import (BANNER, GAME, MANIFEST, downloaded, manifest_release, offer, serve,
                     sha256)

BIG4 = bytes(range(256)) * 1600                    # 409,600 bytes: a cut shows in MB
FORGED4 = BIG4[::-1]                               # as long, another digest
CUT = len(BIG4) * 6 // 10                          # where the primary cuts the download
FOLDER = {**GAME, "data/pak4.pak": BIG4}
SERVES = [serve("pak4.pak", "package", "pak4.pak", BIG4)]
MIRRORS = ["http://@HOST1@/QV13/", "http://@HOST2@/QV13/"]
RELEASE = manifest_release(2, FOLDER, SERVES, mirrors=MIRRORS)
FETCH = [MANIFEST, MANIFEST + ".minisig"]
PROMPT = offer("pak4.pak", "pak4.pak")
BUSY = "The update server is busy; trying again in %d s...\n"
RECORDED = re.compile(rb"release 2 [0-9a-f]{64}\n")  # the manifest names this run's ports


def pak4_update(name, primary, hosts, **extra):
    """The game is the release but for an older data/pak4.pak, which the run fetches and puts
    in place, through the hosts; `primary` routes the compiled-in host, `hosts` describes
    the mirrors (see the harness)."""
    case = {"name": name, "args": ["-auto"], "before": GAME, "files": RELEASE,
            "routes": primary, "hosts": hosts,
            "fragments": [PROMPT] + downloaded("data/pak4.pak", len(BIG4)),
            "after": {"data/pak4.pak": BIG4, ".qv_upd_state": RECORDED}}
    case.update(extra)
    return case


def busy(status, seconds, answers=None):
    route = {"status": status, "headers": {"Retry-After": seconds}, "body": b"busy\n"}
    if answers is not None:
        route["answers"] = answers
    return route


CASES = [
    # Round one: the primary is busy (but not every host is), the first mirror is down, the
    # second (nginx) serves the file; no wait, no retry.
    pak4_update("one host busy, one down, one good: the update comes from the good one",
                {"pak4.pak": busy(503, "2")},
                [{"server": None}, {"server": "nginx", "requested": ["pak4.pak"]}],
                requested=FETCH + ["pak4.pak"],
                absent=["busy", "Retrying", "Error"]),
    # Every host busy: the run says so and waits the shortest Retry-After (an HTTP date on
    # one of them), uncounted, then takes the file from the first host that has it.
    pak4_update("every host busy: the busy line and a wait of the shortest Retry-After",
                {"pak4.pak": busy(503, "2", answers=1)},
                [{"routes": {"pak4.pak": busy(429, "Fri, 31 Dec 2100 23:59:59 GMT")},
                  "requested": ["pak4.pak"]},
                 {"routes": {"pak4.pak": busy(503, "5")}, "requested": ["pak4.pak"]}],
                requested=FETCH + ["pak4.pak"] * 2, lasts=1.9,
                fragments=[PROMPT, BUSY % 2] + downloaded("data/pak4.pak", len(BIG4)),
                absent=["Retrying", "Error"]),
    # A mirror still uploading (404) and a host whose bytes are not the publisher's are
    # passed over for the next.
    pak4_update("a host that serves a forged payload is skipped for the next",
                {"pak4.pak": {"body": FORGED4}},
                [{"routes": {"pak4.pak": {"status": 404}}, "requested": ["pak4.pak"]},
                 {"requested": ["pak4.pak"]}],
                requested=FETCH + ["pak4.pak"], absent=["Retrying", "Error"]),
    # Busy rounds do not count against the three: three of them, then the file.
    pak4_update("busy rounds are not counted",
                {"pak4.pak": busy(503, "1", answers=3)},
                [{"routes": {"pak4.pak": busy(429, "1")}, "requested": ["pak4.pak"] * 3},
                 {"routes": {"pak4.pak": busy(503, "1")}, "requested": ["pak4.pak"] * 3}],
                requested=FETCH + ["pak4.pak"] * 4, lasts=2.9,
                fragments=[PROMPT, BUSY % 1, BUSY % 1, BUSY % 1]
                + downloaded("data/pak4.pak", len(BIG4)),
                absent=["Retrying", "Error"]),
    # The manifest's own fetch waits for a busy server too, before anything else; it asks
    # the built-in host alone, never a mirror.
    pak4_update("a busy server is waited for before the manifest",
                {MANIFEST: busy(503, "1", answers=1)},
                [{"requested": []}, {"requested": []}],
                requested=[MANIFEST] + FETCH + ["pak4.pak"], lasts=0.9,
                fragments=[BANNER, BUSY % 1, PROMPT] + downloaded("data/pak4.pak", len(BIG4)),
                absent=["Retrying", "Error"]),
    # A player at the keyboard waits at most a minute in all for busy servers: a longer
    # Retry-After fails the download as any 503 does.
    {"name": "a wait past the minute a player at the keyboard is kept fails the download",
     "before": GAME, "files": RELEASE, "stdin": b"y", "exit": 3,
     "routes": {"pak4.pak": busy(503, "61")},
     "hosts": [{"routes": {"pak4.pak": busy(503, "61")}, "requested": ["pak4.pak"]},
               {"routes": {"pak4.pak": busy(503, "61")}, "requested": ["pak4.pak"]}],
     "fragments": [PROMPT, "Error: HTTP Download Failed: 503.\n"], "absent": ["busy"],
     "after": {".qv_upd_state": RECORDED}, "requested": FETCH + ["pak4.pak"]},
] + [
    # Cut at 60 % on the primary: the next host sends only the rest, asked for by a plain
    # range with no If-Range (the manifest's SHA-256 decides), whether the primary named a
    # version of its own (which another server's never matches) or none.
    pak4_update("a download cut at 60 %% (%s) finishes on the next host with one range request"
                % ("a version named" if tag else "no version named"),
                {"pak4.pak": dict({"body": BIG4, "truncate": CUT}, **tag)},
                [{"routes": {"pak4.pak": {"body": BIG4, "etag": '"v2"'}},
                  "requested": ["pak4.pak"],
                  "headers_seen": {"pak4.pak": [{"Range": "bytes=%d-" % CUT,
                                                 "If-Range": None}]}},
                 {"requested": []}],
                requested=FETCH + ["pak4.pak"], absent=["Retrying", "Error"])
    for tag in ({}, {"etag": '"a1"'})
] + [
    # What an earlier run kept of a file the manifest proves is continued from any host: its
    # side file names the file and the manifest, not a host's address or version.
    pak4_update("a download kept by an earlier run continues on another host",
                {"pak4.pak": {"status": 503}},
                [{"routes": {"pak4.pak": {"body": BIG4, "etag": '"v2"'}},
                  "requested": ["pak4.pak"],
                  "headers_seen": {"pak4.pak": [{"Range": "bytes=%d-" % CUT,
                                                 "If-Range": None}]}},
                 {"requested": []}],
                before={**GAME, "data/pak4.pak.qvpart": BIG4[:CUT],
                        "data/pak4.pak.qvpart.meta": "pak4.pak\nmanifest\n%s\n" % sha256(BIG4)},
                after={"data/pak4.pak": BIG4, ".qv_upd_state": RECORDED,
                       "data/pak4.pak.qvpart": None, "data/pak4.pak.qvpart.meta": None},
                fragments=[PROMPT, "Resuming data/pak4.pak from %.2fMB...\n" % (CUT / 1048576.0)]
                + downloaded("data/pak4.pak", len(BIG4)),
                requested=FETCH + ["pak4.pak"], absent=["Retrying", "Error"]),
]
