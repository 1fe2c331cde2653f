#!/usr/bin/env python3
"""Soak: runs the real updater many times against a server that injects random faults, and
checks after every run that no fault cost the player a file.

    soak.py --build build-test [--runs 200] [--seed N]
    soak.py --exe PATH --port PORT [--stall SECONDS] ...

Each run starts from a game folder whose three packages are each old, already new or
missing (pak4.pak plain, pak6.pak and pak5.pak arriving as zips), holding the partial
downloads (*.qvpart and their *.qvpart.meta) the runs before it kept; it runs "-auto" or
"-silent" and lets the server fail a random share of the answers (see hostile_server.py).
The server names every file's version (ETag; pak5.zip only a Last-Modified date) and serves
ranges, so a download cut by a fault is retried for its rest within the run, and one that a
run could not finish is resumed by a later run. Some runs are interrupted: the server sends
the updater SIGINT (Ctrl-C) from inside a package's body. Between runs the server may
re-upload a payload as it is (same bytes, a new version, so a resumed download gets the
whole file again), or publish a new build of a package, its payload sometimes one run before
its signature text (the maintainer's upload order).

After every run: every catalogue file is its old or its new version byte for byte (the new
one being what the signature text names); no "*.qvtmp" and no zip is left and nothing else
appeared, but for kept partials with their side files; a package installed by the run left
no partial; the exit status is 0 or 3 (130 with the cancel line last, for an interrupted
run); the run ended within its time bound (twice the stall limit plus 1.25 times the delays
the server caused, plus the retry pauses); and under "-auto" a package that did not become
new has its failure reported in its item's text.

The report gives the runs, the faults injected by kind, the runs that retried and that
resumed a download, the answers to range requests, the bytes re-sent, every violation with
the run that had it, and the updater's peak memory (max RSS), which must not grow from the
first tenth of the runs to the last. Bytes re-sent = payload bytes sent - payload bytes
installed, where payload bytes sent are the body bytes of the server's 200 and 206 answers
to pak4.pak, pak6.zip and pak5.zip over all runs (no headers, chunk framing or error pages),
and payload bytes installed add, for each run that made a package new, the size of the file
it was served as (pak4.pak, or the package's zip). Exit status 1 on any violation.
"""
import argparse
import collections
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
sys.path.insert(0, HERE)

DEFAULT_SEED = 20261214
HARD_LIMIT = 180        # seconds after which a run is killed as hung, whatever its bound
MEMORY_SLACK = 1.10     # the last tenth's peak may exceed the first tenth's by this factor...
MEMORY_SLACK_KIB = 512  # ...plus this much, for the allocator's noise

# Each package, the file it is served as, and its signature text.
PACKAGES = {"data/pak4.pak": ("pak4.pak", "pak4.md5"),
            "data/pak6.pak": ("pak6.zip", "pak6.md5"),
            "data/pak5.pak": ("pak5.zip", "pak5.md5")}
STATES = (("old", 6), ("new", 2), ("missing", 2))  # how each package starts, with weights
INTERRUPTED = 0.2       # share of runs the server interrupts inside a package's body
TOUCHED = 0.05          # share of runs before which a payload is re-uploaded as it is...
TOUCHED_HELD = 0.3      # ...or, when the folder holds partials, one of their payloads
REBUILT = 0.04          # share of runs before which a package gets a new build...
PAYLOAD_FIRST = 0.5     # ...whose payload is, this often, up one run before its text
CANCELLED = b"\nCancelled: nothing was replaced; the download resumes on the next run.\n"


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", help="a test build folder: takes its qv_upd, port and "
                                        "stall limit from there")
    parser.add_argument("--exe")
    parser.add_argument("--port", type=int)
    parser.add_argument("--stall", type=float, default=3.0, help="the build's stall limit")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--max-share", type=float, default=0.5,
                        help="each run fails a share of answers drawn from 0 to this")
    options = parser.parse_args(argv)
    if options.build:
        cache = read_cache(os.path.join(options.build, "CMakeCache.txt"))
        options.exe = options.exe or os.path.join(options.build, "qv_upd")
        options.port = options.port or int(cache["QV_TEST_PORT"])
        options.stall = float(cache.get("QV_STALL_SECONDS", options.stall))
    if not options.exe or not options.port:
        parser.error("give --build, or --exe and --port")
    return options


def read_cache(path):
    values = {}
    with open(path) as handle:
        for line in handle:
            match = re.match(r"(\w+):\w+=(.*)$", line.strip())
            if match:
                values[match.group(1)] = match.group(2)
    return values


# The environment must name the updater before faultkit is imported.
OPTIONS = parse(sys.argv[1:]) if __name__ == "__main__" else None
if OPTIONS:
    os.environ["QV_UPD"] = os.path.abspath(OPTIONS.exe)
    os.environ["QV_TEST_PORT"] = str(OPTIONS.port)
    os.environ["QV_STALL_SECONDS"] = str(OPTIONS.stall)

import faultkit  # noqa: E402
from casekit import md5, zip_of  # noqa: E402
from faultkit import GAME, GameFolder  # noqa: E402
from hostile_server import KINDS, HostileServer  # noqa: E402


def build_of(path, number, seed):
    """Build `number` of a package. Sizes keep a slow body near a second or two; pak5's
    entry is compressible, pak6's is not."""
    noise = random.Random("%d %s %d" % (seed, path, number))
    if path == "data/pak4.pak":
        return noise.randbytes(192 << 10)
    if path == "data/pak6.pak":
        return noise.randbytes(160 << 10)
    return b"PAK5 32-bit textures, build %d\n" % (number + 3) * 20000


class Release:
    """The server's folder: for each package the builds made so far, the one its signature
    text names and the one its payload holds (ahead of the text while an upload is half
    done)."""

    def __init__(self, seed):
        self.seed = seed
        self.folder = tempfile.mkdtemp(prefix="qv-soak-release-")
        self.builds = {path: [build_of(path, 0, seed)] for path in PACKAGES}
        self.named = dict.fromkeys(PACKAGES, 0)
        self.held = dict.fromkeys(PACKAGES, 0)
        self.payloads = {}  # (path, build number) -> the bytes served
        self.write()

    def new(self, path):
        """What the signature text of path names: the version a run may install."""
        return self.builds[path][self.named[path]]

    def payload(self, path, number=None):
        number = self.held[path] if number is None else number
        if (path, number) not in self.payloads:
            data = self.builds[path][number]
            if path.endswith("pak4.pak"):
                self.payloads[(path, number)] = data
            else:
                self.payloads[(path, number)] = zip_of({os.path.basename(path): data})
        return self.payloads[(path, number)]

    def rebuild(self, path, payload_first):
        """A new build of path; its text follows at once, or with catch_up()."""
        self.builds[path].append(build_of(path, len(self.builds[path]), self.seed))
        self.held[path] = len(self.builds[path]) - 1
        if not payload_first:
            self.named[path] = self.held[path]
        self.write()

    def catch_up(self):
        """Uploads the signature texts that lag behind their payloads; True when any did."""
        behind = [path for path in PACKAGES if self.named[path] != self.held[path]]
        for path in behind:
            self.named[path] = self.held[path]
        if behind:
            self.write()
        return bool(behind)

    def write(self):
        files = faultkit.release()
        for path, (served, text) in PACKAGES.items():
            files[served] = self.payload(path)
            files[text] = md5(self.new(path)) + b"\n"
        faultkit.write_files(os.path.join(self.folder, "QV13"), files)


def item_text(output, path):
    """The part of a run's output that belongs to the catalogue item of `path`."""
    name = os.path.basename(path)
    start = output.find("\n%s: " % name)
    if start < 0:
        return ""
    end = output.find("\n" + "-" * 63 + "\n", start + 1)
    return output[start:end if end >= 0 else len(output)]


def updater_pid(run):
    """The updater's process id: GNU time starts it as its only child."""
    pid = run.process.pid
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as handle:
            children = [int(word) for word in handle.read().split()]
    except OSError:
        children = []
    return children[0] if children else pid


def kept_partials(game):
    """{relative path: bytes} of the partial downloads in the folder that have their side
    files, and of those side files (a lone one is a violation of its own run, not carried)."""
    names = set(game.temporaries())
    kept = {}
    for name in names:
        if name.endswith(".qvpart") and name + ".meta" in names:
            for each in (name, name + ".meta"):
                with open(game.join(each), "rb") as handle:
                    kept[each] = handle.read()
    return kept


class Soak:

    def __init__(self, options):
        self.options = options
        self.release = Release(options.seed)
        self.kept = {}           # the partials the last run left, carried into the next
        self.injected = collections.Counter()
        self.ranges = collections.Counter()
        self.events = collections.Counter()
        self.requests = 0
        self.violations = []
        self.peaks = []          # max RSS of each run, KiB
        self.ratios = []         # run time / its bound
        self.updated = collections.Counter()
        self.handoffs = 0        # runs that handed the updater's own file to the browser
        self.sent = 0            # payload bytes the server sent
        self.installed = 0       # payload bytes of the packages that ended installed

    def between_runs(self, chooser, server):
        """What the maintainer did since the last run, drawn from the run's own source."""
        if self.release.catch_up():
            self.events["signature texts uploaded after their payloads"] += 1
        # A re-upload matters to a player who holds a partial of that file: it is drawn more
        # often then, and for that file.
        holding = sorted(path for path, (served, _) in PACKAGES.items()
                         if "data/%s.qvpart" % served in self.kept)
        if chooser.random() < (TOUCHED_HELD if holding else TOUCHED):
            path = chooser.choice(holding or sorted(PACKAGES))
            server.touch("/QV13/" + PACKAGES[path][0])
            self.events["payloads re-uploaded as they were (new version)"] += 1
        if chooser.random() < REBUILT:
            payload_first = chooser.random() < PAYLOAD_FIRST
            self.release.rebuild(chooser.choice(sorted(PACKAGES)), payload_first)
            self.events["new builds published"] += 1
            self.events["new builds whose payload went up one run early"] += payload_first

    def one_run(self, number, run_seed, server):
        chooser = random.Random(run_seed)
        self.between_runs(chooser, server)
        states = {path: chooser.choices([s for s, _ in STATES], [w for _, w in STATES])[0]
                  for path in PACKAGES}
        mode = chooser.choice(("-auto", "-silent"))
        share = chooser.uniform(0.0, self.options.max_share)
        news = {path: self.release.new(path) for path in PACKAGES}
        before = dict(GAME)
        for path, state in states.items():
            before[path] = {"old": GAME[path], "new": news[path], "missing": None}[state]
        files = {path: data for path, data in before.items() if data is not None}
        files.update(self.kept)
        table = faultkit.versions(before, news)
        outdated = [path for path in sorted(PACKAGES) if states[path] != "new"]
        interrupt = outdated and chooser.random() < INTERRUPTED
        if interrupt:
            stopped = chooser.choice(outdated)
            at = chooser.uniform(0.1, 0.9)

        server.arm(run_seed, share)
        received = len(server.requests)
        with GameFolder(files) as game:
            browser_log = os.path.join(game.scratch, "browser.log")
            started = threading.Event()
            holder = []
            if interrupt:
                def ctrl_c():
                    started.wait(10)
                    os.kill(updater_pid(holder[0]), signal.SIGINT)
                server.interrupt("/QV13/" + PACKAGES[stopped][0], at, ctrl_c)
            run = faultkit.Run(game, (mode,), measure=True,
                               env={"QV_BROWSER_LOG": browser_log})
            holder.append(run)
            started.set()
            run.wait(HARD_LIMIT)
            problems = faultkit.violations(game, table)
            finals = {path: faultkit.file_digest(game.join(path)) for path in PACKAGES}
            handed_off = os.path.exists(browser_log)
            self.kept = kept_partials(game)
        interrupted = server.interrupted > 0
        self.handoffs += handed_off
        self.requests += len(server.requests) - received
        self.injected.update(server.injected)
        self.ranges.update(server.ranges)
        self.sent += sum(server.sent["/QV13/" + served] for served, _ in PACKAGES.values())
        self.events["runs interrupted by SIGINT inside a download"] += interrupted
        # Told by the requests, since -silent prints nothing: a payload asked for again in
        # the same run was retried (or started over); one whose first request of the run
        # names a range resumed what an earlier run kept.
        asked = collections.defaultdict(list)
        for request in server.requests[received:]:
            asked[request.path].append(request)
        payloads = [asked["/QV13/" + served] for served, _ in PACKAGES.values()]
        retried = sum(max(0, len(requests) - 1) for requests in payloads)
        resumed = sum(1 for requests in payloads if requests and "Range" in requests[0].headers)
        self.events["runs that asked for a payload again"] += retried > 0
        self.events["payload requests repeated within a run"] += retried
        self.events["runs that resumed a kept partial"] += resumed > 0
        self.events["partials resumed"] += resumed
        # A download cut by the network is tried again after 1 s and 2 s: three packages
        # may each spend those pauses.
        bound = 2 * self.options.stall + 1.25 * server.delay + 3 * (1 + 2)

        if run.status is None:
            problems.append("no end within %ds: killed" % HARD_LIMIT)
        elif interrupted:
            # -silent prints nothing, the cancel line neither.
            said = run.output.endswith(CANCELLED) or mode == "-silent"
            if run.status != 130 or not said:
                problems.append("interrupted inside a download, yet exit status %s%s" % (
                    run.status, "" if said else " and no cancel line at the end"))
        elif run.status not in (0, 3):
            problems.append("exit status %d" % run.status)
        if run.seconds > bound:
            problems.append("took %.1fs, bound %.1fs" % (run.seconds, bound))
        if mode == "-auto" and run.status == 0 and not handed_off and any(
                finals[path] != table[path][1] for path in PACKAGES):
            problems.append("exit status 0, yet a package did not become new")
        for path in PACKAGES:
            became_new = finals[path] == table[path][1]
            installed = became_new and states[path] != "new"
            self.updated[path] += installed
            if installed:
                self.installed += len(self.release.payload(path, self.release.named[path]))
                partial = "data/%s.qvpart" % PACKAGES[path][0]
                if partial in self.kept or partial + ".meta" in self.kept:
                    problems.append("%s was installed, yet its partial stayed" % path)
            if mode == "-auto" and not became_new and not interrupted:
                said = item_text(run.text, path)
                if not said and handed_off:
                    continue  # the run ended at the hand-off, before this item
                if "Error" not in said and "No HTTP Signature!" not in said:
                    problems.append("%s (%s before) did not become new, and its text names "
                                    "no failure: %r" % (path, states[path], said))
        if run.peak_kib is not None:
            self.peaks.append(run.peak_kib)
        self.ratios.append(run.seconds / bound)
        for problem in problems:
            self.violations.append("run %d (replay: --seed %d --runs %d; %s, %s, share %.2f%s): "
                                   "%s" % (number, self.options.seed, number, mode,
                                           ",".join(states[p] for p in sorted(PACKAGES)),
                                           share, ", interrupted" if interrupted else "",
                                           problem))
        if problems and mode == "-auto":
            self.violations.append("    its output:\n" + run.text)
        return not problems

    def run(self):
        options = self.options
        master = random.Random(options.seed)
        seeds = [master.getrandbits(32) for _ in range(options.runs)]
        print("soak: %d runs of %s, seed %d (replay with --seed %d), stall limit %gs" % (
            len(seeds), options.exe, options.seed, options.seed, options.stall), flush=True)
        started = time.monotonic()
        server = HostileServer(options.port).start()
        server.serve_folder(self.release.folder)
        server.dated_only.add("/QV13/pak5.zip")
        try:
            for number, run_seed in enumerate(seeds, 1):
                good = self.one_run(number, run_seed, server)
                if not good or number % 10 == 0 or number == len(seeds):
                    print("  run %d/%d %s (%.0fs)" % (number, len(seeds),
                                                     "ok" if good else "VIOLATION",
                                                     time.monotonic() - started), flush=True)
        finally:
            server.stop()
        return self.report(time.monotonic() - started)

    def report(self, seconds):
        if not self.peaks:
            self.peaks = [0]
        tenth = max(1, len(self.peaks) // 10)
        first, last = max(self.peaks[:tenth]), max(self.peaks[-tenth:])
        grew = last > first * MEMORY_SLACK + MEMORY_SLACK_KIB
        if grew:
            self.violations.append("peak memory grew: first tenth %d KiB, last tenth %d KiB"
                                   % (first, last))
        print("runs: %d in %.0fs; requests: %d; packages installed: %s" % (
            len(self.peaks), seconds, self.requests,
            ", ".join("%s %d" % (os.path.basename(p), self.updated[p]) for p in PACKAGES)))
        print("faults injected: %d (%s)" % (sum(self.injected.values()), ", ".join(
            "%s %d" % (kind, self.injected[kind]) for kind in KINDS)))
        print("answers to range requests: %d (%s)" % (sum(self.ranges.values()), ", ".join(
            "%s %d" % item for item in sorted(self.ranges.items()))))
        for event in ("runs that asked for a payload again",
                      "payload requests repeated within a run",
                      "runs that resumed a kept partial", "partials resumed",
                      "runs interrupted by SIGINT inside a download",
                      "payloads re-uploaded as they were (new version)", "new builds published",
                      "new builds whose payload went up one run early",
                      "signature texts uploaded after their payloads"):
            print("%s: %d" % (event, self.events[event]))
        kept = sum(len(data) for name, data in self.kept.items() if name.endswith(".qvpart"))
        resent = self.sent - self.installed
        print("payload bytes sent: %d; installed: %d; re-sent: %d (%.1f%% of installed; %d of "
              "them kept in partials after the last run)" % (
                  self.sent, self.installed, resent,
                  100.0 * resent / max(1, self.installed), kept))
        print("  (sent: body bytes of 200 and 206 answers to pak4.pak, pak6.zip, pak5.zip; "
              "installed: the served size of each package a run made new; re-sent = sent - "
              "installed)")
        # A cut signature text of qv_upd.exe never matches, so the updater offers itself.
        print("runs that ended by handing qv_upd.exe to the browser: %d" % self.handoffs)
        print("time: longest run used %.0f%% of its bound" % (100 * max(self.ratios)))
        print("peak memory (max RSS): %d KiB overall; first tenth %d KiB, last tenth %d KiB"
              % (max(self.peaks), first, last))
        print("violations: %d" % sum(not v.startswith("    ") for v in self.violations))
        for violation in self.violations:
            print("  " + violation)
        return 1 if self.violations else 0


def main():
    soak = Soak(OPTIONS)
    try:
        return soak.run()
    finally:
        shutil.rmtree(soak.release.folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
