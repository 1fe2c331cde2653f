#!/usr/bin/env python3
# bench.py: builds the benchmark build and measures the updater's speed against the tools
# it must keep up with (OpenSSL's MD5, md5sum, curl, unzip -p), and what an interrupted
# download costs.
"""Runs the updater's speed comparisons and prints their ratios with spread.

Every comparison times both sides in the same run, alternating which goes first, and
reports the ratio of the medians together with the lowest and highest ratio of the paired
runs. The interrupted downloads (a reset, a kill, a package changed between runs) report
the bytes the server sent against the file's size, once each. Files live in one temporary
folder (on tmpfs when it has room) that is removed at the end; the loopback servers are
stopped on every way out.
"""

import argparse
import fcntl
import email.utils
import hashlib
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import tlskit  # noqa: E402  (the test authority and server certificates)
MIB = 1024 * 1024
LARGE_FILE = 512 * MIB


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------
# Building, timing and statistics


def publisher_key(build_dir):
    """The secret half of the key that signs the benchmarks' release manifests (made once
    in BUILD/benchkey by scripts/make-test-key.sh) and the public line the build trusts."""
    folder = os.path.join(build_dir, "benchkey")
    public = subprocess.run(["bash", os.path.join(ROOT, "scripts", "make-test-key.sh"),
                             folder], check=True, capture_output=True, text=True).stdout.strip()
    return os.path.join(folder, "minisign.key"), public


def build(build_dir, port):
    """Configures and builds the Release benchmark build pointed at the loopback port,
    trusting the benchmarks' publisher key, so that a release manifest signed with it is
    taken (a server without one is updated from as before)."""
    _, public = publisher_key(build_dir)
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
         "-DQV_BUILD_BENCH=ON", "-DQV_BUILD_TESTS=OFF",
         "-DQV_UPDATE_HOST=127.0.0.1:%d" % port, "-DQV_PUBLISHER_KEY=%s" % public],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2"], check=True,
                   stdout=subprocess.DEVNULL)


def build_https(build_dir, port):
    """The https updater in BUILD/https, trusting only a throw-away authority in BUILD/tls
    (made once, with tests/e2e/tlskit.py)."""
    authority = tlskit.authority(os.path.join(build_dir, "tls"))
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", os.path.join(build_dir, "https"),
         "-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=OFF",
         "-DQV_UPDATE_HOST=127.0.0.1:%d" % port, "-DQV_UPDATE_SCHEME=https",
         "-DQV_CA_FILE=%s" % authority[0]], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(build_dir, "https"), "-j2",
                    "--target", "qv_upd"], check=True, stdout=subprocess.DEVNULL)


class Run:
    """One finished child process: wall and CPU seconds, peak memory, exit status."""

    def __init__(self, wall, user, system, max_rss_kib, status):
        self.wall = wall
        self.cpu = user + system
        self.max_rss_kib = max_rss_kib
        self.status = status


RUNNER = None       # bench_run of the benchmark build, set by main()
RESULT_PATH = None  # where bench_run leaves its figures, inside the work folder


def timed(argv, cwd=None, stdout=None, expect=0):
    """Runs argv to its end, standard input closed and standard output to the file stdout
    (None: discarded), under bench_run: the child then starts from a small process, so its
    wall time, CPU time and peak RSS are the program's own and none of this script's. Any
    exit status but `expect` is an error."""
    result_path = RESULT_PATH
    completed = subprocess.run([RUNNER, result_path, stdout or "-"] + argv, cwd=cwd,
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        raise RuntimeError("bench_run failed: %s" % completed.stderr.decode(errors="replace"))
    with open(result_path) as file:
        wall, user, system, max_rss_kib, status = file.read().split()
    os.unlink(result_path)
    if int(status) != expect:
        raise RuntimeError("%s exited with %s: %s" % (
            argv[0], status, completed.stderr.decode(errors="replace")))
    return Run(float(wall), float(user), float(system), int(max_rss_kib), int(status))


def alternate(runs, first, second, before=None):
    """Runs first() and second() `runs` times each, swapping which goes first every round;
    before(), when given, resets the files outside the timed part."""
    a, b = [], []
    for i in range(runs):
        order = [(first, a), (second, b)] if i % 2 == 0 else [(second, b), (first, a)]
        for action, results in order:
            if before is not None:
                before()
            results.append(action())
    return a, b


class Ratio:
    """A ratio of medians and the range of the paired ratios it summarises."""

    def __init__(self, pairs):
        self.pairs = pairs

    @staticmethod
    def of(ours, theirs):
        """ours[i] / theirs[i] for paired measurements where larger is better for us."""
        return Ratio([o / t for o, t in zip(ours, theirs)])

    def median(self):
        return statistics.median(self.pairs)

    def text(self):
        return "%.3f (paired %.3f..%.3f)" % (self.median(), min(self.pairs), max(self.pairs))


def spread(values, unit, scale=1.0):
    values = [v * scale for v in values]
    return "median %.1f %s (%.1f..%.1f)" % (statistics.median(values), unit, min(values),
                                          max(values))


def md5_of_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(4 * MIB), b""):
            digest.update(piece)
    return digest.hexdigest()


def random_chunks(size):
    """size incompressible bytes, 4 MiB at a time."""
    for start in range(0, size, 4 * MIB):
        yield os.urandom(min(4 * MIB, size - start))


def text_chunks(size):
    """Text-like bytes: lines of words and numbers that deflate about as well as map
    scripts do (to about a quarter). One 4 MiB chunk repeats; deflate's 32 KiB window never
    sees the repetition."""
    generator = random.Random(3)
    words = ["map", "entity", "trigger", "origin", "angle", "model", "light", "target",
             "spawnflags", "classname", "worldspawn", "func_door", "info_player_start",
             "speed", "wait", "sound", "message", "health", "damage", "lip", "team"]
    lines = []
    length = 0
    while length < 4 * MIB:
        line = "%s %d %d %d // %s %s\n" % (
            generator.choice(words), generator.randint(-4096, 4096),
            generator.randint(-4096, 4096), generator.randint(0, 360),
            generator.choice(words), generator.choice(words))
        lines.append(line)
        length += len(line)
    chunk = "".join(lines).encode()[:4 * MIB]
    for _ in range(size // len(chunk)):
        yield chunk


def write_file(path, chunks):
    with open(path, "wb") as file:
        for chunk in chunks:
            file.write(chunk)


def write_zip(path, entry_name, chunks, deflate):
    """Writes a zip archive of one entry and returns the entry's MD5 and SHA-256 (hex). A
    deflated entry is
    compressed one distinct chunk at a time, each ended by a full flush: such a stream is
    ordinary deflate to any reader, and a repeated chunk repeats its compressed bytes, so a
    512 MiB archive takes seconds to make instead of a minute."""
    crc = 0
    size = 0
    digest = hashlib.md5()
    sha256 = hashlib.sha256()
    packed = {}
    name = entry_name.encode()
    with open(path, "wb") as file:
        file.write(b"\0" * (30 + len(name)))  # local header, filled in at the end
        written = 0
        for chunk in chunks:
            crc = zlib.crc32(chunk, crc)
            size += len(chunk)
            digest.update(chunk)
            sha256.update(chunk)
            if deflate:
                key = hashlib.md5(chunk).digest()
                if key not in packed:
                    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
                    packed[key] = compressor.compress(chunk) + compressor.flush(zlib.Z_FULL_FLUSH)
                data = packed[key]
            else:
                data = chunk
            file.write(data)
            written += len(data)
        if deflate:
            last = zlib.compressobj(6, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
            file.write(last)
            written += len(last)
        method = 8 if deflate else 0
        # version 2.0, no flags, 1980-01-01 00:00
        common = struct.pack("<HHHHHIII", 20, 0, method, 0, 0x21, crc, written, size)
        local = struct.pack("<I", 0x04034B50) + common + struct.pack("<HH", len(name), 0)
        central = (struct.pack("<IH", 0x02014B50, 20) + common +
                   struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0, 0) + name)
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                          30 + len(name) + written, 0)
        file.write(central + end)
        file.seek(0)
        file.write(local + name)
    return digest.hexdigest(), sha256.hexdigest()


def read_through(path):
    """Reads a file once so that the timed runs find it in the page cache."""
    with open(path, "rb") as file:
        while file.read(4 * MIB):
            pass


# ---------------------------------------------------------------------------------------
# The four comparisons


def bench_md5(args, work):
    """Our MD5Update against OpenSSL's EVP_md5 over a 256 MiB buffer, in one process with
    interleaved repetitions. Rates are per CPU second: on a shared machine the wall clock
    also counts the time other programs held the core."""
    out = os.path.join(work, "md5.json")
    subprocess.run(
        [os.path.join(args.build, "bench", "bench_md5"),
         "--benchmark_repetitions=%d" % args.runs,
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_out=%s" % out, "--benchmark_out_format=json"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as file:
        report = json.load(file)
    rates = {"ours": {}, "openssl": {}}
    walls = {"ours": {}, "openssl": {}}
    for entry in report["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        side = "ours" if entry["name"].startswith("BM_OurMD5") else "openssl"
        rates[side][entry["repetition_index"]] = entry["bytes_per_second"]
        walls[side][entry["repetition_index"]] = entry["real_time"]
    indexes = sorted(rates["ours"])
    ours = [rates["ours"][i] for i in indexes]
    theirs = [rates["openssl"][i] for i in indexes]
    ratio = Ratio.of(ours, theirs)
    by_wall = Ratio([walls["openssl"][i] / walls["ours"][i] for i in indexes])
    log("md5: ours %s, OpenSSL %s (per CPU second); by wall time ours/OpenSSL %s" % (
        spread(ours, "MB/s", 1e-6), spread(theirs, "MB/s", 1e-6), by_wall.text()))
    return [("MD5Update / EVP_md5 (256 MiB buffer)", ratio, 0.95)]


def bench_digest(args, work):
    """UPD_DigestLocalFile against md5sum on one 512 MiB file in the page cache."""
    path = os.path.join(work, "digest.bin")
    write_file(path, random_chunks(LARGE_FILE))
    read_through(path)
    ours_cmd = [os.path.join(args.build, "bench", "bench_digest"), path]
    theirs_cmd = ["md5sum", path]
    ours_out = subprocess.run(ours_cmd, check=True, capture_output=True, cwd=work).stdout
    theirs_out = subprocess.run(theirs_cmd, check=True, capture_output=True).stdout
    if ours_out.split()[0] != theirs_out.split()[0]:
        raise RuntimeError("bench_digest and md5sum disagree on %s" % path)

    ours, theirs = alternate(args.runs, lambda: timed(ours_cmd, cwd=work),
                             lambda: timed(theirs_cmd))
    os.unlink(path)
    ours_rate = [LARGE_FILE / r.wall for r in ours]
    theirs_rate = [LARGE_FILE / r.wall for r in theirs]
    log("digest: ours %s, md5sum %s; by CPU time ours/md5sum %s" % (
        spread(ours_rate, "MB/s", 1e-6), spread(theirs_rate, "MB/s", 1e-6),
        Ratio([t.cpu / o.cpu for o, t in zip(ours, theirs)]).text()))
    return [("UPD_DigestLocalFile / md5sum (512 MiB file)", Ratio.of(ours_rate, theirs_rate),
             0.9)]


NGINX_CONF = """user root;
worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
    access_log off;
    {http_extra}
    sendfile on;
    default_type application/octet-stream;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port}{ssl}{listen_extra};
        {certificates}
        root {root};
        {server_extra}
    }}
}}
"""


def stop_with_parent():
    """In the child before exec: Linux sends it SIGTERM when this script dies, even by
    SIGKILL, so no nginx outlives the run."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Nginx:
    """nginx on the loopback port with its own configuration; stopped by stop() or by the
    script's exit handlers, whichever comes first."""

    def __init__(self, prefix, root, port, tls=None, http_extra="", server_extra="",
                 connections=64, listen_extra=""):
        """tls: (certificate, key) files: https instead of http. http_extra, server_extra:
        directives added to the http and server blocks. connections: the most it holds open.
        listen_extra: parameters of its listen directive."""
        os.makedirs(prefix, exist_ok=True)
        conf = NGINX_CONF.format(
            prefix=prefix, root=root, port=port, ssl=" ssl" if tls else "",
            connections=connections, listen_extra=listen_extra,
            http_extra=http_extra, server_extra=server_extra,
            certificates="ssl_protocols TLSv1.2 TLSv1.3; ssl_certificate %s; "
                         "ssl_certificate_key %s;" % tls if tls else "")
        if os.geteuid() != 0:
            conf = conf.replace("user root;\n", "")
        conf_path = os.path.join(prefix, "nginx.conf")
        with open(conf_path, "w") as file:
            file.write(conf)
        self.process = subprocess.Popen(
            ["nginx", "-p", prefix, "-e", os.path.join(prefix, "error.log"), "-c", conf_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=stop_with_parent)
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("nginx did not start; see %s/error.log" % prefix)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx does not answer on port %d" % port)
                time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


OLD_PACKAGE = b"an outdated package\n"


def lay_out(root, game, kind, target_name, package_md5):
    """The server's texts under root/QV13 and a game folder in which every item is current
    (its local copy matches its signature text) but target_name, an outdated package whose
    signature text, kind.md5, names package_md5."""
    local = {"qv_upd.exe": b"updater\n", "quorvalin.exe": b"game\n",
             "data/pak4.pak": b"hud\n", "data/pak6.pak": b"maps\n",
             "data/pak5.pak": b"textures\n"}
    local[target_name] = OLD_PACKAGE
    for name, data in local.items():
        write_bytes(os.path.join(game, name), data)
    signatures = {"qv_upd.md5": local["qv_upd.exe"], "qv_win32.md5": local["quorvalin.exe"],
                  "pak4.md5": local["data/pak4.pak"], "pak6.md5": local["data/pak6.pak"],
                  "pak5.md5": local["data/pak5.pak"]}
    for name, data in signatures.items():
        write_bytes(os.path.join(root, "QV13", name),
                    (hashlib.md5(data).hexdigest() + "\n").encode())
    write_bytes(os.path.join(root, "QV13", kind + ".md5"), (package_md5 + "\n").encode())
    write_bytes(os.path.join(root, "QV13", "qv_upd.txt"), b"qv_upd.exe\n")
    write_bytes(os.path.join(root, "QV13", "qv_win32.txt"), b"quorvalin_setup.exe\n")


# The catalogue's records in its order, and where each lies in the game folder.
RECORDS = [("qv_upd.exe", "qv_upd.exe"), ("quorvalin.exe", "quorvalin.exe"),
           ("pak4.pak", "data/pak4.pak"), ("pak6.pak", "data/pak6.pak"),
           ("pak5.pak", "data/pak5.pak")]
MANIFEST = "release.manifest"
STATE_FILE = ".qv_upd_state"  # where the updater records the manifest it took


def took_manifest(game):
    """1 when the game folder's run state records a release manifest ("release N SHA")."""
    try:
        with open(os.path.join(game, STATE_FILE), "rb") as file:
            return any(line.startswith(b"release ") for line in file)
    except FileNotFoundError:
        return False


def sha256_of_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(4 * MIB), b""):
            digest.update(piece)
    return digest.hexdigest()


def sign_manifest(root, key, files, served, release=1):
    """Publishes a release manifest in root/QV13 as catalogue/manifest.h describes it, with
    its minisign signature (trusted comment "timestamp:T<tab>file:release.manifest") made
    with the secret key at `key`. files: {record: (size, SHA-256 hex)} of what a player ends
    with; served: [(record, kind, name, size, SHA-256 hex)] of the files served for them."""
    lines = ["qv-release-manifest 1", "release %d" % release, "expires 2099-12-31T23:59:59Z"]
    lines += ["file %s %d %s" % ((record,) + files[record]) for record, _ in RECORDS
              if record in files]
    lines += ["serve %s %s %s %d %s" % entry for entry in served]
    path = os.path.join(root, "QV13", MANIFEST)
    write_bytes(path, ("\n".join(lines) + "\n").encode())
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t",
                    "timestamp:%d\tfile:%s" % (int(time.time()), MANIFEST)],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def current_files(game, but=None):
    """{record: (size, SHA-256 hex)} of the game folder's files, but the record `but`."""
    return {record: (os.path.getsize(os.path.join(game, path)),
                     sha256_of_file(os.path.join(game, path)))
            for record, path in RECORDS if record != but}


def sync_seconds(argv, cwd, output):
    """Runs argv once more, untimed, under strace that stops it only at fsync and fdatasync
    (a seccomp filter lets every other call run at full speed); returns the seconds each
    sync took, in order, or None when strace is not installed."""
    if shutil.which("strace") is None:
        return None
    trace = output + ".strace"
    with open(output, "wb") as out:
        subprocess.run(["strace", "-f", "-qq", "--seccomp-bpf", "-T", "-e",
                        "trace=fsync,fdatasync", "-o", trace] + argv, cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=out, check=True)
    with open(trace) as file:
        syncs = [float(found) for found in re.findall(r"<(\d+\.\d+)>", file.read())]
    os.unlink(trace)
    return syncs


def sync_of_written(path):
    """Seconds an fsync of path takes right after another program wrote it (curl -o): what
    the final sync costs when nothing started the write-back meanwhile."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        started = time.monotonic()
        os.fsync(descriptor)
        return time.monotonic() - started
    finally:
        os.close(descriptor)


def hash_seconds(argv, cwd, runs=3):
    """Median wall seconds of a digest driver's run over files in the page cache, in the
    folder cwd (where the MD5 driver keeps its digest cache)."""
    return statistics.median(timed(argv, cwd=cwd).wall for _ in range(runs))


def bench_download(args, work, servers, kind, secure=False, manifest=False):
    """qv_upd -auto fetching an outdated package from nginx and proving it against its
    signature, against what a careful person would type for the same result: for "pak4",
    512 MiB of data/pak4.pak, `curl -s -o F URL && md5sum F`; for "pak6", a 256 MiB
    text-like package in pak6.zip, `curl -s -o Z URL && unzip -p Z pak6.pak > F && md5sum F`.
    secure: the https updater against nginx with TLS (curl with --cacert). manifest: the
    server offers a signed release manifest, which the updater then holds the package to
    (SHA-256) instead of its MD5 text. Plain `curl -s -o` is timed too, and the parts of the
    updater's time are logged: receiving (plain curl), hashing (the digest driver on the
    payload) and the syncs of one run (strace), beside the sync of curl's file."""
    root = os.path.join(work, "www")
    game = os.path.join(work, "game")
    os.makedirs(os.path.join(root, "QV13"))
    if kind == "pak4":
        size, served, target_name = LARGE_FILE, "pak4.pak", "data/pak4.pak"
        payload = os.path.join(root, "QV13", served)
        write_file(payload, random_chunks(size))
        package_md5 = md5_of_file(payload)
        package_sha256 = sha256_of_file(payload) if manifest else None
    else:
        size, served, target_name = LARGE_FILE // 2, "pak6.zip", "data/pak6.pak"
        payload = os.path.join(root, "QV13", served)
        package_md5, package_sha256 = write_zip(payload, "pak6.pak", text_chunks(size), True)
    read_through(payload)
    lay_out(root, game, kind, target_name, package_md5)
    record = "pak4.pak" if kind == "pak4" else "pak6.pak"
    if manifest:
        files = current_files(game, but=record)
        files[record] = (size, package_sha256)
        sign_manifest(root, publisher_key(args.build)[0], files,
                      [(record, "package" if kind == "pak4" else "archive", served,
                        os.path.getsize(payload), sha256_of_file(payload))])

    tls = None
    if secure:
        authority = (os.path.join(args.build, "tls", "ca.pem"),
                     os.path.join(args.build, "tls", "ca.key"))
        tls = tlskit.server_certificate(work, "server", authority, "127.0.0.1")
    nginx = Nginx(os.path.join(work, "nginx"), root, args.port, tls)
    servers.append(nginx)
    try:
        target = os.path.join(game, target_name)
        fetched = os.path.join(work, "curl.out")
        unpacked = os.path.join(work, "unzip.out")
        scheme = "https" if secure else "http"
        address = "%s://127.0.0.1:%d/QV13/%s" % (scheme, args.port, served)
        updater = os.path.join(args.build, "https" if secure else "", "qv_upd")
        log_path = os.path.join(work, "qv_upd.log")
        cacert = ["--cacert", authority[0]] if secure else []
        curl = " ".join(["curl", "-s"] + ["'%s'" % word if word != "--cacert" else word
                                          for word in cacert])
        if kind == "pak4":
            careful = "%s -o '%s' '%s' && md5sum '%s' >/dev/null" % (
                curl, fetched, address, fetched)
        else:
            careful = ("%s -o '%s' '%s' && unzip -p '%s' pak6.pak > '%s' && "
                       "md5sum '%s' >/dev/null" % (curl, fetched, address, fetched, unpacked,
                                                   unpacked))

        def reset():
            write_bytes(target, OLD_PACKAGE)
            for path in (fetched, unpacked):
                if os.path.exists(path):
                    os.unlink(path)

        def ours():
            run = timed([updater, "-auto"], cwd=game, stdout=log_path)
            if os.path.getsize(target) != size:
                raise RuntimeError("qv_upd did not install %s; see %s" % (target_name, log_path))
            return run

        def theirs():
            return timed(["sh", "-c", careful])

        def plain_curl():
            return timed(["curl", "-s"] + cacert + ["-o", fetched, address])

        reset()
        ours()  # warm-up, and the one check of the whole content
        if md5_of_file(target) != package_md5:
            raise RuntimeError("qv_upd installed a %s that differs from the server's" % target_name)
        if manifest and not took_manifest(game):
            raise RuntimeError("qv_upd did not take the release manifest; see %s" % log_path)
        reset()
        theirs()
        ours_runs, theirs_runs = alternate(args.runs, ours, theirs, before=reset)
        _, curl_runs = alternate(max(1, args.runs // 2), ours, plain_curl, before=reset)
        reset()
        plain_curl()
        curl_sync = sync_of_written(fetched)
        reset()
        syncs = sync_seconds([updater, "-auto"], game, log_path)
    finally:
        nginx.stop()
        servers.remove(nginx)
    digest = os.path.join(args.build, "bench", "bench_digest")
    # The manifest road proves an archive and then the package unpacked from it.
    proven = [payload, target] if manifest and kind != "pak4" else [target]
    hashing = hash_seconds([digest, "-sha256-one"] + proven if manifest else [digest, target],
                           work)
    shutil.rmtree(root)
    shutil.rmtree(game)

    what = "%s (%d MiB%s%s)" % (served, size // MIB, ", https" if secure else "",
                                ", manifest" if manifest else "")
    log("download %s: qv_upd wall %s, cpu %s; careful commands wall %s, cpu %s; "
        "plain curl wall %s" % (
            what, spread([r.wall for r in ours_runs], "ms", 1e3),
            spread([r.cpu for r in ours_runs], "ms", 1e3),
            spread([r.wall for r in theirs_runs], "ms", 1e3),
            spread([r.cpu for r in theirs_runs], "ms", 1e3),
            spread([r.wall for r in curl_runs], "ms", 1e3)))
    log("download %s: parts: receiving (plain curl) %.0f ms; %s of what is proven, alone "
        "on one thread, %.0f ms; syncs of one run %s; fsync of curl's file %.0f ms" % (
            what, 1e3 * statistics.median(r.wall for r in curl_runs),
            "SHA-256" if manifest else "MD5", 1e3 * hashing,
            "not measured (no strace)" if syncs is None else
            "%.0f ms in all (%s)" % (1e3 * sum(syncs), ", ".join("%.0f" % (1e3 * t)
                                                                 for t in syncs)),
            1e3 * curl_sync))
    peak = max(r.max_rss_kib for r in ours_runs) / 1024.0
    log("download %s: qv_upd peak RSS %.1f MiB" % (what, peak))
    # Time is smaller-is-better: the ratio is ours over theirs, at most its limit.
    wall = Ratio([o.wall / t.wall for o, t in zip(ours_runs, theirs_runs)])
    if secure:
        return [("https: qv_upd / curl && md5sum, wall (512 MiB)", wall, -0.6),
                ("https: qv_upd peak RSS in MiB", Ratio([peak]), -16.0)]
    if manifest and kind == "pak4":
        return [("manifest: qv_upd / curl && md5sum (512 MiB pak)", wall, -0.45),
                ("manifest: qv_upd peak RSS in MiB (pak)", Ratio([peak]), -16.0)]
    if manifest:
        return [("manifest: qv_upd / curl && unzip && md5sum (zip)", wall, -0.7),
                ("manifest: qv_upd peak RSS in MiB (zip)", Ratio([peak]), -16.0)]
    if kind == "pak4":
        return [("qv_upd / curl && md5sum, wall (512 MiB pak)", wall, -0.6),
                ("qv_upd peak RSS in MiB (pak)", Ratio([peak]), -16.0)]
    return [("qv_upd / curl && unzip -p && md5sum (256 MiB zip)", wall, -0.7),
            ("qv_upd peak RSS in MiB (zip)", Ratio([peak]), -16.0)]


# The current files of a run that updates nothing, in MiB: 1126 MiB (1.1 GiB) in all.
NO_UPDATE_MIB = {"qv_upd.exe": 4, "quorvalin.exe": 28, "pak4.pak": 256, "pak6.pak": 512,
                 "pak5.pak": 326}
# Each record's signature text on the old road.
SIGNATURE_TEXTS = {"qv_upd.exe": "qv_upd.md5", "quorvalin.exe": "qv_win32.md5",
                   "pak4.pak": "pak4.md5", "pak6.pak": "pak6.md5", "pak5.pak": "pak5.md5"}


def logged_nginx(work, root, port, servers):
    """nginx serving root on the port with an access log of the paths it answered, added to
    servers so that it is stopped however the benchmark ends; returns it and its log's path."""
    prefix = os.path.join(work, "nginx")
    access = os.path.join(prefix, "access.log")
    nginx = Nginx(prefix, root, port, http_extra=ACCESS_LOG,
                  server_extra="access_log %s ranges;" % access)
    servers.append(nginx)
    return nginx, access


def requests_of(access, argv, cwd, output):
    """The paths nginx was asked for during one untimed run of argv (access: its log)."""
    before = len(nginx_answers(access))
    with open(output, "wb") as out:
        subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, check=True)
    time.sleep(0.2)  # nginx writes its log line once the answer is sent
    return [entry[0] for entry in nginx_answers(access)[before:]]


def bench_no_update(args, work, servers):
    """A run that updates nothing, five current files of 1.1 GiB in all (in the page cache):
    the manifest road (the signed manifest fetched and verified, each file's SHA-256, two
    files at a time) against the old road of the same build (each file's MD5 against its
    signature text; the server then offers no manifest and the game folder has recorded
    none), both with -verify, so that every file is hashed as on a first run (the digest
    cache's gain is no-update-cache's). Logs the requests each road makes, from nginx's
    access log, and what hashing the files costs alone."""
    root, game = os.path.join(work, "www"), os.path.join(work, "game")
    folder = os.path.join(root, "QV13")
    os.makedirs(folder)
    os.makedirs(os.path.join(game, "data"))
    for record, path in RECORDS:
        write_file(os.path.join(game, path), random_chunks(NO_UPDATE_MIB[record] * MIB))
    paths = [os.path.join(game, path) for _, path in RECORDS]
    for record, path in RECORDS:
        write_bytes(os.path.join(folder, SIGNATURE_TEXTS[record]),
                    (md5_of_file(os.path.join(game, path)) + "\n").encode())
    write_bytes(os.path.join(folder, "qv_upd.txt"), b"qv_upd.exe\n")
    write_bytes(os.path.join(folder, "qv_win32.txt"), b"quorvalin_setup.exe\n")
    files = current_files(game)
    sign_manifest(root, publisher_key(args.build)[0], files,
                  [("pak4.pak", "package", "pak4.pak") + files["pak4.pak"],
                   ("pak6.pak", "package", "pak6.pak") + files["pak6.pak"],
                   ("pak5.pak", "package", "pak5.pak") + files["pak5.pak"]])
    signed = [os.path.join(folder, MANIFEST), os.path.join(folder, MANIFEST + ".minisig")]
    aside = os.path.join(root, "aside")
    os.makedirs(aside)
    for path in paths:
        read_through(path)

    nginx, access = logged_nginx(work, root, args.port, servers)
    updater = os.path.join(args.build, "qv_upd")
    log_path = os.path.join(work, "qv_upd.log")

    def offer(manifest):
        """The manifest on the server (recorded in the game folder after the first run), or
        neither: the old road."""
        for path in signed:
            hidden = os.path.join(aside, os.path.basename(path))
            if manifest and os.path.exists(hidden):
                os.replace(hidden, path)
            elif not manifest and os.path.exists(path):
                os.replace(path, hidden)
        if not manifest and os.path.exists(os.path.join(game, STATE_FILE)):
            os.unlink(os.path.join(game, STATE_FILE))

    def checked(road):
        with open(log_path, "rb") as file:
            told = file.read().count(b"No updates available.")
        if told != len(RECORDS):
            raise RuntimeError("no-update, %s road: %d items current, not %d; see %s" % (
                road, told, len(RECORDS), log_path))
        if (road == "manifest") != took_manifest(game):
            raise RuntimeError("no-update: the %s road %s the manifest; see %s" % (
                road, "did not take" if road == "manifest" else "took", log_path))

    def road(manifest):
        def run():
            offer(manifest)
            result = timed([updater, "-auto", "-verify"], cwd=game, stdout=log_path)
            checked("manifest" if manifest else "old")
            return result
        return run

    try:
        asked = {}
        for manifest in (True, False):
            offer(manifest)
            asked[manifest] = requests_of(access, [updater, "-auto"], game, log_path)
            checked("manifest" if manifest else "old")
        ours, theirs = alternate(args.runs, road(True), road(False))
    finally:
        nginx.stop()
        servers.remove(nginx)
    digest = os.path.join(args.build, "bench", "bench_digest")
    two = hash_seconds([digest, "-sha256"] + paths, work)
    one = hash_seconds([digest, "-sha256-one"] + paths, work)
    md5 = sum(hash_seconds([digest, path], work) for path in paths)
    shutil.rmtree(root)
    shutil.rmtree(game)

    total = sum(NO_UPDATE_MIB.values())
    log("no-update (%d MiB in 5 files): manifest road wall %s, cpu %s; old road wall %s, "
        "cpu %s" % (total, spread([r.wall for r in ours], "ms", 1e3),
                    spread([r.cpu for r in ours], "ms", 1e3),
                    spread([r.wall for r in theirs], "ms", 1e3),
                    spread([r.cpu for r in theirs], "ms", 1e3)))
    log("no-update: requests: manifest road %d (%s); old road %d (%s)" % (
        len(asked[True]), " ".join(asked[True]), len(asked[False]), " ".join(asked[False])))
    log("no-update: hashing alone: SHA-256 on two threads %.0f ms, on one %.0f ms; MD5 "
        "%.0f ms" % (1e3 * two, 1e3 * one, 1e3 * md5))
    peaks = [max(r.max_rss_kib for r in runs) / 1024.0 for runs in (ours, theirs)]
    log("no-update: peak RSS manifest road %.1f MiB, old road %.1f MiB" % tuple(peaks))
    return [("no update: manifest / old road, wall (1.1 GiB)",
             Ratio([o.wall / t.wall for o, t in zip(ours, theirs)]), -0.5),
            ("no update: HTTP requests, manifest / old road",
             "%d / %d" % (len(asked[True]), len(asked[False])), None),
            ("no update: qv_upd peak RSS in MiB (manifest)", Ratio([peaks[0]]), -16.0)]


# The current files of the run that updates nothing with the digest cache, in MiB: 2 GiB.
CACHE_MIB = {"qv_upd.exe": 4, "quorvalin.exe": 28, "pak4.pak": 512, "pak6.pak": 1024,
             "pak5.pak": 480}
RACY_WAIT = 2.5  # s a file must be old before a digest of it is trusted (2 s margin, and room)


def bench_no_update_cache(args, work, servers):
    """A run that updates nothing, five current files of 2 GiB in all, on the manifest road
    against nginx on loopback: with the digest cache warm (no file read) against the same run
    with -verify (every file hashed, the cache refreshed). Logs the warm run's wall and CPU
    time (the updater's own), and the requests' share: the wall time it spends waiting."""
    root, game = os.path.join(work, "www"), os.path.join(work, "game")
    folder = os.path.join(root, "QV13")
    os.makedirs(folder)
    os.makedirs(os.path.join(game, "data"))
    for record, path in RECORDS:
        write_file(os.path.join(game, path), random_chunks(CACHE_MIB[record] * MIB))
    files = current_files(game)
    sign_manifest(root, publisher_key(args.build)[0], files, [])
    nginx, access = logged_nginx(work, root, args.port, servers)
    updater = os.path.join(args.build, "qv_upd")
    log_path = os.path.join(work, "qv_upd.log")

    def checked(result):
        with open(log_path, "rb") as file:
            told = file.read().count(b"No updates available.")
        if told != len(RECORDS) or not took_manifest(game):
            raise RuntimeError("no-update-cache: %d items current; see %s" % (told, log_path))
        return result

    def run(*options):
        return lambda: checked(timed([updater, "-auto"] + list(options), cwd=game,
                                     stdout=log_path))

    try:
        time.sleep(RACY_WAIT)  # the files' own times well before the first digests
        asked = requests_of(access, [updater, "-auto", "-verify"], game, log_path)
        warm, verify = alternate(args.runs, run(), run("-verify"))
    finally:
        nginx.stop()
        servers.remove(nginx)
    shutil.rmtree(root)
    shutil.rmtree(game)
    cpu = [r.cpu for r in warm]
    waiting = [r.wall - r.cpu for r in warm]
    log("no-update-cache (%d MiB in 5 files): warm wall %s, cpu %s, waiting (requests, "
        "process start) %s; -verify wall %s; %d requests (%s)" % (
            sum(CACHE_MIB.values()), spread([r.wall for r in warm], "ms", 1e3),
            spread(cpu, "ms", 1e3), spread(waiting, "ms", 1e3),
            spread([r.wall for r in verify], "ms", 1e3), len(asked), " ".join(asked)))
    return [("no update, warm cache / -verify, wall (2 GiB)",
             Ratio([w.wall / v.wall for w, v in zip(warm, verify)]), -0.02),
            ("no update, warm cache: qv_upd cpu in ms", Ratio([1e3 * statistics.median(cpu)]),
             -50.0)]


LIMIT_KB = 1000            # the cap asked for, KB/s of 1024 bytes
LIMIT_FILE = 40_000_000    # bytes: 39 s at the cap


def serve_package(root, game, size):
    """root/QV13/pak4.pak of size random bytes with the server's texts, and a game folder in
    which every item is current but data/pak4.pak (lay_out). Returns the package's path."""
    package = os.path.join(root, "QV13", "pak4.pak")
    os.makedirs(os.path.dirname(package))
    write_file(package, random_chunks(size))
    lay_out(root, game, "pak4", "data/pak4.pak", md5_of_file(package))
    return package


def bench_limit(args, work, servers):
    """qv_upd -auto -limit 1000 downloading a 40 MB package from nginx on loopback, which
    alone would send it in a fraction of a second: the average rate of the download (its
    bytes over the wall time of the run, less the run's time without the download) against
    the cap."""
    work = os.path.join(work, "limit")
    root, game = os.path.join(work, "www"), os.path.join(work, "game")
    package = serve_package(root, game, LIMIT_FILE)
    nginx = Nginx(os.path.join(work, "nginx"), root, args.port)
    servers.append(nginx)
    updater = os.path.join(args.build, "qv_upd")
    log_path = os.path.join(work, "qv_upd.log")
    target = os.path.join(game, "data", "pak4.pak")
    try:
        write_bytes(target, OLD_PACKAGE)
        capped = timed([updater, "-auto", "-limit", str(LIMIT_KB)], cwd=game, stdout=log_path)
        if md5_of_file(target) != md5_of_file(package):
            raise RuntimeError("the capped download failed; see %s" % log_path)
        with open(log_path, "rb") as file:
            shown = [float(r) for r in re.findall(rb"Rate: +(\d+\.\d\d)KB/s", file.read())]
        write_bytes(target, OLD_PACKAGE)
        free = timed([updater, "-auto"], cwd=game, stdout=log_path)
    finally:
        nginx.stop()
        servers.remove(nginx)
    seconds = capped.wall - free.wall
    rate = LIMIT_FILE / 1024.0 / seconds
    log("limit %d KB/s, %d bytes: capped run %.1f s, uncapped %.2f s: %.1f KB/s on average; "
        "the progress lines showed %.1f..%.1f KB/s" % (
            LIMIT_KB, LIMIT_FILE, capped.wall, free.wall, rate, min(shown), max(shown)))
    shutil.rmtree(work)
    return [("-limit 1000: average / cap (40 MB)", Ratio([rate / LIMIT_KB]), 0.9),
            ("-limit 1000: average / cap, at most", Ratio([rate / LIMIT_KB]), -1.1)]


CROWD_RUNS = 300              # updaters started within one second
CROWD_FILE = 8_000_000        # bytes of the package each of them fetches
CROWD_SLOTS = 20              # transfers the origin serves at once; beyond them it answers 503
CROWD_RATE_MIB = 4            # MiB/s the origin sends on each transfer (nginx's limit_rate)
CROWD_RETRY_AFTER = 1         # s, the Retry-After of the origin's 503
CROWD_CONF = """limit_conn_zone $server_port zone=origin:1m;
    log_format crowd '$status $msec $request_time $body_bytes_sent $uri';"""
CROWD_SERVER = """limit_conn origin {slots};
        limit_conn_status 503;
        limit_rate {rate}m;
        error_page 503 @busy;
        location @busy {{ add_header Retry-After {after} always; return 503; }}
        access_log {access} crowd;"""


def most_at_once(spans):
    """The most of the (start, end) spans that overlap at any moment."""
    events = sorted([(start, 1) for start, _ in spans] + [(end, -1) for _, end in spans],
                    key=lambda event: (event[0], event[1]))
    now = most = 0
    for _, step in events:
        now += step
        most = max(most, now)
    return most


def bench_crowd(args, work, servers):
    """Release day in small: CROWD_RUNS updaters (-auto) started within one second, each
    fetching an outdated 8 MB package on the manifest road from one nginx that serves
    CROWD_SLOTS transfers at once (limit_conn) at CROWD_RATE_MIB each and answers the rest
    503 with a Retry-After. Every run must end with status 0 and the right package, and the
    origin's access log must never show more than CROWD_SLOTS transfers in progress; the
    figure is the crowd's wall time over what the origin's bandwidth alone would need."""
    root, template = os.path.join(work, "www"), os.path.join(work, "template")
    package = serve_package(root, template, CROWD_FILE)
    wanted = sha256_of_file(package)
    files = current_files(template, but="pak4.pak")
    files["pak4.pak"] = (CROWD_FILE, wanted)
    sign_manifest(root, publisher_key(args.build)[0], files,
                  [("pak4.pak", "package", "pak4.pak", CROWD_FILE, wanted)])
    games = [os.path.join(work, "game%03d" % index) for index in range(CROWD_RUNS)]
    access = os.path.join(work, "nginx", "access.log")
    nginx = Nginx(os.path.join(work, "nginx"), root, args.port, http_extra=CROWD_CONF,
                  server_extra=CROWD_SERVER.format(slots=CROWD_SLOTS, rate=CROWD_RATE_MIB,
                                                   after=CROWD_RETRY_AFTER, access=access),
                  connections=CROWD_RUNS + 64, listen_extra=" sndbuf=64k")
    servers.append(nginx)
    updater = os.path.join(args.build, "qv_upd")
    ratios, lines = [], []
    try:
        # The origin's bandwidth alone: one transfer of the package, by curl, takes `alone`
        # seconds; CROWD_SLOTS of them at once each take as long, so the crowd's packages
        # need CROWD_RUNS / CROWD_SLOTS times that. (A small send buffer keeps nginx's
        # rate limit close to what the client receives.)
        alone = statistics.median(
            timed(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/QV13/pak4.pak"
                   % args.port]).wall for _ in range(3))
        ideal = CROWD_RUNS / float(CROWD_SLOTS) * alone
        for _ in range(min(args.runs, 3)):
            for game in games:
                shutil.rmtree(game, ignore_errors=True)
                shutil.copytree(template, game)
            open(access, "w").close()
            nginx.process.send_signal(signal.SIGUSR1)  # reopen the emptied log
            time.sleep(0.2)
            # Every run waits at a gate, flock(1) for a shared lock this script holds
            # exclusively, so that all of them start at once however long forking takes.
            gate = os.path.join(work, "gate")
            with open(gate, "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                runs = []
                for game in games:
                    with open(os.path.join(game, "output.txt"), "wb") as out:
                        runs.append(subprocess.Popen(["flock", "-s", gate, updater, "-auto"],
                                                     cwd=game, stdout=out,
                                                     stderr=subprocess.STDOUT,
                                                     stdin=subprocess.DEVNULL))
                time.sleep(1)  # the last flock has opened the gate's file
                started = time.monotonic()
            # closing the file released the lock: every run starts now
            # Each run's end and CPU time (flock's, which counts the updater it waited for).
            ended, cpu, status = [], [], {}
            for _ in runs:
                pid, code, usage = os.wait4(-1, 0)
                ended.append(time.monotonic() - started)
                cpu.append(usage.ru_utime + usage.ru_stime)
                status[pid] = os.waitstatus_to_exitcode(code)
            for run in runs:
                run.returncode = status[run.pid]
            wall = max(ended)
            time.sleep(0.3)  # nginx writes its last log lines once the answers are sent
            failed = [game for game, run in zip(games, runs) if run.returncode != 0
                      or sha256_of_file(os.path.join(game, "data", "pak4.pak")) != wanted]
            if failed:
                raise RuntimeError("crowd: %d of %d runs failed, such as %s/output.txt" % (
                    len(failed), CROWD_RUNS, failed[0]))
            with open(access) as file:
                answers = [line.split() for line in file if line.strip()]
            spans = [(float(msec) - float(took), float(msec))
                     for status, msec, took, _, _ in answers if status in ("200", "206")]
            busy = sum(1 for answer in answers if answer[0] == "503")
            sent = sum(int(answer[3]) for answer in answers
                       if answer[0] in ("200", "206") and answer[4].endswith("pak4.pak"))
            peak = most_at_once(spans)
            if peak > CROWD_SLOTS:
                raise RuntimeError("crowd: the origin had %d transfers at once" % peak)
            ratios.append(wall / ideal)
            lines.append("done in %.1f s (runs ended %.1f..%.1f s, CPU %.0f ms a run, %.1f s "
                         "in all), %d answers 503, %d at once at most, package bytes sent "
                         "%.3f x the crowd's" % (wall, min(ended), wall,
                                                 1e3 * statistics.median(cpu), sum(cpu), busy,
                                                 peak,
                                      sent / float(CROWD_RUNS * CROWD_FILE)))
    finally:
        nginx.stop()
        servers.remove(nginx)
    for line in lines:
        log("crowd (%d runs, %d bytes each, %d slots of %d MiB/s; one transfer alone %.2f s, "
            "so %.1f s at the origin's bandwidth): %s" % (
                CROWD_RUNS, CROWD_FILE, CROWD_SLOTS, CROWD_RATE_MIB, alone, ideal, line))
    shutil.rmtree(root)
    for game in games + [template]:
        shutil.rmtree(game)
    return [("crowd: wall / the origin's bandwidth alone", Ratio(ratios), -1.5)]


def bench_extract(args, work):
    """FS_ExtractCompressedFile against unzip -p ARCHIVE ENTRY > FILE, one text-like entry
    (deflated) and one incompressible entry (stored, as zip does with data it cannot
    shrink)."""
    results = []
    extractor = os.path.join(args.build, "bench", "bench_extract")
    for kind, chunks, deflate in (("text", text_chunks, True), ("random", random_chunks, False)):
        archive = os.path.join(work, "pak6-%s.zip" % kind)
        source_md5, _ = write_zip(archive, "pak6.pak", chunks(LARGE_FILE), deflate)
        read_through(archive)

        ours_target = os.path.join(work, "ours.pak")
        unzip_target = os.path.join(work, "unzip.pak")

        def reset():
            for path in (ours_target, unzip_target):
                if os.path.exists(path):
                    os.unlink(path)

        def ours():
            return timed([extractor, ours_target, archive, "pak6.pak"])

        def theirs():
            return timed(["unzip", "-p", archive, "pak6.pak"], stdout=unzip_target)

        reset()
        ours()  # warm-up; both sides must produce the entry exactly
        theirs()
        if md5_of_file(ours_target) != source_md5:
            raise RuntimeError("FS_ExtractCompressedFile wrote a wrong %s entry" % kind)
        if md5_of_file(unzip_target) != source_md5:
            raise RuntimeError("unzip -p wrote a wrong %s entry" % kind)
        ours_runs, theirs_runs = alternate(args.runs, ours, theirs, before=reset)
        reset()
        os.unlink(archive)
        ours_rate = [LARGE_FILE / r.wall for r in ours_runs]
        theirs_rate = [LARGE_FILE / r.wall for r in theirs_runs]
        log("extract %s: ours %s, unzip -p %s; by CPU time ours/unzip %s" % (
            kind, spread(ours_rate, "MB/s", 1e-6), spread(theirs_rate, "MB/s", 1e-6),
            Ratio([t.cpu / o.cpu for o, t in zip(ours_runs, theirs_runs)]).text()))
        results.append(("extract / unzip -p, %s entry (512 MiB)" % kind,
                        Ratio.of(ours_rate, theirs_rate), 1.3))
    return results


def patch_releases(args, work, out, size=LARGE_FILE):
    """An old and a new release in work: a word-like data/pak4.pak of size bytes (whole MiB)
    and a copy with ten changed regions of 128 KiB, everything else the same, the new one
    with a signed installer. Returns (old package, new package, the qv_publish -previous command that
    publishes the new release into out with patches from the old)."""
    driver = os.path.join(args.build, "bench", "bench_patch")
    releases = {}
    for name in ("old", "new"):
        folder = os.path.join(work, "release-" + name)
        os.makedirs(os.path.join(folder, "data"))
        for path, text in (("qv_upd.exe", b"updater\n"), ("quorvalin.exe", b"game\n"),
                           ("data/pak6.pak", b"maps\n"), ("data/pak5.pak", b"textures\n")):
            write_bytes(os.path.join(folder, path), text)
        releases[name] = folder
    old = os.path.join(releases["old"], "data", "pak4.pak")
    new = os.path.join(releases["new"], "data", "pak4.pak")
    subprocess.run([driver, "package", old, str(size // MIB), "1"], check=True)
    subprocess.run([driver, "change", old, new, "10", "128", "2"], check=True)
    # The key the bench build trusts: qv_publish refuses to publish with any other.
    secret, _ = publisher_key(args.build)
    setup = os.path.join(releases["new"], "setup.exe")
    write_bytes(setup, b"installer")
    subprocess.run(["minisign", "-S", "-s", secret, "-m", setup],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    publish = [os.path.join(args.build, "qv_publish"), "-release", releases["new"], "-out", out,
               "-key", os.path.join(os.path.dirname(secret), "minisign.pub"), "-browser",
               "-installer", "quorvalin.exe=setup.exe", "-previous", releases["old"]]
    return old, new, publish


def bench_patch(args, work):
    """A patch of a 512 MiB word-like package with ten changed regions of 128 KiB: its size
    against the package, the wall time of qv_publish -previous that makes and verifies it,
    and FS_ApplyPatch's wall time and peak private memory (sampled from RssAnon)."""
    driver = os.path.join(args.build, "bench", "bench_patch")
    work = os.path.join(work, "patch")
    out = os.path.join(work, "QV13")
    old, new, publish = patch_releases(args, work, out)
    new_md5 = md5_of_file(new)
    make_runs = [timed(publish) for _ in range(min(args.runs, 3))]
    patch = os.path.join(out, "pak4.%s.qvdelta" % md5_of_file(old))
    size = os.path.getsize(patch)
    applied = os.path.join(work, "applied.pak")
    apply_runs = []
    for _ in range(args.runs):
        line = subprocess.run([driver, "apply", old, patch, applied, new_md5], check=True,
                              capture_output=True, text=True).stdout.split()
        apply_runs.append((float(line[0]), int(line[1]) / 1024.0))
    if md5_of_file(applied) != new_md5:
        raise RuntimeError("FS_ApplyPatch did not give the new package")
    log("patch: %d bytes (%.3f %% of the package); qv_publish -previous wall %s; "
        "FS_ApplyPatch wall %s, peak private %s" % (
            size, 100.0 * size / LARGE_FILE, spread([r.wall for r in make_runs], "s"),
            spread([a[0] for a in apply_runs], "s"), spread([a[1] for a in apply_runs], "MiB")))
    if shutil.which("zstd"):  # the reference tool, for comparison only
        reference = os.path.join(work, "reference.zst")
        made = timed(["zstd", "-q", "-f", "-3", "--patch-from=" + old, new, "-o", reference])
        undone = timed(["zstd", "-d", "-q", "-f", "--long=31", "--patch-from=" + old,
                        reference, "-o", applied])
        log("patch: zstd -3 --patch-from makes %d bytes in %.2f s, applies it in %.2f s" % (
            os.path.getsize(reference), made.wall, undone.wall))
    shutil.rmtree(work)
    return [("patch size in % of the package (512 MiB)", Ratio([100.0 * size / LARGE_FILE]),
             -2.0),
            ("qv_publish -previous, wall in s (512 MiB)",
             Ratio([statistics.median(r.wall for r in make_runs)]), -60.0),
            ("FS_ApplyPatch, wall in s (512 MiB)",
             Ratio([statistics.median(a[0] for a in apply_runs)]), -10.0),
            ("FS_ApplyPatch peak private memory in MiB", Ratio([max(a[1] for a in apply_runs)]),
             -64.0)]


def bench_verify(args, work):
    """An installer of 1 GiB signed in both minisign forms: UPD_VerifySignature's wall time and
    peak private memory (RssAnon, sampled every millisecond) for each. The whole-file form
    signs the file as one message; it must be checked without a copy of it in memory."""
    driver = os.path.join(args.build, "bench", "bench_verify")
    work = os.path.join(work, "verify")
    os.makedirs(work)
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(work, "k.pub"), "-s",
                    os.path.join(work, "k.key")], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(work, "k.pub")) as handle:
        key = handle.read().splitlines()[1]
    setup = os.path.join(work, "setup.exe")
    write_file(setup, random_chunks(1024 * MIB))
    rows = []
    for form, flags in (("prehashed", []), ("whole-file", ["-l"])):
        signature = os.path.join(work, "setup.exe.%s.minisig" % form)
        subprocess.run(["minisign", "-S", *flags, "-s", os.path.join(work, "k.key"), "-m",
                        setup, "-x", signature], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        runs = []
        for _ in range(min(args.runs, 3)):
            wall, peak, status = peak_private([driver, setup, signature, key], work, os.devnull)
            if status != 0:
                raise RuntimeError("bench_verify refused the %s signature" % form)
            runs.append((wall, peak))
        log("verify %s: wall %s, peak private %s" % (
            form, spread([r[0] for r in runs], "s"), spread([r[1] for r in runs], "MiB")))
        rows.append(("installer check (%s), peak private MiB" % form,
                     Ratio([max(r[1] for r in runs)]), -16.0))
    shutil.rmtree(work)
    return rows


LINK_RATE = 12_500_000  # bytes per second: a 100 Mbit/s link


def peak_private(argv, cwd, stdout_path):
    """Runs argv to its end and returns (wall seconds, peak RssAnon in MiB, exit status),
    RssAnon sampled from /proc every millisecond: the private memory, without the file
    pages a mapping brings in."""
    with open(stdout_path, "wb") as out:
        started = time.monotonic()
        child = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out)
        peak = 0
        status_path = "/proc/%d/status" % child.pid
        while child.poll() is None:
            try:
                with open(status_path) as status:
                    for line in status:
                        if line.startswith("RssAnon:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.001)
        return time.monotonic() - started, peak / 1024.0, child.returncode


WARM_PATCH_FILE = 128 * MIB  # the package of the update by patch with the digest cache warm


def bench_patch_update(args, work, servers, warm=False):
    """qv_upd -auto updating a word-like package (ten changed regions of 128 KiB) by the
    patch qv_publish -previous made, against the same update by the whole package, both from
    nginx limited to 12.5 MB/s per answer; the result proven against its signature and the
    updater's peak private memory sampled while it patches. The package has 512 MiB; with
    warm, 128 MiB, and each timed run follows an untimed one that declines every offer (its
    input closed), once the old package is older than the racy margin: the digest cache then
    holds the old package's."""
    work = os.path.join(work, "patch-update")
    root = os.path.join(work, "www")
    out = os.path.join(root, "QV13")
    os.makedirs(root)
    size = WARM_PATCH_FILE if warm else LARGE_FILE
    old, new, publish = patch_releases(args, work, out, size)
    new_md5 = md5_of_file(new)
    published = subprocess.run(publish, stdin=subprocess.DEVNULL, capture_output=True)
    if published.returncode != 0:
        raise RuntimeError("qv_publish failed: %s" % published.stdout.decode(errors="replace"))
    signature = os.path.join(out, "pak4.md5")
    with open(signature, "rb") as file:
        offering = file.read()
    if b"\ndelta " not in offering:
        raise RuntimeError("qv_publish offered no patch of pak4.pak")
    whole = offering.split(b"\n")[0] + b"\n"
    patch_size = os.path.getsize(os.path.join(out, "pak4.%s.qvdelta" % md5_of_file(old)))

    # The game folder holds the old release: everything current but pak4.pak.
    game = os.path.join(work, "game")
    os.makedirs(os.path.join(game, "data"))
    for path in ("qv_upd.exe", "quorvalin.exe", "data/pak6.pak", "data/pak5.pak"):
        shutil.copyfile(os.path.join(os.path.dirname(os.path.dirname(old)), path),
                        os.path.join(game, path))
    target = os.path.join(game, "data", "pak4.pak")
    nginx = Nginx(os.path.join(work, "nginx"), root, args.port,
                  server_extra="limit_rate %d;" % LINK_RATE)
    servers.append(nginx)
    log_path = os.path.join(work, "qv_upd.log")
    updater = os.path.join(args.build, "qv_upd")
    runs = {"patch": [], "whole": []}
    try:
        for i in range(min(args.runs, 3)):
            for way in (("patch", "whole") if i % 2 == 0 else ("whole", "patch")):
                shutil.copyfile(old, target)
                write_bytes(signature, offering if way == "patch" else whole)
                if warm:
                    time.sleep(RACY_WAIT)
                    with open(log_path, "wb") as out:
                        subprocess.run([updater], cwd=game, stdin=subprocess.DEVNULL,
                                       stdout=out, check=True)
                if warm:  # wall time alone: the sampler's polling would share the cores
                    run = timed([updater, "-auto"], cwd=game, stdout=log_path)
                    wall, private, status = run.wall, None, run.status
                else:
                    wall, private, status = peak_private([updater, "-auto"], game, log_path)
                with open(log_path, "rb") as file:
                    text = file.read()
                if status != 0 or md5_of_file(target) != new_md5:
                    raise RuntimeError("the update by %s failed; see %s" % (way, log_path))
                if (b"Fetching a patch" in text) != (way == "patch"):
                    raise RuntimeError("the update by %s took the other way" % way)
                runs[way].append((wall, private))
    finally:
        nginx.stop()
        servers.remove(nginx)
    patch_walls = [r[0] for r in runs["patch"]]
    whole_walls = [r[0] for r in runs["whole"]]
    if warm:
        log("update by patch (%d bytes), digest cache warm: wall %s; by the whole package: "
            "wall %s; nginx at %.1f MB/s" % (patch_size, spread(patch_walls, "ms", 1e3),
                                             spread(whole_walls, "s"), LINK_RATE / 1e6))
    else:
        log("update by patch (%d bytes): wall %s, peak private %s; by the whole package: wall "
            "%s, peak private %s; nginx at %.1f MB/s" % (
                patch_size, spread(patch_walls, "s"), spread([r[1] for r in runs["patch"]], "MiB"),
                spread(whole_walls, "s"), spread([r[1] for r in runs["whole"]], "MiB"),
                LINK_RATE / 1e6))
    shutil.rmtree(work)
    if warm:
        return [("whole / patch update, warm cache (128 MiB)",
                 Ratio.of(whole_walls, patch_walls), 20.0)]
    return [("whole / patch update, wall (512 MiB, 12.5MB/s)",
             Ratio.of(whole_walls, patch_walls), 10.0),
            ("qv_upd peak private memory patching, MiB",
             Ratio([max(r[1] for r in runs["patch"])]), -64.0)]


# ---------------------------------------------------------------------------------------
# Interrupted downloads: a reset connection, a killed run, a package changed between runs


PACKAGE_PATH = "/QV13/pak4.pak"  # the package every interrupted download fetches


class RangeServer:
    """A small HTTP/1.1 server of the files below root, for the reset nginx cannot make: ETag
    and Last-Modified as nginx forms them, "Range: bytes=N-" honoured unless an If-Range
    names another version, bodies sent by sendfile. The first body of a file in reset_at
    ({path: byte of the file}) that reaches that byte ends there with a connection reset.
    Every answer is logged as (path, Range, If-Range, status, body bytes sent)."""

    def __init__(self, port, root, reset_at):
        self.root = root
        self.reset_at = dict(reset_at)
        self.log = []
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.answer(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def answer(self, handler):
        path = handler.path.split("?")[0]
        wanted, condition = handler.headers.get("Range"), handler.headers.get("If-Range")
        local = os.path.join(self.root, path.lstrip("/"))
        if ".." in path or not os.path.isfile(local):
            handler.send_error(404)
            self.note(path, wanted, condition, 404, 0)
            return
        info = os.stat(local)
        size = info.st_size
        tag = '"%x-%x"' % (int(info.st_mtime), size)
        date = email.utils.formatdate(int(info.st_mtime), usegmt=True)
        first = 0
        if wanted and wanted.startswith("bytes=") and wanted.endswith("-") and \
                condition in (None, tag, date):
            first = int(wanted[6:-1])
        if first >= size and first > 0:
            handler.send_response(416)
            handler.send_header("Content-Range", "bytes */%d" % size)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            self.note(path, wanted, condition, 416, 0)
            return
        status = 206 if first > 0 else 200
        handler.send_response(status)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(size - first))
        handler.send_header("ETag", tag)
        handler.send_header("Last-Modified", date)
        handler.send_header("Accept-Ranges", "bytes")
        if status == 206:
            handler.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))
        handler.end_headers()
        with self.lock:
            stop = self.reset_at.pop(path, None)
        if stop is not None and stop <= first:
            stop = None
        sent = 0
        offset = first
        with open(local, "rb") as file:
            try:
                while offset < size and (stop is None or offset < stop):
                    end = size if stop is None else min(size, stop)
                    count = os.sendfile(handler.connection.fileno(), file.fileno(), offset,
                                        min(4 * MIB, end - offset))
                    if count == 0:
                        break
                    offset += count
                    sent += count
            except OSError:
                handler.close_connection = True
        if stop is not None and offset >= stop:
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
            handler.connection.close()
            handler.close_connection = True
        self.note(path, wanted, condition, status, sent)

    def note(self, *entry):
        with self.lock:
            self.log.append(entry)

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


ACCESS_LOG = ("log_format ranges '$uri \"$http_range\" \"$http_if_range\" $status "
              "$body_bytes_sent';")
ACCESS_LINE = r'(\S+) "(.*)" "(.*)" (\d+) (\d+)$'


def nginx_answers(path):
    """The answers in an access log of format "ranges": (path, Range, If-Range, status, body
    bytes sent), with None for a header the request did not carry."""
    answers = []
    with open(path) as file:
        for line in file:
            found = re.match(ACCESS_LINE, line.strip())
            if found:
                uri, wanted, condition, status, sent = found.groups()
                answers.append((uri, None if wanted == "-" else wanted,
                                None if condition == "-" else condition.replace("\\x22", '"'),
                                int(status), int(sent)))
    return answers


def throttled_nginx(work, root, port, rate):
    """nginx serving root at `rate` per connection (an nginx size: "96m"), logging every
    answer in the "ranges" format to work/nginx/access.log."""
    prefix = os.path.join(work, "nginx")
    return Nginx(prefix, root, port, http_extra=ACCESS_LOG,
                 server_extra="limit_rate %s; access_log %s/access.log ranges;" % (
                     rate, prefix)), os.path.join(prefix, "access.log")


def publish(payload, source, text, digest, stamp):
    """Puts source in place of the served payload (a copy renamed over it, with the
    modification time `stamp`, so nginx names a new version) and, when digest is given,
    the signature text `text` naming it."""
    fresh = payload + ".new"
    shutil.copyfile(source, fresh)
    os.utime(fresh, (stamp, stamp))
    os.replace(fresh, payload)
    if digest is not None:
        write_bytes(text, (digest + "\n").encode())


def kill_at(updater, game, share, log_path):
    """Starts `updater -auto` in game and kills it (SIGKILL) once its partial of
    data/pak4.pak holds `share` of the package; returns the partial's size afterwards."""
    partial = os.path.join(game, "data", "pak4.pak.qvpart")
    with open(log_path, "wb") as output:
        process = subprocess.Popen([updater, "-auto"], cwd=game, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 120
        while process.poll() is None and time.monotonic() < deadline:
            if os.path.exists(partial) and os.path.getsize(partial) >= share * LARGE_FILE:
                break
            time.sleep(0.005)
        if process.poll() is not None:
            raise RuntimeError("qv_upd ended before %d%% of the download; see %s" % (
                100 * share, log_path))
    finally:
        process.kill()
        process.wait()
    return os.path.getsize(partial)


def settle(log_path, package_answers):
    """The access log's entries once it holds at least `package_answers` answers to the
    package and has stayed the same for 0.2 s (nginx logs a connection its client dropped a
    little later; 5 s at most)."""
    entries = None
    for _ in range(100):
        time.sleep(0.05)
        seen, entries = entries, nginx_answers(log_path)
        if len(package_answers_in(entries)) >= package_answers and seen == entries:
            time.sleep(0.15)
            if nginx_answers(log_path) == entries:
                break
    return entries


def package_answers_in(entries):
    return [entry for entry in entries if entry[0] == PACKAGE_PATH]


def random_package(path):
    """Writes 512 MiB of random bytes to path; returns path and their MD5."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_file(path, random_chunks(LARGE_FILE))
    return path, md5_of_file(path)


def outdated_game(work):
    """A 512 MiB data/pak4.pak under work/www/QV13 and a game folder, work/game, in which
    it alone is outdated; returns the two folders and the package's MD5."""
    root, game = os.path.join(work, "www"), os.path.join(work, "game")
    _, package_md5 = random_package(os.path.join(root, "QV13", "pak4.pak"))
    lay_out(root, game, "pak4", "data/pak4.pak", package_md5)
    return root, game, package_md5


def bench_reset(args, work, servers):
    """The connection of a 512 MiB package is reset once at 60 %: the same run asks for the
    rest and completes. Counts the bytes the server sent against the file's size."""
    root, game, package_md5 = outdated_game(work)
    reset_at = int(0.6 * LARGE_FILE)
    server = RangeServer(args.port, root, {PACKAGE_PATH: reset_at})
    servers.append(server)
    log_path = os.path.join(work, "qv_upd.log")
    try:
        run = timed([os.path.join(args.build, "qv_upd"), "-auto"], cwd=game, stdout=log_path)
    finally:
        server.stop()
        servers.remove(server)
    target = os.path.join(game, "data", "pak4.pak")
    if md5_of_file(target) != package_md5 or os.path.exists(target + ".qvpart"):
        raise RuntimeError("reset: data/pak4.pak is not the server's file; see %s" % log_path)
    answers = package_answers_in(server.log)
    with open(log_path, "rb") as file:
        retried = file.read().count(b"Retrying data/pak4.pak from ")
    sent = sum(entry[4] for entry in answers)
    if len(answers) != 2 or retried != 1 or answers[1][3] != 206:
        raise RuntimeError("reset: expected one retry answered 206, got %r" % answers)
    log("reset: reset after byte %d; the retry asked %s (If-Range %s): 206; sent %d bytes "
        "for a %d-byte file; wall %.1f s, peak RSS %.1f MiB" % (
            reset_at, answers[1][1], answers[1][2], sent, LARGE_FILE, run.wall,
            run.max_rss_kib / 1024.0))
    shutil.rmtree(root)
    shutil.rmtree(game)
    return [("reset at 60 %: bytes sent / file (512 MiB)", Ratio([sent / LARGE_FILE]),
             -1.05)]


def bench_kill(args, work, servers):
    """A throttled 512 MiB download killed (SIGKILL) at 80 %; the next run asks once for the
    rest, from the kept size on, and the package matches its signature. Counts the bytes
    nginx sent over both runs against the file's size."""
    root, game, package_md5 = outdated_game(work)
    updater = os.path.join(args.build, "qv_upd")
    nginx, access = throttled_nginx(work, root, args.port, "96m")
    servers.append(nginx)
    try:
        kept = kill_at(updater, game, 0.8, os.path.join(work, "first.log"))
        entries = settle(access, 1)
        first, logged = package_answers_in(entries), len(entries)
        run = timed([updater, "-auto"], cwd=game, stdout=os.path.join(work, "second.log"))
        second = package_answers_in(settle(access, 2)[logged:])
    finally:
        nginx.stop()
        servers.remove(nginx)
    target = os.path.join(game, "data", "pak4.pak")
    if md5_of_file(target) != package_md5 or os.path.exists(target + ".qvpart"):
        raise RuntimeError("kill: data/pak4.pak does not match its signature")
    ranged = [entry for entry in second if entry[1] is not None]
    if len(second) != 1 or len(ranged) != 1 or ranged[0][3] != 206:
        raise RuntimeError("kill: expected one range request answered 206, got %r" % second)
    start = int(ranged[0][1][len("bytes="):-1])
    if start < kept:
        raise RuntimeError("kill: the range starts at %d, before the kept %d" % (start, kept))
    sent = sum(entry[4] for entry in first + second)
    log("kill: killed with %d bytes kept (%.1f %%); the next run asked %s (If-Range %s): "
        "206, %d bytes; range start - kept size = %d bytes; sent %d bytes in all for a "
        "%d-byte file; second run wall %.1f s" % (
            kept, 100.0 * kept / LARGE_FILE, ranged[0][1], ranged[0][2], ranged[0][4],
            start - kept, sent, LARGE_FILE, run.wall))
    shutil.rmtree(root)
    shutil.rmtree(game)
    return [("SIGKILL at 80 %: bytes sent, both runs / file", Ratio([sent / LARGE_FILE]),
             -1.05),
            ("SIGKILL at 80 %: range start - kept size", "%+d bytes" % (start - kept), None)]


def bench_changed(args, work, servers):
    """A throttled 512 MiB download killed at half way, and the package changed on the
    server before the next run: published whole (payload and signature text), the next run
    gets a 200, starts over and installs the new package; published payload first, the next
    run's range request names the old version and gets a 200 with the new payload, which
    does not match the old signature text and replaces nothing, and the run after the text
    installs it. Never a mix."""
    root, game = os.path.join(work, "www"), os.path.join(work, "game")
    payload = os.path.join(root, "QV13", "pak4.pak")
    text = os.path.join(root, "QV13", "pak4.md5")
    os.makedirs(os.path.dirname(payload))
    first_build, first_md5 = random_package(os.path.join(work, "build1.pak"))
    second_build, second_md5 = random_package(os.path.join(work, "build2.pak"))
    stamp = int(time.time()) - 3600
    publish(payload, first_build, text, first_md5, stamp)
    lay_out(root, game, "pak4", "data/pak4.pak", first_md5)
    updater = os.path.join(args.build, "qv_upd")
    target = os.path.join(game, "data", "pak4.pak")
    nginx, access = throttled_nginx(work, root, args.port, "96m")
    servers.append(nginx)
    figures = []
    try:
        # Published whole: the partial names another signature and goes; a plain 200.
        kept = kill_at(updater, game, 0.5, os.path.join(work, "first.log"))
        publish(payload, second_build, text, second_md5, stamp + 60)
        logged = len(settle(access, 1))
        run = timed([updater, "-auto"], cwd=game, stdout=os.path.join(work, "second.log"))
        entries = settle(access, 2)
        second, logged = package_answers_in(entries[logged:]), len(entries)
        if md5_of_file(target) != second_md5 or [entry[3] for entry in second] != [200]:
            raise RuntimeError("changed: the new package was not fetched whole and installed: "
                               "%r" % second)
        figures.append("published whole: kept %d bytes; next run asked %s, got %d with %d "
                       "bytes, installed the new package (wall %.1f s)" % (
                           kept, second[0][1] or "the whole file", second[0][3], second[0][4],
                           run.wall))

        # Payload first: the range request names the kept version, the server has another.
        write_bytes(target, OLD_PACKAGE)
        kept = kill_at(updater, game, 0.5, os.path.join(work, "third.log"))
        publish(payload, first_build, text, None, stamp + 120)
        logged = len(settle(access, 3))
        timed([updater, "-auto"], cwd=game, stdout=os.path.join(work, "fourth.log"), expect=3)
        entries = settle(access, 4)
        fourth, logged = package_answers_in(entries[logged:]), len(entries)
        # A resumed file that fails its signature is fetched once more, whole: here the 200
        # had already started it over, so that fetch fails the same way.
        if (not fourth or fourth[0][1] != "bytes=%d-" % kept or fourth[0][2] is None or
                any(entry[3] != 200 for entry in fourth) or
                any(entry[1] is not None for entry in fourth[1:])):
            raise RuntimeError("changed: expected a range request answered 200, got %r" %
                               fourth)
        if (open(target, "rb").read() != OLD_PACKAGE or
                os.path.exists(target + ".qvpart")):
            raise RuntimeError("changed: a payload that does not match its text replaced "
                               "the package, or its partial stayed")
        write_bytes(text, (first_md5 + "\n").encode())
        timed([updater, "-auto"], cwd=game, stdout=os.path.join(work, "fifth.log"))
        fifth = package_answers_in(settle(access, 5)[logged:])
        if md5_of_file(target) != first_md5 or [entry[3] for entry in fifth] != [200]:
            raise RuntimeError("changed: the package was not installed once its text came: "
                               "%r" % fifth)
        figures.append("payload first: kept %d bytes; next run asked %s with If-Range %s, "
                       "got %d with %d bytes, then %d more whole fetch(es) of %d bytes; exit "
                       "status 3, the old package stayed; the run after the text got %d and "
                       "installed it" % (
                           kept, fourth[0][1], fourth[0][2], fourth[0][3], fourth[0][4],
                           len(fourth) - 1, sum(entry[4] for entry in fourth[1:]),
                           fifth[0][3]))
    finally:
        nginx.stop()
        servers.remove(nginx)
    for figure in figures:
        log("changed: " + figure)
    shutil.rmtree(root)
    shutil.rmtree(game)
    for path in (first_build, second_build):
        os.unlink(path)
    return [("package changed between runs: a 200, new file", "whole, never mixed", None)]


# ---------------------------------------------------------------------------------------


def work_folder():
    """A temporary folder on tmpfs when it has room for the largest step (about 2 GiB), so
    that disk write-back does not blur the timings; else the system's temporary folder."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and shutil.disk_usage(shm).free > 4 * 1024 * MIB:
        return tempfile.mkdtemp(prefix="qv_bench.", dir=shm)
    return tempfile.mkdtemp(prefix="qv_bench.")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--port", type=int, default=47641)
    parser.add_argument("--runs", type=int, default=7, help="runs per side (at least 5)")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--disk", action="store_true",
                        help="work on the disk instead of tmpfs, so that the syncs cost what "
                        "they cost a player")
    parser.add_argument("only", nargs="*", help="some of md5, digest, download, archive, "
                        "download-manifest, archive-manifest, no-update, download-https, "
                        "extract, patch, patch-update, patch-update-warm, verify, reset, "
                        "kill, changed, no-update-cache, limit, crowd "
                        "(default: all)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    every = ["md5", "digest", "download", "archive", "download-manifest", "archive-manifest",
             "no-update", "download-https", "extract", "patch", "patch-update",
             "patch-update-warm", "verify", "reset", "kill", "changed", "no-update-cache",
             "limit", "crowd"]
    chosen = args.only or every
    if any(name not in every for name in chosen):
        parser.error("comparisons are: %s" % ", ".join(every))
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    if not args.no_build:
        log("building %s ..." % args.build)
        build(args.build, args.port)
        if "download-https" in chosen:
            build_https(args.build, args.port)

    global RUNNER, RESULT_PATH
    RUNNER = os.path.join(args.build, "bench", "bench_run")
    work = tempfile.mkdtemp(prefix="qv_bench.", dir="/var/tmp") if args.disk else work_folder()
    RESULT_PATH = os.path.join(work, "run.txt")
    servers = []

    def on_signal(number, _frame):
        raise KeyboardInterrupt("signal %d" % number)

    signal.signal(signal.SIGTERM, on_signal)
    rows = []
    started = time.monotonic()
    try:
        log("load before: %s" % open("/proc/loadavg").read().strip())
        for name in chosen:
            log("running %s ..." % name)
            if name == "md5":
                rows += bench_md5(args, work)
            elif name == "digest":
                rows += bench_digest(args, work)
            elif name == "download":
                rows += bench_download(args, work, servers, "pak4")
            elif name == "archive":
                rows += bench_download(args, work, servers, "pak6")
            elif name == "download-manifest":
                rows += bench_download(args, work, servers, "pak4", manifest=True)
            elif name == "archive-manifest":
                rows += bench_download(args, work, servers, "pak6", manifest=True)
            elif name == "no-update":
                rows += bench_no_update(args, work, servers)
            elif name == "download-https":
                rows += bench_download(args, work, servers, "pak4", secure=True)
            elif name == "extract":
                rows += bench_extract(args, work)
            elif name == "patch":
                rows += bench_patch(args, work)
            elif name == "patch-update":
                rows += bench_patch_update(args, work, servers)
            elif name == "patch-update-warm":
                rows += bench_patch_update(args, work, servers, warm=True)
            elif name == "no-update-cache":
                rows += bench_no_update_cache(args, work, servers)
            elif name == "limit":
                rows += bench_limit(args, work, servers)
            elif name == "crowd":
                rows += bench_crowd(args, work, servers)
            elif name == "verify":
                rows += bench_verify(args, work)
            elif name == "reset":
                rows += bench_reset(args, work, servers)
            elif name == "kill":
                rows += bench_kill(args, work, servers)
            else:
                rows += bench_changed(args, work, servers)
        log("load after: %s" % open("/proc/loadavg").read().strip())
    finally:
        for server in list(servers):
            server.stop()
        shutil.rmtree(work, ignore_errors=True)

    # A positive limit is a floor (faster is larger), a negative one a ceiling; a row without
    # one states a finding whose checks passed (a failed check raises before the table).
    failed = 0
    print("%-46s %-34s %-8s %s" % ("comparison", "ratio (median, paired range)", "target",
                                   "result"))
    for label, ratio, limit in rows:
        if limit is None:
            print("%-46s %-34s %-8s %s" % (label, ratio, "", "ok"))
            continue
        value = ratio.median()
        ok = value >= limit if limit > 0 else value <= -limit
        failed += not ok
        target = (">= %g" if limit > 0 else "<= %g") % abs(limit)
        text = ratio.text() if len(ratio.pairs) > 1 else "%#.4g" % value
        print("%-46s %-34s %-8s %s" % (label, text, target, "ok" if ok else "MISSED"))
    print("%d runs per side; %.0f s in all" % (args.runs, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
