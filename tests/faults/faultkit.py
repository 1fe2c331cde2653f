"""Shared ground of the fault-injection tests and the soak: a game folder (optionally on a
small tmpfs), a scripted server holding the release, runs of the real updater, hand-built
zip archives, and the check that no fault ever costs the player a file.

The check, after every run: each catalogue file is byte for byte its old or its new version
(or still absent when it was absent), no "*.qvtmp" file is left anywhere, no archive is left
in data/, and nothing else has appeared in the folder.

Environment (set by ctest): QV_UPD (the updater, built against 127.0.0.1:QV_TEST_PORT),
QV_TEST_PORT, QV_STALL_SECONDS (the stall limit it was built with, default 3).
"""
import atexit
import hashlib
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from casekit import GAME, make_patch, md5, release  # noqa: E402,F401
from fixture_server import FixtureServer  # noqa: E402
from harness import write_files  # noqa: E402

UPDATER = os.path.abspath(os.environ.get("QV_UPD", os.path.join(HERE, "..", "..", "build",
                                                                 "qv_upd")))
PORT = int(os.environ.get("QV_TEST_PORT", "47701"))
STALL_SECONDS = float(os.environ.get("QV_STALL_SECONDS", "3"))
HOST = "127.0.0.1:%d" % PORT
# The five catalogue files, relative to the game's root.
PATHS = ["qv_upd.exe", "quorvalin.exe", "data/pak4.pak", "data/pak6.pak", "data/pak5.pak"]


def is_root():
    return os.name == "posix" and os.geteuid() == 0


def digest(data):
    """MD5 (hex) of bytes; None stands for an absent file."""
    return None if data is None else hashlib.md5(data).hexdigest()


def file_digest(path):
    """MD5 (hex) of a file read in pieces, or None when it does not exist."""
    try:
        handle = open(path, "rb")
    except FileNotFoundError:
        return None
    state = hashlib.md5()
    with handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            state.update(piece)
    return state.hexdigest()


def zeros_digest(size):
    state = hashlib.md5()
    block = bytes(1 << 20)
    for start in range(0, size, len(block)):
        state.update(block[:min(len(block), size - start)])
    return state.hexdigest()


# -- the game folder ---------------------------------------------------------------------------

class GameFolder:
    """A scratch game folder holding `files` ({relative path: bytes}); with tmpfs="1m" it is
    a fresh tmpfs of that size (raises unittest.SkipTest when not root). A context manager."""

    def __init__(self, files=None, tmpfs=None):
        self.scratch = tempfile.mkdtemp(prefix="qv-faults-")
        self.path = os.path.join(self.scratch, "game")
        os.mkdir(self.path)
        self.mounted = False
        if tmpfs:
            if not is_root():
                self.remove()
                raise unittest.SkipTest("a small tmpfs for the game folder needs root")
            result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % tmpfs, "tmpfs",
                                     self.path], capture_output=True, text=True)
            if result.returncode != 0:
                self.remove()
                raise unittest.SkipTest("cannot mount a tmpfs: %s" % result.stderr.strip())
            self.mounted = True
        write_files(self.path, files if files is not None else GAME)

    def limit_inodes(self, spare):
        """Lets the tmpfs hold only `spare` more files or folders than it holds now."""
        info = os.statvfs(self.path)
        used = info.f_files - info.f_ffree
        subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % (used + spare), self.path],
                       check=True)

    def join(self, relative):
        return os.path.join(self.path, relative)

    def listing(self):
        """Every file below the folder, as relative paths with "/"."""
        found = []
        for top, _, names in os.walk(self.path):
            for name in names:
                found.append(os.path.relpath(os.path.join(top, name), self.path)
                             .replace(os.sep, "/"))
        return sorted(found)

    def temporaries(self):
        """The files a download writes before it is put in place: a run's own temporary
        files, and the partials (with their side files) that survive a run to be resumed."""
        return [name for name in self.listing()
                if name.endswith((".qvtmp", ".qvpart", ".qvpart.meta"))]

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.path], check=False)
            self.mounted = False
        shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


def versions(before, after):
    """{path: (old digest, new digest)} for the catalogue files: `before` and `after` map
    paths to bytes, None (absent) or a digest text; paths not in `after` keep their old one."""
    def as_digest(value):
        return value if isinstance(value, str) or value is None else digest(value)
    table = {}
    for path in PATHS:
        old = as_digest(before.get(path))
        table[path] = (old, as_digest(after[path]) if path in after else old)
    return table


def violations(game, table, leftovers_allowed=False):
    """What breaks the promise in `game`: a catalogue file that is neither its old nor its
    new version, a temporary file, an archive or any other file left behind. Returns a list
    of texts, empty when the folder is sound."""
    found = []
    for path, allowed in sorted(table.items()):
        now = file_digest(game.join(path))
        if now not in allowed:
            size = os.path.getsize(game.join(path)) if now is not None else 0
            found.append("%s is neither old nor new (%s, %d bytes)" % (
                path, "absent" if now is None else now, size))
    if not leftovers_allowed:
        for name in game.listing():
            # the run's own log and the digests it keeps belong there
            if name in table or name in ("qv_upd.log", ".qv_upd_digests"):
                continue
            if name.endswith(".qvtmp"):
                found.append("temporary file %s left" % name)
            elif name.endswith(".qvpart.meta") and name[:-5] in game.listing():
                continue  # a partial kept for the next run, which may resume it
            elif name.endswith(".qvpart") and name + ".meta" in game.listing():
                continue
            elif name.endswith(".zip"):
                found.append("archive %s left" % name)
            else:
                found.append("unexpected file %s" % name)
    return found


# -- the server ---------------------------------------------------------------------------------

def serve(files, routes=None, server_class=FixtureServer, **options):
    """Starts a server on PORT serving `files` ({name: bytes}) as /QV13/name, with `routes`
    ({name: behaviour}, see FixtureServer.route) taking precedence. Caller stops it."""
    folder = tempfile.mkdtemp(prefix="qv-release-")
    write_files(os.path.join(folder, "QV13"), files)
    server = server_class(PORT, **options).start()
    server.release_folder = folder
    server.serve_folder(folder)
    for name, behaviour in (routes or {}).items():
        server.route(name if name.startswith("/") else "/QV13/" + name, **behaviour)
    return server


def stop(server):
    server.stop()
    shutil.rmtree(getattr(server, "release_folder", ""), ignore_errors=True)


# -- running the updater ------------------------------------------------------------------------

BROWSER_STANDIN = """#!/bin/sh
# Stands in for the browser the updater hands its own new version to: records the address.
[ -n "$QV_BROWSER_LOG" ] && printf '%s\\n' "$*" >> "$QV_BROWSER_LOG"
exit 0
"""
_standin_folder = None


def standin_folder():
    """A folder holding the stand-in xdg-open, made once per process; put first on PATH."""
    global _standin_folder
    if _standin_folder is None:
        _standin_folder = tempfile.mkdtemp(prefix="qv-faults-bin-")
        atexit.register(shutil.rmtree, _standin_folder, True)
        path = os.path.join(_standin_folder, "xdg-open")
        with open(path, "w") as handle:
            handle.write(BROWSER_STANDIN)
        os.chmod(path, 0o755)
    return _standin_folder


class Run:
    """One updater process in `game`, its output gathered on a thread as it comes. With
    measure, GNU time starts it and reports its peak memory: a child of this Python process
    would inherit the interpreter's resident size in its own maximum."""

    def __init__(self, game, args=("-auto",), measure=False, env=None):
        command = [UPDATER] + list(args)
        self._peak_file = None
        if measure:
            program = shutil.which("time")
            if program is None:
                raise RuntimeError("GNU time (Debian package \"time\") is needed to measure")
            handle, self._peak_file = tempfile.mkstemp(prefix="qv-peak-")
            os.close(handle)
            command = [program, "-f", "%M", "-o", self._peak_file] + command
        environment = dict(os.environ, **(env or {}))
        environment["PATH"] = standin_folder() + os.pathsep + environment.get("PATH", "")
        self.output = b""
        self.status = None
        self.seconds = None
        self.peak_kib = None
        self._killed_late = False
        self._changed = threading.Condition()
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            command, cwd=game.path, env=environment, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            piece = os.read(fd, 65536)
            with self._changed:
                if piece:
                    self.output += piece
                self._changed.notify_all()
            if not piece:
                return

    def running(self):
        return self.process.poll() is None

    def wait_for_text(self, text, timeout):
        """Waits until the output holds `text` (bytes); False when it did not come in time."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while text not in self.output:
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    return text in self.output
                self._changed.wait(min(left, 0.1))
        return True

    def kill(self):
        """SIGKILL to the updater (by its id), then reaps it."""
        self._kill()
        return self.wait(10)

    def _kill(self):
        # Under GNU time the updater is its only child: end that one first, by its id.
        pid = self.process.pid
        if self._peak_file is not None:
            try:
                with open("/proc/%d/task/%d/children" % (pid, pid)) as handle:
                    children = [int(word) for word in handle.read().split()]
            except OSError:
                children = []
            for child in children:
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait(self, timeout):
        """Reaps the process, killing it when it outlives `timeout` seconds; records its exit
        status (None when it had to be killed for that), its wall time and, when measured,
        its peak memory in KiB."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self._killed_late = True
            self._kill()
            self.process.wait()
        self.seconds = time.monotonic() - self.started
        self.status = None if self._killed_late else self.process.returncode
        self._reader.join(5)
        self.process.stdout.close()
        if self._peak_file is not None:
            with open(self._peak_file) as handle:
                lines = handle.read().split()
            os.unlink(self._peak_file)
            self.peak_kib = int(lines[-1]) if lines and lines[-1].isdigit() else None
        return self

    @property
    def text(self):
        return self.output.decode("utf-8", "backslashreplace")


def run_updater(game, args=("-auto",), timeout=30):
    return Run(game, args).wait(timeout)


# -- zip archives built by hand -----------------------------------------------------------------

STORED, DEFLATED = 0, 8


class Entry:
    """One archive entry: its stored name, its data as it lies in the archive, and the facts
    the headers state about it. `central` and `local` override what the central directory or
    the local header claim ({"crc", "csize", "usize"}), so an archive can lie."""

    def __init__(self, name, packed, method, crc, size, central=None, local=None):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.packed = packed
        self.method = method
        self.facts = {"crc": crc, "csize": len(packed), "usize": size}
        self.central = dict(self.facts, **(central or {}))
        self.local = dict(self.facts, **(local or {}))


def deflated(name, data, **lies):
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = packer.compress(data) + packer.flush()
    return Entry(name, packed, DEFLATED, zlib.crc32(data), len(data), **lies)


def stored(name, data, **lies):
    return Entry(name, data, STORED, zlib.crc32(data), len(data), **lies)


def zeros(name, size):
    """A deflated entry of `size` zero bytes (a whole number of MiB), built without holding
    the data: after a full flush deflate repeats itself, so one compressed MiB is reused."""
    block = bytes(1 << 20)
    assert size % len(block) == 0
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = packer.compress(block) + packer.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(size // len(block)):
        crc = zlib.crc32(block, crc)
    return Entry(name, piece * (size // len(block)) + packer.flush(), DEFLATED, crc, size)


def archive(*entries):
    """The bytes of a zip archive holding `entries` (no zip64: every size below 4 GiB)."""
    body = b""
    directory = b""
    for entry in entries:
        offset = len(body)
        local = entry.local
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, entry.method, 0, 0x21,
                            local["crc"] & 0xFFFFFFFF, local["csize"], local["usize"],
                            len(entry.name), 0) + entry.name + entry.packed
        central = entry.central
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, entry.method,
                                 0, 0x21, central["crc"] & 0xFFFFFFFF, central["csize"],
                                 central["usize"], len(entry.name), 0, 0, 0, 0, 0,
                                 offset) + entry.name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                      len(directory), len(body), 0)
    return body + directory + end
