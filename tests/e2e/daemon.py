"""What the tests' private servers share: a program started in the foreground as a child of
this process, in a scratch folder of its own, ready once it accepts connections on
host:port, ended with its whole process group, its access log kept after its folder goes.

On Linux the program is also ended when the thread that started it dies, so a test killed
outright leaves nothing holding the port; start it from a thread that lives as long as the
server is needed.
"""
import atexit
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

__all__ = ["LoopbackDaemon"]


def _end_with_parent():
    """In the child before exec: ask Linux to send SIGTERM when the parent goes away."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class LoopbackDaemon:
    """A server program on host:port. Subclasses set `name` (for messages) and `error_log`
    (the file under the scratch folder whose text explains a failed start), make the scratch
    folder (_make_scratch) and start the program (_launch)."""

    name = "server"
    error_log = "error.log"
    # The signal that ends the program; a program that takes longer than 5 s is killed.
    stop_signal = signal.SIGTERM

    def __init__(self, port, host):
        self.port = port
        self.host = host
        self._process = None
        self._scratch = None
        self._log = ""  # the access log, kept when the scratch folder goes

    def _make_scratch(self):
        self._scratch = tempfile.mkdtemp(prefix="qv-%s-" % self.name)
        return self._scratch

    def _launch(self, command, timeout, pause=0.02):
        """Starts command and returns once host:port accepts connections."""
        self._process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=_end_with_parent if os.uname().sysname == "Linux" else None)
        atexit.register(self.stop)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                error = self._process.stderr.read().decode(errors="replace")
                log = self._read(self.error_log)
                self._cleanup()
                raise RuntimeError("%s did not start: %s %s" % (self.name, error.strip(),
                                                                 log.strip()[-2000:]))
            try:
                with socket.create_connection((self.host, self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(pause)
        self.stop()
        raise RuntimeError("%s did not accept connections on %s:%d" % (self.name, self.host,
                                                                       self.port))

    def stop(self):
        """Ends the program (its whole group) and removes its scratch folder. Safe to repeat."""
        process, self._process = self._process, None
        if process is not None and process.poll() is None:
            try:
                os.killpg(process.pid, self.stop_signal)
                process.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except OSError:
                    pass
                process.wait()
        if process is not None and process.stderr is not None:
            process.stderr.close()
        self._cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _access_log(self):
        """The access log's text so far (also after stop)."""
        return self._read("access.log") if self._scratch is not None else self._log

    def _read(self, name):
        if self._scratch is None:
            return ""
        try:
            with open(os.path.join(self._scratch, name), errors="replace") as handle:
                return handle.read()
        except OSError:
            return ""

    def _cleanup(self):
        if self._scratch is not None:
            self._log = self._read("access.log")
            shutil.rmtree(self._scratch, ignore_errors=True)
            self._scratch = None
