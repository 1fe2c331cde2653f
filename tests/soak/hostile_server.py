"""The scripted loopback server of the end-to-end tests, turned hostile: each request, with a
chosen probability, gets a random fault instead of its normal answer. The faults come from
one seeded random source, in the order the requests arrive, so a run can be replayed.

    server = HostileServer(port).start()
    server.serve_folder(release)                 # as FixtureServer
    server.route("/QV13/pak4.pak", body=data, truncate=1000, unsized=True)
    server.arm(seed=1234, share=0.3)             # from now on about 30 % of requests fail
    ...run the client...
    server.injected                              # Counter of the faults, by kind
    server.delay                                 # seconds the faults held the client back

Kinds of fault:
    reset      the connection is reset, before the answer or inside the body
    truncate   the body stops short and the connection closes: with a length announced, in
               chunked encoding, or with neither (so that only the close ends the body)
    500        status 500 with a short page
    stall      the answer pauses for one second (before or inside the body), then goes on
    slow       the body is paced at 64 to 512 KiB/s
Only answers that would have succeeded (status 200) are turned hostile.
"""
import collections
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

# The fixture server's handler and route record are internal to it; a pause that resumes
# is the one behaviour it lacks, added here by extending both rather than editing them.
from fixture_server import FixtureServer, _Handler, _Route  # noqa: E402

KINDS = ("reset", "truncate", "500", "stall", "slow")
STALL_PAUSE = 1.0               # seconds; below any stall limit, so the transfer survives it
SLOW_RATES = (64 << 10, 512 << 10)  # bytes per second
FAST = 1 << 40                  # a "rate" that never sleeps, to route the body through the pacer
CLOSE_WAIT = 0.2                # the fixture waits this long before a reset or an early close


class _PausingRoute(_Route):
    def __init__(self, pause=None, unsized=False, **behaviour):
        super().__init__(**behaviour)
        self.pause = pause  # (body bytes sent first, seconds of silence) or None
        self.unsized = unsized  # no Content-Length: the body ends when the connection closes


class _PausingHandler(_Handler):
    """The fixture's handler, able to fall silent for a while in the middle of a body, and
    to send a body without saying how long it is."""

    def _headers_for(self, route):
        self._pause = getattr(route, "pause", None)  # called once per answer, before the body
        headers = super()._headers_for(route)
        if getattr(route, "unsized", False):
            headers.pop("Content-Length", None)
            headers["Connection"] = "close"
        return headers

    def _paced(self, data, rate, slice_size=16384):
        pause, self._pause = getattr(self, "_pause", None), None
        if pause is None:
            return super()._paced(data, rate, slice_size)
        offset, seconds = pause
        if not super()._paced(data[:offset], rate, slice_size):
            return False
        if self.server.fixture._stopping.wait(seconds):
            self.close_connection = True
            return False
        return super()._paced(data[offset:], rate, slice_size)


class HostileServer(FixtureServer):

    def __init__(self, port, host="127.0.0.1"):
        super().__init__(port, host)
        self.arm(0, 0.0)

    def start(self):
        super().start()
        self._server.RequestHandlerClass = _PausingHandler
        return self

    def route(self, path, pause=None, unsized=False, **behaviour):
        """As FixtureServer.route, and also: pause=(N, seconds) sends N body bytes, falls
        silent for that long and goes on; unsized=True sends no Content-Length, so only the
        closing connection ends the body (with truncate=N, after N bytes)."""
        with self._lock:
            self._routes[path] = _PausingRoute(pause=pause, unsized=unsized, **behaviour)
        return self

    def arm(self, seed, share):
        """Restarts the fault source with `seed`; each later request fails with probability
        `share`. Clears the counts of injected faults and of their delay."""
        with self._lock:
            self._random = random.Random(seed)
            self.share = share
            self.injected = collections.Counter()
            self.delay = 0.0

    def _lookup(self, path):
        route = super()._lookup(path)
        if route.status != 200:
            return route
        with self._lock:
            if self._random.random() >= self.share:
                return route
            kind = self._random.choice(KINDS)
            hostile, delay = self._fault(kind, route.body)
            self.injected[kind] += 1
            self.delay += delay
        return hostile

    def _fault(self, kind, body):
        """A route answering `body` with fault `kind`, and the delay it costs the client."""
        size = len(body)
        where = self._random.randrange(size) if size else 0
        if kind == "reset":
            before = self._random.random() < 0.5
            return _PausingRoute(body=body, reset=True if before else where), CLOSE_WAIT
        if kind == "truncate":
            # The cut is told by the missing bytes of a length, by a missing last chunk, or
            # (without either) not at all by the framing.
            framing = self._random.choice(("length", "chunked", "unsized"))
            return _PausingRoute(body=body, truncate=where, chunked=framing == "chunked",
                                 unsized=framing == "unsized"), CLOSE_WAIT
        if kind == "500":
            return _PausingRoute(status=500, body=b"Internal Server Error\n"), 0.0
        if kind == "stall":
            at = self._random.randint(0, size)
            return _PausingRoute(body=body, rate=FAST, pause=(at, STALL_PAUSE)), STALL_PAUSE
        rate = self._random.randint(*SLOW_RATES)
        return _PausingRoute(body=body, rate=rate), size / float(rate)
