#!/usr/bin/env python3
"""Runs the real updater, case by case, against loopback servers and checks what it did.

    harness.py --exe PATH --port PORT [options] CASEFILE...

    --exe PATH          the updater to run (build/qv_upd, or qv_upd.exe under --wrapper)
    --port PORT         the loopback port built into it (QV_UPDATE_HOST=127.0.0.1:PORT);
                        each case's server listens there
    --keys DIR          folder with minisign.key/minisign.pub, the publisher key the updater
                        was built with, and second.key, the other key it trusts; cases with
                        installer signatures by a missing key are skipped
    --tls DIR           folder with ca.pem/ca.key, the authority an https updater was built
                        to trust (QV_CA_FILE); cases with "tls" are skipped without it
    --wrapper CMD       command put before the executable, split at spaces
                        (e.g. "/usr/lib/wine/wine64")
    --env NAME=VALUE    extra environment for the updater; may be repeated
    --fold-crlf         fold each "\\r\\n" of the captured output to "\\n", once: that undoes a
                        text-mode console, which writes every "\\n" as "\\r\\n" (so "\\r"
                        "\\n" arrives as "\\r\\r\\n" and folds back to "\\r\\n")
    --platform NAME     platform name expected in the banner and help (default: this system's)
    --target KIND       "posix" (default) or "windows": cases that need POSIX are skipped
                        on "windows"; installers are then the .exe named by
                        QV_E2E_WINDOWS_INSTALLER (see casekit.installer)
    --only TEXT         run only the cases whose name contains TEXT
    --time-scale F      multiply every case's time bound by F (slow wrappers)
    --keep              keep the scratch folders of failed cases
    --proxy-port PORT   the loopback port a case's Squid proxy listens on; cases with
                        "proxy" are skipped without it
    --host-ports LIST   comma-separated loopback ports of the other hosts a case may start
                        ("hosts"); cases that need more of them are skipped

Each CASEFILE is a Python file defining CASES, a list of dicts. The output names every case
("ok", "FAIL" with the reasons, or "skip" with why) and ends with the line
"N passed, M failed"; the exit status is 0 only when nothing failed.

Keys of a case (only "name" is required):
    name           shown in the report
    server         "fixture" (default), "nginx", or None: nothing listens on the port
    tls            nginx serves https with a certificate made for the run: "trusted" (for
                   127.0.0.1 by the --tls authority), "foreign" (for 127.0.0.1 by another
                   authority) or "other-host" (by the --tls authority for another name)
    files          {name: bytes | str | Signature} served as /QV13/name (Signature: see casekit)
    routes         {name or /path: {behaviour}} fixture only; see fixture_server.route();
                   a name without "/" means /QV13/name
    before         {relative path: bytes, str or function} the game folder before the run (a
                   str has the placeholders below filled in; a function gets the served
                   folder, signatures made, and returns the bytes or str)
    tmpfs          a size such as "256k": the game folder is a fresh tmpfs of that size
                   (needs root on POSIX; skipped otherwise)
    game_folder    the game folder's name (default "game"), in the case's scratch folder
    temp           the user's temporary folder of the run, made in the case's scratch folder:
                   a name (str; "/" between folders), or a length (int): nested folders
                   whose path, as the updater sees it, is that many characters long. The
                   updater gets it as TMPDIR on POSIX, as TEMP and TMP (Z:\...) on Windows;
                   the installer's folder must lie in it (on Windows, in C:\windows\temp
                   when it leaves no room below MAX_PATH for the run's names); it must be
                   empty after the run
    args           command-line arguments
    stdin          bytes fed as key presses, then end of input; None: input at its end at once;
                   "open": input that stays open and never brings a key (a read would wait)
    stdout         the whole output: bytes/str, or a list of pieces (text, or compiled
                   bytes regex for what cannot be exact, e.g. the progress line)
    fragments      pieces that must appear in this order (same kinds as stdout)
    absent         texts (or compiled bytes regexes) that must not appear
    stderr         when given, the exact error output
    exit           exit status (default 0)
    after          {relative path: bytes, a compiled bytes regex its whole contents must
                   match, or None (absent)}: the changes to the game folder; every other
                   file must be as before, and nothing else may appear
    requested      the exact list of paths the server received, in order
    hosts          other hosts, one a port of --host-ports in order (@HOST1@, @HOST2@, ...
                   in texts, manifests included): a list of {"server": "fixture" (default),
                   "nginx" or None, "routes", "requested", "headers_seen"} with the meanings
                   above; each serves the case's files
    not_requested  paths that must not have been requested
    headers_seen   {name: [{header: value, a str regex or None (absent)}, ...]}: one entry
                   for each request of the name, in order, with the headers named
    installer_runs the installer's recorded starts, each a list of its arguments
    records        {record file: [lines]}: the exact lines the stand-ins wrote there (e.g.
                   "child.log" of casekit.installer(probe=True))
    inherit        what the updater inherits from its parent, to show what it passes on:
                   {"blocked": [signal names], "ignored": [signal names], "descriptor":
                   True (an open, inheritable descriptor)}; POSIX only
    browser        the addresses handed to the browser, in order
    no_browser     True: the stand-in browser is not on PATH (POSIX: no xdg-open at all)
    tty            {"early": bytes typed before the run, "answers": [one key per prompt],
                   "columns": the terminal's width (default: none known)}: the run's input
                   and output are a pseudo-terminal (POSIX only)
    requires       skipped unless all are met: "posix" (a POSIX target), "root",
                   "program:NAME" (NAME found on PATH)
    timeout        seconds before the run is killed and the case fails (default 20)
    proxy          a Squid proxy listens on 127.0.0.1:PROXY-PORT for the run: {} lets anyone
                   through, {"login": (user, password)} only that Basic login, with
                   "login_for": a regex, the login is asked only for the paths it matches;
                   "down": nothing listens there
    proxied        the exact list of requests the proxy handled, each "METHOD URL STATUS USER"
                   ("-": no login), e.g. "GET http://@HOST@/QV13/pak4.md5 200 -"; or a
                   compiled regex the lines must match, each ended by "\n" (where the count
                   is the library's choice, as of tunnels it keeps open)
    env            {name: value or None (unset)} the updater's environment beyond the
                   harness's; the proxy variables (http_proxy, https_proxy, no_proxy, ...)
                   are unset for every case unless given here
    system_proxy   Windows target only: the user's proxy settings in the Wine prefix for
                   the run, {"server": "HOST:PORT", "bypass": "...", "script": "URL"} (each
                   optional), as the system's settings page stores them; cleared after it.
                   With "script_body", that text is served as /QV13/proxy.pac (placeholders
                   filled)
    clock          a date and time ("2031-01-01 00:00:00 UTC") the updater's clock starts at:
                   it runs under faketime (also through a wrapper: Wine takes its time from
                   the same calls); skipped when faketime is missing
    warm           {"args": [...], "between": function}: a run before the judged one, in the
                   same game folder against a server of the same files, once the files of
                   "before" are older than the digest cache's racy margin (it must end with
                   status 0; its output is not judged); then between(game folder), when
                   given, may change the folder. The judged run starts from what they left.
    unopened       game paths the judged run must not open; checked where strace can trace
                   the run (a POSIX target with strace installed), left out elsewhere
    opened         game paths the judged run must open (likewise)
    keeps_digests  True: the digest cache must be as before the judged run (a run that took
                   every digest from it keeps it byte for byte); otherwise it is not judged
                   unless "after" names it
    most_rate      the highest rate (KB/s) a progress line may show; at least one must show
    lasts          seconds the run must at least take (a wait it must make)
Texts may hold @PLATFORM@, @HOST@ (127.0.0.1:PORT), @PORT@, @PROXY@ (127.0.0.1:PROXY-PORT)
and @HOSTn@ (127.0.0.1 and the n-th port of --host-ports).
The updater runs with QV_E2E_RECORD set to a folder outside the game folder: the stand-in
installer of casekit appends its arguments to installer.log there, and a stand-in xdg-open
first on PATH appends the address it was given to browser.log. On a POSIX target TMPDIR is a
fresh folder of the case's, which must be empty again after the run. Every start of the
stand-in installer must have been from a folder of its own (where.log): not the game folder,
named "qv_upd.*", under TMPDIR with mode 700 on POSIX, gone after the run; with the game
folder as its working folder.
"""
import argparse
import difflib
import fcntl
import importlib.util
import os
import platform
import pty
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import termios
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from casekit import Signature  # noqa: E402
from fixture_server import FixtureServer  # noqa: E402
from nginx import NginxServer  # noqa: E402
import tlskit  # noqa: E402
from squid import SquidProxy  # noqa: E402

BROWSER_STANDIN = """#!/bin/sh
# Stand-in browser hand-off: records the address instead of opening it.
printf '%s\\n' "$*" >> "$QV_E2E_RECORD/browser.log"
"""


class Skip(Exception):
    pass


class Context:
    """What every case shares: the command line and the run's scratch folder."""

    def __init__(self, options):
        self.options = options
        self.host = "127.0.0.1:%d" % options.port
        self.scratch = tempfile.mkdtemp(prefix="qv-e2e-")
        self.bin = os.path.join(self.scratch, "bin")
        os.mkdir(self.bin)
        standin = os.path.join(self.bin, "xdg-open")
        with open(standin, "w") as handle:
            handle.write(BROWSER_STANDIN)
        os.chmod(standin, 0o755)
        self._other_key = None
        self._certificates = {}
        self.proxy = "127.0.0.1:%d" % options.proxy_port if options.proxy_port else "no-proxy"
        self.host_ports = [int(port) for port in options.host_ports.split(",")
                           if port] if options.host_ports else []

    def placeholders(self):
        """(placeholder, its bytes), the numbered hosts first so that @HOST1@ is not taken
        for @HOST@."""
        hosts = [(b"@HOST%d@" % (n + 1), b"127.0.0.1:%d" % port)
                 for n, port in enumerate(self.host_ports)]
        return hosts + [(b"@PLATFORM@", self.options.platform.encode()),
                        (b"@HOST@", self.host.encode()),
                        (b"@PORT@", str(self.options.port).encode()),
                        (b"@PROXY@", self.proxy.encode())]

    def text(self, value):
        """Bytes of an expected text with the placeholders filled in."""
        if isinstance(value, str):
            value = value.encode("utf-8")
        for name, filled in self.placeholders():
            value = value.replace(name, filled)
        return value

    def fold(self, data):
        """With --fold-crlf, captured output with each CR LF folded to LF, once."""
        return data.replace(b"\r\n", b"\n") if self.options.fold_crlf else data

    def pattern(self, value):
        """A compiled bytes regex for a piece: literal text, or a regex with placeholders."""
        if isinstance(value, re.Pattern):
            source = value.pattern
            if isinstance(source, str):
                source = source.encode("utf-8")
            for name, filled in self.placeholders():
                source = source.replace(name, re.escape(filled))
            return source
        return re.escape(self.text(value))

    def key(self, which):
        """Secret key file for a Signature: one of the two trusted test keys, or a foreign one."""
        if which in ("test", "second"):
            name = "minisign.key" if which == "test" else "second.key"
            path = os.path.join(self.options.keys or "", name)
            if not self.options.keys or not os.path.isfile(path):
                raise Skip("no publisher test key %s (--keys)" % name)
            return path
        if self._other_key is None:
            folder = os.path.join(self.scratch, "otherkey")
            os.mkdir(folder)
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(folder, "k.pub"),
                            "-s", os.path.join(folder, "k.key")], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            self._other_key = os.path.join(folder, "k.key")
        return self._other_key


    def certificate(self, which):
        """(certificate, key) files of the server certificate a "tls" case asks for."""
        if not self.options.tls:
            raise Skip("no authority of an https build (--tls)")
        if which not in self._certificates:
            folder = os.path.join(self.scratch, "tls")
            os.makedirs(folder, exist_ok=True)
            trusted = (os.path.join(self.options.tls, "ca.pem"),
                       os.path.join(self.options.tls, "ca.key"))
            issuer, name = {
                "trusted": (trusted, "127.0.0.1"),
                "foreign": (tlskit.authority(os.path.join(folder, "foreign")), "127.0.0.1"),
                "other-host": (trusted, "updates.example.invalid"),
            }[which]
            self._certificates[which] = tlskit.server_certificate(folder, which, issuer, name)
        return self._certificates[which]


# -- preparing a case -------------------------------------------------------------------------

def unmet_requirement(case, ctx):
    if case.get("tty") is not None and ctx.options.target != "posix":
        return "a pseudo-terminal needs a POSIX target"
    for need in case.get("requires", []):
        if need == "posix" and ctx.options.target != "posix":
            return "needs a POSIX target"
        if need == "root" and (os.name != "posix" or os.geteuid() != 0):
            return "needs root"
        if need.startswith("program:") and shutil.which(need.split(":", 1)[1]) is None:
            return "needs %s" % need.split(":", 1)[1]
    if case.get("proxy") is not None and not ctx.options.proxy_port:
        return "a case with a proxy needs --proxy-port"
    if case.get("system_proxy") is not None and ctx.options.target != "windows":
        return "the system's proxy settings are a Windows matter"
    if case.get("clock") and shutil.which("faketime") is None:
        return "a case with its own clock needs faketime"
    if len(case.get("hosts", [])) > len(ctx.options.host_ports.split(",")
                                         if ctx.options.host_ports else []):
        return "needs %d other hosts (--host-ports)" % len(case["hosts"])
    if case.get("tmpfs") and os.geteuid() != 0:
        return "a tmpfs game folder needs root"
    return None


def write_files(folder, files):
    for relative, data in files.items():
        path = os.path.join(folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data.encode("utf-8") if isinstance(data, str) else data)


def release_folder(case, ctx, work):
    """Writes the served files (signing where asked) below work/release/QV13/."""
    root = os.path.join(work, "release")
    folder = os.path.join(root, "QV13")
    os.makedirs(folder)
    plain = {}
    for name, value in case.get("files", {}).items():
        if isinstance(value, Signature):
            # Signed under the name it is served as, which minisign puts in its comment.
            signed_folder = os.path.join(work, "signed")
            os.makedirs(signed_folder, exist_ok=True)
            signed = os.path.join(signed_folder, name[:-len(".minisig")]
                                  if name.endswith(".minisig") else name)
            # A name may lie in a folder (by-hash/...), here and where it is served.
            os.makedirs(os.path.dirname(signed), exist_ok=True)
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(signed, "wb") as handle:
                # The other hosts' addresses, as a manifest names its mirrors.
                handle.write(ctx.text(value.of) if case.get("hosts") else value.of)
            command = ["minisign", "-S", "-s", ctx.key(value.key), "-m", signed,
                       "-x", os.path.join(folder, name)]
            if value.legacy:
                command.insert(2, "-l")
            if value.comment is not None:
                command += ["-t", value.comment]
            subprocess.run(command, check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
        else:
            plain[name] = ctx.text(value) if case.get("hosts") else value
    write_files(folder, plain)
    return root


class DownHost:
    """A host that is down: its port is bound but not listening, so that a connection is
    refused, and no other program's connection can take the port as its own meanwhile."""

    def __init__(self, port):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", port))

    def stop(self):
        self._socket.close()

    def paths(self):
        return []


def start_server(case, ctx, release, port=None):
    """The case's server on the updater's port, or the server described by case (one of its
    "hosts") on port."""
    kind = case.get("server", "fixture")
    if kind is None:
        return DownHost(port) if port else None
    port = port or ctx.options.port
    if kind == "nginx":
        if case.get("routes"):
            raise ValueError("routes need the fixture server")
        tls = ctx.certificate(case["tls"]) if case.get("tls") else None
        return NginxServer(port, release, tls=tls).start()
    server = FixtureServer(port).start()
    server.serve_folder(release)
    for name, behaviour in case.get("routes", {}).items():
        path = name if name.startswith("/") else "/QV13/" + name
        behaviour = dict(behaviour)
        for key in ("body", "redirect"):
            if isinstance(behaviour.get(key), (str, bytes)):
                behaviour[key] = ctx.text(behaviour[key])
                if key == "redirect":
                    behaviour[key] = behaviour[key].decode()
        server.route(path, **behaviour)
    return server


def mount_tmpfs(folder, size):
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise Skip("cannot mount a tmpfs: %s" % result.stderr.strip())


LOG = "qv_upd.log"
# Seconds a file must be old before a run keeps a digest of it that the next run trusts: the
# updater's racy margin (2 s) and some room.
RACY_WAIT = 2.5
DIGESTS = ".qv_upd_digests"  # the digests a run keeps for the next


def snapshot(folder):
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            with open(path, "rb") as handle:
                files[relative] = handle.read()
    return files


# -- running and judging ----------------------------------------------------------------------

def inheritance(case, ctx):
    """Popen arguments that hand the updater the signal state and descriptor of "inherit"."""
    inherit = case.get("inherit")
    if not inherit:
        return {}, None
    if ctx.options.target != "posix":
        raise Skip("inherited signals and descriptors are a POSIX matter")
    blocked = [getattr(signal, name) for name in inherit.get("blocked", [])]
    ignored = [getattr(signal, name) for name in inherit.get("ignored", [])]

    def prepare():
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        for signo in ignored:
            signal.signal(signo, signal.SIG_IGN)
    extra = {"preexec_fn": prepare}
    descriptor = None
    if inherit.get("descriptor"):
        descriptor = os.open(os.devnull, os.O_RDONLY)
        extra["pass_fds"] = (descriptor,)
    return extra, descriptor


PROXY_VARIABLES = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY"]
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


def connection_settings(server="", bypass="", script=""):
    """The user's proxy settings as Windows keeps them (the value DefaultConnectionSettings):
    a version, a counter, flags (1 direct, 2 a proxy, 4 a configuration script), then the
    proxy, the bypass list and the script's address, each as a length and its bytes."""
    flags = 1 | (2 if server else 0) | (4 if script else 0)
    blob = struct.pack("<III", 0x46, 1, flags)
    for text in (server, bypass, script):
        blob += struct.pack("<I", len(text)) + text.encode()
    return blob + bytes(32)


def set_system_proxy(ctx, settings):
    """Writes the user's proxy settings into the Wine prefix (settings None: clears them):
    both the values Internet Explorer's page writes (ProxyEnable, ProxyServer, ProxyOverride,
    AutoConfigURL) and the connection settings the system's proxy service reads."""
    wine = shlex.split(ctx.options.wrapper or "")
    settings = {key: ctx.text(value).decode() for key, value in (settings or {}).items()}

    def reg(*arguments):
        subprocess.run(wine + ["reg"] + list(arguments) + ["/f"], check=False,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    reg("add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d",
        "1" if settings.get("server") else "0")
    for name, key in (("ProxyServer", "server"), ("ProxyOverride", "bypass"),
                      ("AutoConfigURL", "script")):
        if settings.get(key):
            reg("add", INTERNET_SETTINGS, "/v", name, "/t", "REG_SZ", "/d", settings[key])
        else:
            reg("delete", INTERNET_SETTINGS, "/v", name)
    blob = connection_settings(**settings).hex()
    reg("add", INTERNET_SETTINGS + r"\Connections", "/v", "DefaultConnectionSettings", "/t",
        "REG_BINARY", "/d", blob)



def windows_path(path):
    """A path of this side as Wine shows it: the root is drive Z:."""
    return "Z:" + path.replace("/", "\\")


def make_temp(case, ctx, work):
    """The case's temporary folder: "temp" made (see the module's text), or "tmp"."""
    wanted = case.get("temp", "tmp")
    if isinstance(wanted, int):
        base = os.path.join(work, "temp")
        shown = len(windows_path(base)) if ctx.options.target == "windows" else len(base)
        parts, left = [], wanted - shown
        while left > 0:
            # "/" and a name at a time, no name past 200 characters, never leaving just 1.
            piece = min(left - 1, 200)
            if left - 1 - piece == 1:
                piece -= 1
            assert piece > 0, "no temporary folder of %d characters here" % wanted
            parts.append("t" * piece)
            left -= 1 + piece
        path = os.path.join(base, *parts)
    else:
        path = os.path.join(work, wanted)
    os.makedirs(path)
    return path


def wine_user_temp(ctx, values=None):
    """Under Wine: sets the user's TEMP and TMP, which Wine takes from the registry for every
    program it starts (never from the environment), to values {name: (type, data)}; returns
    what they were. None: only reads them."""
    reg = shlex.split(ctx.options.wrapper or "") + ["reg"]
    key = "HKCU\\Environment"
    old = {}
    listing = subprocess.run(reg + ["query", key], capture_output=True, check=True)
    for line in listing.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] in ("TEMP", "TMP"):
            old[fields[0]] = (fields[1], fields[2])
    for name, (kind, data) in (values or {}).items():
        subprocess.run(reg + ["add", key, "/v", name, "/t", kind, "/d", data, "/f"],
                       capture_output=True, check=True)
    return old


def run_updater(case, ctx, game, record, tmp, trace=None):
    options = ctx.options
    command = shlex.split(options.wrapper or "") + [options.exe] + list(case.get("args", []))
    if trace is not None:
        command = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=open,openat,openat2"] + command
    if case.get("clock"):
        command = ["faketime", case["clock"]] + command
    env = dict(os.environ)
    if not case.get("no_browser"):
        env["PATH"] = ctx.bin + os.pathsep + env.get("PATH", "")
    env["QV_E2E_RECORD"] = record
    if trace is not None:
        # A sanitized build's leak check cannot run under ptrace, and would fail the run.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    if ctx.options.target == "posix":
        env["TMPDIR"] = tmp  # Wine keeps its own files there: only a POSIX target gets it
    if case.get("clock"):
        # A sanitized build wants its runtime first among the libraries; faketime's comes
        # first instead, which is harmless here.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    for item in options.env:
        name, _, value = item.partition("=")
        env[name] = value
    for name in PROXY_VARIABLES:
        env.pop(name, None)
    for name, value in case.get("env", {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = ctx.text(value).decode()
    if case.get("tty") is not None:
        return run_on_terminal(case, ctx, command, game, env)
    keys = case.get("stdin")
    held = None  # the writing end of an input that stays open, kept until the run ends
    if keys == "open":
        stdin, held = os.pipe()
        keys = None
    else:
        stdin = subprocess.DEVNULL if keys is None else subprocess.PIPE
    extra, descriptor = inheritance(case, ctx)
    try:
        process = subprocess.Popen(
            command, cwd=game, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=stdin, start_new_session=True, **extra)
    finally:
        if descriptor is not None:
            os.close(descriptor)
        if held is not None:
            os.close(stdin)
    limit = case.get("timeout", 20) * options.time_scale
    try:
        out, err = process.communicate(None if keys is None else ctx.text(keys), timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return None, out, err
    finally:
        if held is not None:
            os.close(held)
    return process.returncode, ctx.fold(out), err


def run_on_terminal(case, ctx, command, game, env):
    """Runs the updater with a pseudo-terminal as its standard input and output, as a player
    at a terminal runs it: case["tty"]["early"] is typed before the run starts (keys a player
    pressed too soon), then each of case["tty"]["answers"] once a prompt ("? y/n") is shown.
    The output is read as the terminal shows it, its "\r\n" line ends folded to "\n"."""
    tty = case["tty"]
    master, slave = pty.openpty()
    if tty.get("columns"):
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, tty["columns"], 0, 0))
    os.write(master, tty.get("early", b""))
    process = subprocess.Popen(command, cwd=game, env=env, stdin=slave, stdout=slave,
                               stderr=subprocess.PIPE, start_new_session=True)
    os.close(slave)
    answers = list(tty.get("answers", []))
    out = b""
    deadline = time.monotonic() + case.get("timeout", 20) * ctx.options.time_scale
    prompts = 0
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if not data:
                break
            out += data
            while out.count(b"? y/n") > prompts:
                prompts += 1
                if answers:
                    time.sleep(0.2)  # the updater is waiting for the key by now
                    os.write(master, answers.pop(0))
        elif process.poll() is not None:
            break
    try:
        process.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        os.close(master)
        return None, out, process.stderr.read()
    os.close(master)
    return process.returncode, ctx.fold(out.replace(b"\r\n", b"\n")), process.stderr.read()


def show(data, limit=4000):
    text = data.decode("utf-8", "backslashreplace")
    text = text if len(text) <= limit else text[:limit] + "...(%d more)" % (len(text) - limit)
    return "\n".join("      | " + repr(line)[1:-1] for line in text.split("\n"))


def check_output(what, expected, actual, ctx, errors):
    pieces = expected if isinstance(expected, list) else [expected]
    if not any(isinstance(piece, re.Pattern) for piece in pieces):
        wanted = b"".join(ctx.text(piece) for piece in pieces)
        if wanted != actual:
            diff = difflib.unified_diff(
                [repr(l)[2:-1] for l in wanted.splitlines(True)],
                [repr(l)[2:-1] for l in actual.splitlines(True)], "expected", "actual",
                lineterm="", n=2)
            errors.append("%s differs:\n%s" % (what, "\n".join("      " + l for l in diff)))
        return
    sources = [ctx.pattern(piece) for piece in pieces]
    if re.fullmatch(b"".join(sources), actual, re.DOTALL):
        return
    # Name the first piece that no longer matches, and show the output from there.
    position = 0
    for index in range(len(sources)):
        match = re.match(b"".join(sources[:index + 1]), actual, re.DOTALL)
        if match is None:
            errors.append("%s: piece %d not found: %r\n    output from offset %d:\n%s" % (
                what, index, sources[index], position, show(actual[position:], 800)))
            return
        position = match.end()
    errors.append("%s: unexpected text after the last piece:\n%s" % (what, show(actual[position:])))


def check_fragments(fragments, actual, ctx, errors):
    position = 0
    for piece in fragments:
        match = re.compile(ctx.pattern(piece), re.DOTALL).search(actual, position)
        if match is None:
            errors.append("output lacks %r after offset %d" % (ctx.pattern(piece), position))
            return
        position = match.end()


def check_files(case, before, after, errors):
    # Every run appends to its log and keeps the digests it took; a case that judges either
    # says so in "after".
    for own in (LOG, DIGESTS):
        if own not in case.get("after", {}) and not (own == DIGESTS and case.get("keeps_digests")):
            before = {k: v for k, v in before.items() if k != own}
            after = {k: v for k, v in after.items() if k != own}
    expected = dict(before)
    for relative, data in case.get("after", {}).items():
        if data is None:
            expected.pop(relative, None)
        else:
            expected[relative] = data.encode("utf-8") if isinstance(data, str) else data
    for relative in sorted(set(expected) | set(after)):
        if relative not in after:
            errors.append("file %s is missing" % relative)
        elif relative not in expected:
            kind = "temporary file" if relative.endswith(".qvtmp") else "file"
            errors.append("unexpected %s %s (%d bytes)" % (kind, relative, len(after[relative])))
        elif isinstance(expected[relative], re.Pattern):
            if not expected[relative].fullmatch(after[relative]):
                errors.append("file %s holds %r, expected to match %r" % (
                    relative, after[relative][:80], expected[relative].pattern))
        elif after[relative] != expected[relative]:
            errors.append("file %s differs: %d bytes, expected %d; starts %r" % (
                relative, len(after[relative]), len(expected[relative]), after[relative][:40]))


def read_record(record, name):
    try:
        with open(os.path.join(record, name), "rb") as handle:
            return handle.read().decode("utf-8", "backslashreplace").splitlines()
    except OSError:
        return []


def parse_installer_runs(lines):
    return [re.findall(r" \[(.*?)\]", line) for line in lines if line.startswith("run")]


def check_records(case, ctx, record, errors):
    if "browser" in case:
        wanted = [ctx.text(address).decode() for address in case["browser"]]
        # the hand-off is not waited for by the updater
        deadline = time.monotonic() + 3 * ctx.options.time_scale
        while len(read_record(record, "browser.log")) < len(wanted) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.05 if wanted else 0.3)
        got = read_record(record, "browser.log")
        if got != wanted:
            errors.append("browser got %r, expected %r" % (got, wanted))
    if "installer_runs" in case:
        got = parse_installer_runs(read_record(record, "installer.log"))
        if got != case["installer_runs"]:
            errors.append("installer runs %r, expected %r" % (got, case["installer_runs"]))
    for name, wanted in case.get("records", {}).items():
        got = read_record(record, name)
        if got != wanted:
            errors.append("%s holds %r, expected %r" % (name, got, wanted))


def local_path(path, ctx):
    """A path the updater's side wrote, as a path of this side: under Wine, drive Z: is the
    root and C: the prefix's drive_c. None when it cannot be told."""
    if ctx.options.target != "windows":
        return path
    match = re.match(r"([A-Za-z]):[\\/](.*)", path)
    if match is None:
        return None
    drive, rest = match.group(1).upper(), match.group(2).replace("\\", "/")
    if drive == "Z":
        return "/" + rest
    prefix = os.environ.get("WINEPREFIX")
    if drive == "C" and prefix:
        return os.path.join(prefix, "drive_c", rest)
    return None


def check_installer_folders(case, ctx, game, record, tmp, errors):
    """Each start in where.log was from a private folder, with the game as working folder."""
    lines = read_record(record, "where.log")
    starts = []
    for line in lines:
        key, _, value = line.partition("=")
        if key == "cwd":
            starts.append({})
        if starts:
            starts[-1][key] = value
    runs = len(parse_installer_runs(read_record(record, "installer.log")))
    if len(starts) != runs:
        errors.append("the installer ran %d times but said where %d times" % (runs, len(starts)))
    for start in starts:
        cwd = local_path(start.get("cwd", ""), ctx)
        if cwd is None or os.path.realpath(cwd) != os.path.realpath(game):
            errors.append("the installer ran in %r, not in the game folder" % start.get("cwd"))
        folder = start.get("folder", "")
        name = re.split(r"[\\/]", folder)[-1]
        local = local_path(folder, ctx)
        if not name.startswith("qv_upd.") or (
                local is not None and os.path.realpath(local) == os.path.realpath(game)):
            errors.append("the installer ran from %r, no private folder" % folder)
        if ctx.options.target == "posix" or "temp" in case:
            home = tmp
            if ctx.options.target == "windows" and len(windows_path(tmp)) + 1 + 96 >= 260:
                # Too long for a program to start from: the Windows folder's Temp instead.
                home = local_path("C:\\windows\\temp", ctx)
            if local is None or os.path.dirname(os.path.realpath(local)) != os.path.realpath(home):
                errors.append("the installer's folder %r is not under TMPDIR" % folder)
            if ctx.options.target == "posix" and start.get("mode") != "700":
                errors.append("the installer's folder had mode %r" % start.get("mode"))
        if local is not None and os.path.exists(local):
            errors.append("the installer's folder %r is still there" % folder)


def check_requests(case, paths, errors):
    def full(path):
        return path if path.startswith("/") else "/QV13/" + path
    if "requested" in case:
        wanted = [full(path) for path in case["requested"]]
        # The updaters under test trust a publisher key, so every run that gets past its
        # options asks for the release manifest first; a case that lists it says where.
        manifest = full("release.manifest")
        if manifest not in wanted and case.get("asks_manifest", True):
            wanted.insert(0, manifest)
        if paths != wanted:
            errors.append("requests differ:\n      expected %r\n      actual   %r" % (wanted, paths))
    for path in case.get("not_requested", []):
        if full(path) in paths:
            errors.append("%s was requested" % full(path))


def check_headers(case, requests, errors):
    for name, wanted in case.get("headers_seen", {}).items():
        path = name if name.startswith("/") else "/QV13/" + name
        seen = [r for r in requests if r.path == path]
        got = [{header: request.headers.get(header) for header in expected}
               for request, expected in zip(seen, wanted)]

        def same(value, want):
            if isinstance(want, re.Pattern):
                return value is not None and want.fullmatch(value) is not None
            return value == want
        if len(seen) != len(wanted) or any(
                not same(g[h], w[h]) for g, w in zip(got, wanted) for h in w):
            errors.append("headers of %s: expected %r, got %r" % (path, wanted, got))


def opened_paths(trace, game):
    """The game paths (relative, "/" separated) that a traced run opened with success."""
    paths = set()
    with open(trace, errors="replace") as handle:
        for line in handle:
            match = re.search(r'open(?:at2?)?\((?:[^,"]+, )?"([^"]*)".*\) = (-?\d+)', line)
            if match is None or int(match.group(2)) < 0:
                continue
            path = os.path.normpath(os.path.join(game, match.group(1)))
            paths.add(os.path.relpath(path, game).replace(os.sep, "/"))
    return paths


def check_opened(case, paths, errors):
    for path in case.get("unopened", []):
        if path in paths:
            errors.append("%s was opened" % path)
    for path in case.get("opened", []):
        if path not in paths:
            errors.append("%s was not opened" % path)


def check_rates(case, out, errors):
    if "most_rate" not in case:
        return
    rates = [float(rate) for rate in re.findall(rb"Rate: +(\d+\.\d\d)KB/s", out)]
    if not rates:
        errors.append("no progress line shows a rate")
    elif max(rates) > case["most_rate"]:
        errors.append("a progress line shows %.2fKB/s, over %g: %r" % (
            max(rates), case["most_rate"], rates))


def warm_up(case, ctx, work, game, record, tmp, release):
    """The run before the judged one ("warm"), against a server of its own."""
    time.sleep(RACY_WAIT)
    server = start_server(case, ctx, release)
    try:
        status, out, err = run_updater({**case, "args": case["warm"]["args"], "stdin": None},
                                       ctx, game, record, tmp)
    finally:
        if server is not None:
            server.stop()
    if status != 0:
        raise RuntimeError("the warm run ended with %r:\n%s%s" % (status, show(out), show(err)))
    if case["warm"].get("between"):
        case["warm"]["between"](game)


def run_case(case, ctx):
    """Runs one case; returns a list of failure reasons (empty when it passed)."""
    reason = unmet_requirement(case, ctx)
    if reason:
        raise Skip(reason)
    work = tempfile.mkdtemp(prefix="case-", dir=ctx.scratch)
    game = os.path.join(work, case.get("game_folder", "game"))
    record = os.path.join(work, "record")
    os.mkdir(game)
    os.mkdir(record)
    tmp = make_temp(case, ctx, work)
    mounted = False
    server = None
    others = []  # the servers of "hosts", in order
    proxy = None
    user_temp = None  # under Wine, the user's TEMP and TMP to put back after the run
    errors = []
    try:
        if case.get("tmpfs"):
            mount_tmpfs(game, case["tmpfs"])
            mounted = True
        release = release_folder(case, ctx, work)
        game_files = {}
        for path, data in case.get("before", {}).items():
            if callable(data):
                data = data(os.path.join(release, "QV13"))
            game_files[path] = ctx.text(data) if isinstance(data, str) else data
        write_files(game, game_files)
        if case.get("warm"):
            warm_up(case, ctx, work, game, record, tmp, release)
        before = snapshot(game)
        server = start_server(case, ctx, release)
        for host, port in zip(case.get("hosts", []), ctx.host_ports):
            others.append(start_server(host, ctx, release, port))
        if case.get("proxy") not in (None, "down"):
            proxy = SquidProxy(ctx.options.proxy_port, login=case["proxy"].get("login"),
                               login_for=case["proxy"].get("login_for")).start()
        if case.get("system_proxy") is not None:
            settings = dict(case["system_proxy"])
            body = settings.pop("script_body", None)
            if body is not None:
                write_files(os.path.join(release, "QV13"), {"proxy.pac": ctx.text(body)})
            set_system_proxy(ctx, settings)
        if "temp" in case and ctx.options.target == "windows":
            shown = windows_path(tmp)
            user_temp = wine_user_temp(ctx, {"TEMP": ("REG_SZ", shown), "TMP": ("REG_SZ", shown)})
        trace = None
        traceable = ctx.options.target == "posix" and shutil.which("strace") is not None
        if traceable and ("unopened" in case or "opened" in case):
            trace = os.path.join(work, "strace.log")
        try:
            started = time.monotonic()
            status, out, err = run_updater(case, ctx, game, record, tmp, trace)
            took = time.monotonic() - started
            if took < case.get("lasts", 0):
                errors.append("the run took %.1fs, less than %ss" % (took, case["lasts"]))
        finally:
            if case.get("system_proxy") is not None:
                set_system_proxy(ctx, None)
        if proxy is not None:
            proxy.stop()
            wanted = case.get("proxied", [])
            if isinstance(wanted, re.Pattern):
                log = "".join(line + "\n" for line in proxy.requests()).encode()
                matched = re.fullmatch(ctx.pattern(wanted), log) is not None
            else:
                wanted = [ctx.text(line).decode() for line in wanted]
                matched = proxy.requests() == wanted
            if not matched:
                errors.append("the proxy handled:\n      %r\n    expected\n      %r" % (
                    proxy.requests(), wanted))
        if trace is not None:
            check_opened(case, opened_paths(trace, game), errors)
        check_rates(case, out, errors)
        check_records(case, ctx, record, errors)
        check_installer_folders(case, ctx, game, record, tmp, errors)
        if os.listdir(tmp):
            errors.append("left in the temporary folder: %r" % sorted(os.listdir(tmp)))
        if server is not None:
            server.stop()
            check_requests(case, server.paths(), errors)
            check_headers(case, getattr(server, "requests", []), errors)
        elif "requested" in case and case["requested"]:
            errors.append("no server ran, yet requests were expected")
        for number, (host, other) in enumerate(zip(case.get("hosts", []), others), start=1):
            other.stop()
            wrong = []
            check_requests(dict(host, asks_manifest=False), other.paths(), wrong)
            check_headers(host, getattr(other, "requests", []), wrong)
            errors += ["host %d: %s" % (number, error) for error in wrong]
        if status is None:
            errors.append("no end within %gs; killed" % (case.get("timeout", 20) * ctx.options.time_scale))
        elif status != case.get("exit", 0):
            errors.append("exit status %s, expected %s" % (status, case.get("exit", 0)))
        if "stdout" in case:
            check_output("output", case["stdout"], out, ctx, errors)
        if "fragments" in case:
            check_fragments(case["fragments"], out, ctx, errors)
        for text in case.get("absent", []):
            if isinstance(text, re.Pattern):
                found = text.search(out)
                if found:
                    errors.append("output holds %r" % found.group(0))
            elif ctx.text(text) in out:
                errors.append("output holds %r" % ctx.text(text))
        if "stderr" in case:
            check_output("error output", case["stderr"], err, ctx, errors)
        check_files(case, before, snapshot(game), errors)
        if errors and "stdout" not in case:
            errors.append("output was:\n" + show(out))
        if errors and err:
            errors.append("error output was:\n" + show(err, 1500))
    finally:
        if user_temp:
            wine_user_temp(ctx, user_temp)
        if server is not None:
            server.stop()
        for other in others:
            other.stop()
        if proxy is not None:
            proxy.stop()
        if mounted:
            subprocess.run(["umount", "-l", game], check=False)
        if not (errors and ctx.options.keep):
            shutil.rmtree(work, ignore_errors=True)
    return errors


def load_cases(path):
    location = importlib.util.spec_from_file_location(
        "cases_" + re.sub(r"\W", "_", os.path.basename(path)), path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module.CASES


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--keys")
    parser.add_argument("--tls")
    parser.add_argument("--wrapper")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--fold-crlf", action="store_true")
    parser.add_argument("--platform", default=platform.system() or "Linux")
    parser.add_argument("--target", choices=("posix", "windows"), default="posix")
    parser.add_argument("--only")
    parser.add_argument("--time-scale", type=float, default=1.0)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--proxy-port", type=int)
    parser.add_argument("--host-ports")
    parser.add_argument("casefiles", nargs="+")
    options = parser.parse_args(argv)
    options.exe = os.path.abspath(options.exe)
    options.tls = options.tls and os.path.abspath(options.tls)
    return options


def main(argv):
    options = parse_options(argv)
    # A run stopped from outside (a ctest time-out) still stops its servers and unmounts.
    signal.signal(signal.SIGTERM, lambda signo, frame: sys.exit(128 + signo))
    ctx = Context(options)
    passed = failed = skipped = 0
    try:
        for path in options.casefiles:
            for case in load_cases(path):
                if options.only and options.only not in case["name"]:
                    continue
                started = time.monotonic()
                try:
                    errors = run_case(case, ctx)
                except Skip as why:
                    skipped += 1
                    print("skip %s (%s)" % (case["name"], why), flush=True)
                    continue
                except Exception as problem:  # a broken case or server counts as a failure
                    errors = ["the harness failed: %r" % problem]
                seconds = time.monotonic() - started
                if errors:
                    failed += 1
                    print("FAIL %s (%.1fs)" % (case["name"], seconds))
                    for error in errors:
                        print("    " + error)
                else:
                    passed += 1
                    print("ok   %s (%.1fs)" % (case["name"], seconds))
                sys.stdout.flush()
    finally:
        if options.keep:
            print("scratch folder kept: %s" % ctx.scratch)
        else:
            shutil.rmtree(ctx.scratch, ignore_errors=True)
    if skipped:
        print("%d skipped" % skipped)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
