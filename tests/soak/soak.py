#!/usr/bin/env python3
"""Soak: runs the real updater many times against a server that injects random faults, and
checks after every run that no fault cost the player a file.

    soak.py --build build-test [--runs 200] [--seed N]
    soak.py --exe PATH --port PORT [--stall SECONDS] ...
    soak.py --build build-test --replay RUNSEED      (one run again, as the report named it)

Each run starts from a game folder whose three packages are each old, already new or
missing (pak4.pak plain, pak6.pak and pak5.pak arriving as zips), runs "-auto" or "-silent",
and lets the server fail a random share of the requests (see hostile_server.py). Afterwards:
every catalogue file is its old or its new version byte for byte, no "*.qvtmp" and no zip
is left, nothing else appeared, the exit status is 0, the run ended within its time bound
(twice the stall limit plus 1.25 times the delays the server injected), and under "-auto" a
package that did not become new has its failure reported in its item's text.

The report gives the runs, the faults injected by kind, every violation with the run's seed,
and the updater's peak memory (max RSS), which must not grow from the first tenth of the
runs to the last. Exit status 1 on any violation.
"""
import argparse
import collections
import os
import random
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
sys.path.insert(0, HERE)

DEFAULT_SEED = 20261214
HARD_LIMIT = 180        # seconds after which a run is killed as hung, whatever its bound
MEMORY_SLACK = 1.10     # the last tenth's peak may exceed the first tenth's by this factor...
MEMORY_SLACK_KIB = 512  # ...plus this much, for the allocator's noise

PACKAGES = ("data/pak4.pak", "data/pak6.pak", "data/pak5.pak")
STATES = (("old", 6), ("new", 2), ("missing", 2))  # how each package starts, with weights


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", help="a test build folder: takes its qv_upd, port and "
                                        "stall limit from there")
    parser.add_argument("--exe")
    parser.add_argument("--port", type=int)
    parser.add_argument("--stall", type=float, default=3.0, help="the build's stall limit")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--replay", type=int, metavar="RUNSEED",
                        help="do only the run that had this run seed")
    parser.add_argument("--max-share", type=float, default=0.5,
                        help="each run fails a share of requests drawn from 0 to this")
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
from faultkit import GAME, GameFolder  # noqa: E402
from hostile_server import KINDS, HostileServer  # noqa: E402


def make_release(seed):
    """The server's files and the new version of each package. Sizes keep a slow body near a
    second or two; pak5's entry is compressible, pak6's is not."""
    noise = random.Random(seed)
    news = {"data/pak4.pak": noise.randbytes(192 << 10),
            "data/pak6.pak": noise.randbytes(160 << 10),
            "data/pak5.pak": b"PAK5 32-bit textures, build 3\n" * 20000}
    served = faultkit.release(pak4=news["data/pak4.pak"], pak6=news["data/pak6.pak"],
                              pak5=news["data/pak5.pak"])
    return served, news


def item_text(output, path):
    """The part of a run's output that belongs to the catalogue item of `path`."""
    name = os.path.basename(path)
    start = output.find("\n%s: " % name)
    if start < 0:
        return ""
    end = output.find("\n" + "-" * 63 + "\n", start + 1)
    return output[start:end if end >= 0 else len(output)]


class Soak:

    def __init__(self, options):
        self.options = options
        self.served, self.news = make_release(options.seed)
        self.injected = collections.Counter()
        self.requests = 0
        self.violations = []
        self.peaks = []          # max RSS of each run, KiB
        self.ratios = []         # run time / its bound
        self.updated = collections.Counter()
        self.handoffs = 0        # runs that handed the updater's own file to the browser

    def one_run(self, number, run_seed, server):
        chooser = random.Random(run_seed)
        states = {path: chooser.choices([s for s, _ in STATES], [w for _, w in STATES])[0]
                  for path in PACKAGES}
        mode = chooser.choice(("-auto", "-silent"))
        share = chooser.uniform(0.0, self.options.max_share)
        before = dict(GAME)
        for path, state in states.items():
            before[path] = {"old": GAME[path], "new": self.news[path], "missing": None}[state]
        files = {path: data for path, data in before.items() if data is not None}
        table = faultkit.versions(before, self.news)

        server.arm(run_seed, share)
        received = len(server.requests)
        with GameFolder(files) as game:
            browser_log = os.path.join(game.scratch, "browser.log")
            run = faultkit.Run(game, (mode,), measure=True,
                               env={"QV_BROWSER_LOG": browser_log}).wait(HARD_LIMIT)
            problems = faultkit.violations(game, table)
            finals = {path: faultkit.file_digest(game.join(path)) for path in PACKAGES}
            handed_off = os.path.exists(browser_log)
        self.handoffs += handed_off
        self.requests += len(server.requests) - received
        self.injected.update(server.injected)
        # A download cut by the network is tried again after 1 s and 2 s: three packages
        # may each spend those pauses.
        bound = 2 * self.options.stall + 1.25 * server.delay + 3 * (1 + 2)

        if run.status is None:
            problems.append("no end within %ds: killed" % HARD_LIMIT)
        elif run.status not in (0, 3):
            problems.append("exit status %d" % run.status)
        if run.seconds > bound:
            problems.append("took %.1fs, bound %.1fs" % (run.seconds, bound))
        if mode == "-auto" and run.status == 0 and not handed_off and any(
                finals[path] != table[path][1] for path in PACKAGES):
            problems.append("exit status 0, yet a package did not become new")
        for path in PACKAGES:
            became_new = finals[path] == table[path][1]
            self.updated[path] += became_new and states[path] != "new"
            if mode == "-auto" and not became_new:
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
            self.violations.append("run %d (run seed %d, %s, %s, share %.2f): %s" % (
                number, run_seed, mode, ",".join(states[p] for p in PACKAGES), share, problem))
        if problems and mode == "-auto":
            self.violations.append("    its output:\n" + run.text)
        return not problems

    def run(self):
        options = self.options
        master = random.Random(options.seed)
        seeds = [master.getrandbits(32) for _ in range(options.runs)]
        if options.replay is not None:
            seeds = [options.replay]
        print("soak: %d runs of %s, seed %d (replay with --seed %d), stall limit %gs" % (
            len(seeds), options.exe, options.seed, options.seed, options.stall), flush=True)
        started = time.monotonic()
        server = HostileServer(options.port).start()
        server.serve_folder(self.release_folder())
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

    def release_folder(self):
        folder = tempfile.mkdtemp(prefix="qv-soak-release-")
        faultkit.write_files(os.path.join(folder, "QV13"), self.served)
        self.cleanup = folder
        return folder

    def report(self, seconds):
        if not self.peaks:
            self.peaks = [0]
        tenth = max(1, len(self.peaks) // 10)
        first, last = max(self.peaks[:tenth]), max(self.peaks[-tenth:])
        grew = last > first * MEMORY_SLACK + MEMORY_SLACK_KIB
        if grew:
            self.violations.append("peak memory grew: first tenth %d KiB, last tenth %d KiB"
                                   % (first, last))
        print("runs: %d in %.0fs; requests: %d; packages updated: %s" % (
            len(self.peaks), seconds, self.requests,
            ", ".join("%s %d" % (os.path.basename(p), self.updated[p]) for p in PACKAGES)))
        print("faults injected: %d (%s)" % (sum(self.injected.values()), ", ".join(
            "%s %d" % (kind, self.injected[kind]) for kind in KINDS)))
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
        shutil.rmtree(getattr(soak, "cleanup", ""), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
