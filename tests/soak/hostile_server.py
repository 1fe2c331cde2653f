"""The scripted loopback server of the end-to-end tests, turned hostile: the files it serves
from its folder carry a version (ETag and Last-Modified) and honour range requests, and each
answer, with a chosen probability, gets a random fault instead of its normal course. The
faults come from one seeded random source, in the order the requests arrive, so a run can be
replayed.

    server = HostileServer(port).start()
    server.serve_folder(release)                 # as FixtureServer
    server.arm(seed=1234, share=0.3)             # from now on about 30 % of answers fail
    server.touch("/QV13/pak4.pak")               # same bytes, a new version (a re-upload)
    ...run the client...
    server.injected                              # Counter of the faults, by kind
    server.delay                                 # seconds the faults held the client back
    server.sent                                  # Counter of body bytes sent, by path
    server.ranges                                # Counter of the answers to range requests

Files of the folder (routes, and paths with neither, answer exactly as FixtureServer's do):
    ETag is '"<MD5 prefix of the bytes>-<generation>"'; touch() begins a new generation.
    Last-Modified is a date that moves forward with every new ETag of the path. A path in
    `dated_only` sends no ETag, so a client has only the date to name the version.
    "Range: bytes=N-" (or N-M) is answered 206 with Content-Range, or 416 with
    "Content-Range: bytes */SIZE" when N is past the end; an If-Range that names neither
    the ETag nor the Last-Modified of the file as it is now gets the whole file, 200.
    `sent` counts body bytes the socket accepted for 200 and 206 answers: no headers, no
    chunk framing, no error pages.

Kinds of fault, applied to an answer of status 200 or 206 (to the part a range asked for):
    reset      the connection is reset, before the answer or inside the body
    truncate   the body stops short and the connection closes: with a length announced, in
               chunked encoding (half the time after every byte, only the last chunk missing), or
               with neither (so that only the close ends the body)
    500        status 500 with a short page
    stall      the answer pauses for half a second (before or inside the body), then goes on
    slow       the body is paced at 64 to 512 KiB/s
    garbage    the whole body arrives, well framed, with 1 to 64 bytes in it overwritten

interrupt(path, at, callback): the next 200 or 206 body of path that reaches `at` (a share of
that answer's body, 0..1) calls callback() there, then sends nothing more until the client
closes the connection, or INTERRUPT_PAUSE seconds have passed; a client signalled by the
callback meets its interrupt inside the body.
"""
import collections
import email.utils
import hashlib
import os
import random
import re
import select
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

# The fixture's handler and request record are internal to it; the versioned, ranged and
# faulted answers of the folder's files are added by extending the handler, not editing it.
from fixture_server import FixtureServer, Request, _Handler  # noqa: E402

KINDS = ("reset", "truncate", "500", "stall", "slow", "garbage")
STALL_PAUSE = 0.5               # seconds; below any stall limit, so the transfer survives it
SLOW_RATES = (64 << 10, 512 << 10)  # bytes per second
CLOSE_WAIT = 0.2                # seconds before a reset or an early close, as the fixture waits
INTERRUPT_PAUSE = 1.0           # seconds of silence at most after an interrupt's callback
SLICE = 16384                   # bytes written at a time
FIRST_DATE = 1767225600         # Last-Modified of the first version: 2026-01-01 00:00 UTC
RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class _Answer:
    """How one answer of a folder file goes out: its status, headers and body, and the fault
    (if any) that changes its course."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        self.reset_before = False  # reset the connection instead of answering
        self.cut = None            # body bytes sent before the connection ends early
        self.reset_at_cut = False  # the early end is a reset (else a plain close)
        self.framing = "length"    # "length", "chunked" or "unsized"
        self.pause = None          # (body bytes first, seconds of silence) or None
        self.rate = None           # bytes per second, or None for as fast as it goes


class _HostileHandler(_Handler):
    """The fixture's handler; the files of the folder are answered here, everything else
    (routes, 404s) as the fixture answers it."""

    def _answer(self, head):
        fixture = self.server.fixture
        path = urllib.parse.urlsplit(self.path).path
        body = fixture._folder_file(path)
        if body is None:
            super()._answer(head)
            return
        fixture._record(Request(self.command, path, dict(self.headers.items())))
        answer = fixture._plan(path, body, self.headers)
        if answer.reset_before:
            self._reset()
            return
        headers = dict(answer.headers)
        if answer.framing == "chunked":
            headers["Transfer-Encoding"] = "chunked"
        elif answer.framing == "length":
            headers["Content-Length"] = str(len(answer.body))
        if answer.framing != "length" or answer.cut is not None:
            headers["Connection"] = "close"
        lines = ["HTTP/1.1 %d %s" % (answer.status, self.responses[answer.status][0])]
        lines += ["%s: %s" % item for item in headers.items()]
        head_bytes = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if not self._write_all(head_bytes) or head:
            return
        data = answer.body if answer.cut is None else answer.body[:answer.cut]
        counted = answer.status in (200, 206)
        if not self._write_body(path, data, answer, counted):
            self.close_connection = True
            return
        if answer.cut is not None:
            time.sleep(CLOSE_WAIT)  # let the client see the bytes before it sees the end
            if answer.reset_at_cut:
                self._reset()
            self.close_connection = True
        elif answer.framing == "chunked":
            self._write_all(b"0\r\n\r\n")
        elif answer.framing == "unsized":
            self.close_connection = True

    def _write_body(self, path, data, answer, counted):
        """Sends data in slices, chunk-framed when asked, paced to the answer's rate, with
        its pause and the interrupt (if armed for path) at their offsets; counts what went
        out when `counted`. False when the client went away or the server stops."""
        fixture = self.server.fixture
        pause_at = None if answer.pause is None else min(answer.pause[0], len(data))
        interrupt_at = fixture._interrupt_offset(path, len(data)) if counted else None
        stops = {len(data)} | {at for at in (pause_at, interrupt_at) if at is not None}
        started = time.monotonic()
        offset = 0
        for stop in sorted(stops):
            while offset < stop:
                piece = data[offset:min(stop, offset + SLICE)]
                if answer.rate is not None:
                    delay = started + offset / float(answer.rate) - time.monotonic()
                    if delay > 0 and fixture._stopping.wait(delay):
                        return False
                if answer.framing == "chunked" and not self._write_all(b"%x\r\n" % len(piece)):
                    return False
                accepted = self._write(piece)
                if counted:
                    fixture._count(path, accepted)
                if accepted < len(piece):
                    return False
                if answer.framing == "chunked" and not self._write_all(b"\r\n"):
                    return False
                offset += len(piece)
            if stop == pause_at and fixture._stopping.wait(answer.pause[1]):
                return False
            if stop == interrupt_at and fixture._fire_interrupt(path):
                self._await_close(INTERRUPT_PAUSE)
        return True

    def _await_close(self, seconds):
        """Sends nothing until the client closes the connection, for at most seconds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.server.fixture._stopping.is_set():
            try:
                ready, _, _ = select.select([self.connection], [], [], 0.02)
                if ready and not self.connection.recv(65536):
                    return
            except OSError:
                return

    def _write(self, data):
        """Sends data; returns how many of its bytes the socket took (all, unless the
        client went away)."""
        view = memoryview(data)
        done = 0
        try:
            while done < len(view):
                done += self.connection.send(view[done:])
        except OSError:
            self.close_connection = True
        return done

    def _write_all(self, data):
        return self._write(data) == len(data)


class HostileServer(FixtureServer):

    def __init__(self, port, host="127.0.0.1"):
        super().__init__(port, host)
        self.dated_only = set()
        self._generation = collections.Counter()  # path -> touches so far
        self._dates = {}                           # (path, ETag) -> Last-Modified
        self._interrupt = None                     # (path, share of the body, callback)
        self.interrupted = 0
        self.sent = collections.Counter()
        self.ranges = collections.Counter()
        self.arm(0, 0.0)

    def start(self):
        super().start()
        self._server.RequestHandlerClass = _HostileHandler
        return self

    def arm(self, seed, share):
        """Restarts the fault source with `seed`; each later answer fails with probability
        `share`. Clears the counts of faults, their delay, bytes sent and range answers, and
        any interrupt not yet fired."""
        with self._lock:
            self._random = random.Random(seed)
            self.share = share
            self.injected = collections.Counter()
            self.delay = 0.0
            self.sent = collections.Counter()
            self.ranges = collections.Counter()
            self._interrupt = None
            self.interrupted = 0

    def touch(self, path):
        """The file at path keeps its bytes but gets a new version: ETag and Last-Modified."""
        with self._lock:
            self._generation[path] += 1

    def interrupt(self, path, at, callback):
        """Arms one interrupt: see the top of this file."""
        with self._lock:
            self._interrupt = (path, at, callback)

    # -- inside -----------------------------------------------------------------------------

    def _folder_file(self, path):
        """The bytes of the folder's file at path, or None when a route answers it or there
        is no such file."""
        with self._lock:
            if path in self._routes:
                return None
        route = self._lookup(path)
        return route.body if route.status == 200 else None

    def _validators(self, path, body):
        tag = '"%s-%d"' % (hashlib.md5(body).hexdigest()[:12], self._generation[path])
        if (path, tag) not in self._dates:
            self._dates[(path, tag)] = email.utils.formatdate(
                FIRST_DATE + 60 * len(self._dates), usegmt=True)
        return tag, self._dates[(path, tag)]

    def _plan(self, path, body, request):
        """The answer to a request (its headers `request`) for the folder's file at path."""
        with self._lock:
            tag, date = self._validators(path, body)
            headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes",
                       "Last-Modified": date}
            if path not in self.dated_only:
                headers["ETag"] = tag
            wanted = RANGE.match(request.get("Range", "").strip())
            condition = request.get("If-Range")
            size = len(body)
            if wanted and condition is not None and condition.strip() not in (
                    headers.get("ETag"), date):
                self.ranges["200, If-Range names another version"] += 1
                wanted = None
            if wanted:
                first = int(wanted.group(1))
                last = min(int(wanted.group(2)) if wanted.group(2) else size - 1, size - 1)
                if first >= size:
                    self.ranges["416, past the end"] += 1
                    headers["Content-Range"] = "bytes */%d" % size
                    return _Answer(416, headers, b"")
                if first <= last:
                    self.ranges["206"] += 1
                    headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, size)
                    return self._maybe_fault(_Answer(206, headers, body[first:last + 1]))
            return self._maybe_fault(_Answer(200, headers, body))

    def _maybe_fault(self, answer):
        """With the armed probability, turns answer hostile by one kind of fault."""
        if self._random.random() >= self.share:
            return answer
        kind = self._random.choice(KINDS)
        self.injected[kind] += 1
        size = len(answer.body)
        where = self._random.randrange(size) if size else 0
        if kind == "reset":
            if self._random.random() < 0.5:
                answer.reset_before = True
            else:
                answer.cut, answer.reset_at_cut = where, True
            self.delay += CLOSE_WAIT
        elif kind == "truncate":
            # The cut is told by the missing bytes of a length, by a missing last chunk, or
            # (without either) not at all by the framing.
            answer.framing = self._random.choice(("length", "chunked", "unsized"))
            answer.cut = where
            if answer.framing == "chunked" and self._random.random() < 0.5:
                answer.cut = size  # every byte, but never the end
            self.delay += CLOSE_WAIT
        elif kind == "500":
            answer = _Answer(500, {"Content-Type": "text/plain"}, b"Internal Server Error\n")
        elif kind == "stall":
            answer.pause = (self._random.randint(0, size), STALL_PAUSE)
            self.delay += STALL_PAUSE
        elif kind == "slow":
            answer.rate = self._random.randint(*SLOW_RATES)
            self.delay += size / float(answer.rate)
        else:
            length = min(size, self._random.randint(1, 64))
            spot = self._random.randint(0, size - length)
            answer.body = (answer.body[:spot] + self._random.randbytes(length) +
                           answer.body[spot + length:])
        return answer

    def _interrupt_offset(self, path, size):
        with self._lock:
            if self._interrupt is None or self._interrupt[0] != path:
                return None
            return int(size * self._interrupt[1])

    def _fire_interrupt(self, path):
        """Calls the armed interrupt's callback once; True when it did."""
        with self._lock:
            if self._interrupt is None or self._interrupt[0] != path:
                return False
            callback, self._interrupt = self._interrupt[2], None
            self.interrupted += 1
            self.delay += INTERRUPT_PAUSE
        callback()
        return True

    def _count(self, path, accepted):
        with self._lock:
            self.sent[path] += accepted
