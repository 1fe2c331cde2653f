"""A scripted HTTP/1.1 server on the loopback interface for end-to-end tests.

Each path answers with a behaviour chosen by the test: a status, a body, headers, chunked
encoding, a throttled rate, a stall, a body cut short, a connection reset, a redirect or an
endless body. Paths without a route can be served from a folder. Every request is recorded.

    from fixture_server import FixtureServer

    with FixtureServer(47621) as server:          # or server = FixtureServer(p).start()
        server.route("/QV13/pak4.md5", body=b"d41d8cd98f00b204e9800998ecf8427e\\n")
        server.route("/QV13/pak4.pak", body=data, rate=100_000)    # about 100 KB/s
        server.route("/QV13/pak6.zip", status=404, body=b"gone")
        server.serve_folder("/tmp/release")        # /QV13/x -> /tmp/release/QV13/x
        ...run the client...
        assert server.paths() == ["/QV13/pak4.md5", "/QV13/pak4.pak"]
    # stop() (or leaving the with block) ends every connection still held open.

route(path, ...) keywords, all optional:
    status=200        HTTP status of the answer (206 adds a Content-Range for the whole body)
    body=b""          bytes (or str, sent as UTF-8)
    headers={}        extra headers; they replace the defaults of the same name
    chunked=False     Transfer-Encoding: chunked, no Content-Length
    chunk_size=16384  size of the pieces written (chunks, or throttled slices)
    rate=None         bytes per second; the body is paced to about this rate
    stall=None        True: send the headers, then nothing; an int N: headers and N body bytes,
                      then nothing. The connection is held until the client goes.
    truncate=None     N: announce the whole body's length, send N bytes, then close
    reset=None        True: answer nothing and reset the connection; N: reset after the
                      headers and N body bytes
    redirect=None     a Location; the status becomes 302 unless status is given (301, 307...)
    endless=False     send the body again and again, without a length, until the client goes
    unsized=False     no Content-Length: the body ends when the connection closes
    faults=None       N: stall, truncate and reset apply to the first N requests only
    etag=None         an ETag for the body; with it, "Range: bytes=N-" is honoured (206 with
                      the rest, 416 past the end) unless an If-Range names another version
    range_status=None a status (416) that answers every range request, with no body
    cap=None          with etag: N, a range answer holds at most N bytes (as caches that cap
                      ranges send), its Content-Range saying where it ends
    answers=None      N: the route answers the first N requests only; later ones are served
                      as if it had none (from the folder)
    stale=None        (N, body): the first N requests are answered with body instead, as a
                      cache that still holds an older copy answers
"""
import http.server
import os
import select
import socket
import struct
import threading
import time
import urllib.parse

__all__ = ["FixtureServer", "Request"]


class Request:
    """One request the server received: method, path (without query) and headers."""

    def __init__(self, method, path, headers):
        self.method = method
        self.path = path
        self.headers = headers

    def __repr__(self):
        return "Request(%r, %r)" % (self.method, self.path)


class _Route:
    def __init__(self, status=200, body=b"", headers=None, chunked=False, chunk_size=16384,
                 rate=None, stall=None, truncate=None, reset=None, redirect=None, endless=False,
                 unsized=False, faults=None, etag=None, range_status=None, cap=None,
                 answers=None, stale=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        if redirect is not None and status == 200:
            status = 302
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.chunked = chunked
        self.chunk_size = max(1, int(chunk_size))
        self.rate = rate
        self.stall = 0 if stall is True else stall
        self.truncate = truncate
        self.reset = 0 if reset is True else reset
        self.redirect = redirect
        self.endless = endless
        self.unsized = unsized
        self.faults = faults
        self.etag = etag
        self.range_status = range_status
        self.cap = cap
        self.answers = answers
        self.stale = stale
        self.served = 0  # requests answered so far


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FixtureServer/1"

    def log_message(self, format, *args):  # keep test output clean
        pass

    def do_GET(self):
        self._answer(head=False)

    def do_HEAD(self):
        self._answer(head=True)

    # -- the answer ---------------------------------------------------------------------

    def _answer(self, head):
        fixture = self.server.fixture
        path = urllib.parse.urlsplit(self.path).path
        fixture._record(Request(self.command, path, dict(self.headers.items())))
        route = self._for_this_request(fixture._lookup(path))
        if route.reset == 0:
            self._reset()
            return
        headers = self._headers_for(route)
        lines = ["HTTP/1.1 %d %s" % (route.status, self.responses.get(route.status, ("",))[0])]
        lines += ["%s: %s" % item for item in headers.items()]
        head_bytes = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if head:
            self._send(head_bytes)
            return
        if route.endless:
            self._send(head_bytes)
            self._send_endless(route)
            self.close_connection = True
            return
        body = route.body
        cut = None  # body bytes after which something other than the normal end happens
        for limit in (route.stall, route.truncate, route.reset):
            if limit is not None:
                cut = limit if cut is None else min(cut, limit)
        sent = body if cut is None else body[:cut]
        if route.chunked:
            self._send(head_bytes)
            for start in range(0, len(sent), route.chunk_size):
                piece = sent[start:start + route.chunk_size]
                if not self._paced(b"%x\r\n%s\r\n" % (len(piece), piece), route.rate):
                    return
            if cut is None:
                self._send(b"0\r\n\r\n")
        elif route.rate is None:
            self._send(head_bytes + sent)  # one write: small bodies arrive in one piece
        else:
            self._send(head_bytes)
            if not self._paced(sent, route.rate, route.chunk_size):
                return
        if route.stall is not None and cut == route.stall:
            self._hold()
            self.close_connection = True
        elif route.reset is not None and cut == route.reset:
            time.sleep(0.2)
            self._reset()
        elif route.truncate is not None and cut == route.truncate:
            time.sleep(0.2)  # let the client see the bytes before it sees the end
            self.close_connection = True
        elif route.unsized:
            self.close_connection = True

    def _for_this_request(self, route):
        """The route as this request meets it: past its faults, or as the part of the body
        a range request asks for."""
        with self.server.fixture._lock:
            served = route.served
            route.served += 1
        if (route.faults is None and route.etag is None and route.range_status is None and
                route.stale is None):
            return route
        answer = _Route()
        answer.__dict__.update(route.__dict__)
        if route.stale is not None and served < route.stale[0]:
            answer.body = route.stale[1]
            if isinstance(answer.body, str):
                answer.body = answer.body.encode("utf-8")
        if route.faults is not None and served >= route.faults:
            answer.stall = answer.truncate = answer.reset = None
        if route.range_status is not None and self.headers.get("Range"):
            answer.status, answer.body = route.range_status, b""
            answer.stall = answer.truncate = answer.reset = None
        elif route.etag is not None:
            answer.headers = dict(route.headers, ETag=route.etag)
            wanted = self.headers.get("Range", "")
            condition = self.headers.get("If-Range")
            if wanted.startswith("bytes=") and wanted.endswith("-") and condition in (
                    None, route.etag):
                first = int(wanted[6:-1])
                size = len(route.body)
                if first >= size:
                    answer.status, answer.body = 416, b""
                    answer.headers["Content-Range"] = "bytes */%d" % size
                else:
                    end = size if route.cap is None else min(size, first + route.cap)
                    answer.status, answer.body = 206, route.body[first:end]
                    answer.headers["Content-Range"] = "bytes %d-%d/%d" % (first, end - 1, size)
                    for cut in ("stall", "truncate", "reset"):
                        if getattr(answer, cut) is not None:
                            setattr(answer, cut, max(0, getattr(answer, cut) - first))
        return answer

    def _headers_for(self, route):
        headers = {}
        if route.redirect is not None:
            headers["Location"] = route.redirect
        if route.status == 206 and "Content-Range" not in route.headers:
            size = len(route.body)
            headers["Content-Range"] = "bytes 0-%d/%d" % (max(size - 1, 0), size)
        headers["Content-Type"] = "application/octet-stream"
        if route.chunked:
            headers["Transfer-Encoding"] = "chunked"
        elif route.endless or route.unsized:
            headers["Connection"] = "close"
        else:
            headers["Content-Length"] = str(len(route.body))
        if route.truncate is not None or route.reset is not None:
            headers["Connection"] = "close"
        headers.update(route.headers)
        return headers

    # -- socket helpers -------------------------------------------------------------------

    def _send(self, data):
        try:
            self.connection.sendall(data)
            return True
        except OSError:
            self.close_connection = True
            return False

    def _paced(self, data, rate, slice_size=16384):
        """Sends data; with a rate, in slices spaced so the average is about rate bytes/s."""
        if rate is None:
            return self._send(data)
        step = max(1, min(slice_size, int(rate) // 20))
        started = time.monotonic()
        for start in range(0, len(data), step):
            if self.server.fixture._stopping.is_set():
                self.close_connection = True
                return False
            due = started + start / float(rate)
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if not self._send(data[start:start + step]):
                return False
        return True

    def _send_endless(self, route):
        piece = route.body or b"\0" * route.chunk_size
        while not self.server.fixture._stopping.is_set():
            if not self._paced(piece, route.rate, route.chunk_size):
                return

    def _hold(self):
        """Sends nothing more until the client closes or the server stops."""
        while not self.server.fixture._stopping.is_set():
            try:
                ready, _, _ = select.select([self.connection], [], [], 0.1)
                if ready and not self.connection.recv(4096):
                    return
            except OSError:
                return

    def _reset(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):  # a client that went away is normal
        pass


class FixtureServer:
    """The scripted server. Routes may be added or replaced while it runs."""

    def __init__(self, port, host="127.0.0.1"):
        self.host = host
        self.port = port
        self._routes = {}
        self._folders = []
        self._requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    # -- life -------------------------------------------------------------------------------

    def start(self):
        """Listens on host:port (SO_REUSEADDR) and serves on a thread; returns self."""
        self._stopping.clear()
        self._server = _Server((self.host, self.port), _Handler)
        self._server.fixture = self
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Stops listening and ends every stalled, throttled or endless answer."""
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def address(self):
        """"host:port", as a client puts it in an address."""
        return "%s:%d" % (self.host, self.port)

    # -- behaviour --------------------------------------------------------------------------

    def route(self, path, **behaviour):
        """Answers GET and HEAD of path (e.g. "/QV13/pak4.md5") as described at the top."""
        with self._lock:
            self._routes[path] = _Route(**behaviour)
        return self

    def serve_folder(self, folder, prefix="/"):
        """Serves files below folder for paths under prefix that have no route; 200 with the
        file's bytes, 404 when there is no such file."""
        with self._lock:
            self._folders.append((prefix.rstrip("/") + "/", os.path.abspath(folder)))
        return self

    def clear(self):
        """Forgets routes, folders and recorded requests."""
        with self._lock:
            self._routes.clear()
            self._folders.clear()
            self._requests.clear()

    # -- what happened ----------------------------------------------------------------------

    @property
    def requests(self):
        """The requests received so far, in order of arrival."""
        with self._lock:
            return list(self._requests)

    def paths(self):
        """The paths requested so far, in order of arrival."""
        return [request.path for request in self.requests]

    # -- inside -----------------------------------------------------------------------------

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def _lookup(self, path):
        with self._lock:
            route = self._routes.get(path)
            folders = list(self._folders)
            spent = route is not None and route.answers is not None and \
                route.served >= route.answers
        if route is not None and not spent:
            return route
        for prefix, folder in folders:
            if not path.startswith(prefix):
                continue
            relative = urllib.parse.unquote(path[len(prefix):])
            candidate = os.path.abspath(os.path.join(folder, relative))
            if candidate.startswith(folder + os.sep) and os.path.isfile(candidate):
                with open(candidate, "rb") as handle:
                    return _Route(body=handle.read())
        return _Route(status=404, body=b"Not Found\n")
