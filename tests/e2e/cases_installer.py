"""Installers: fetched only with their signature, downloaded into a private folder, run only
when signed by the publisher key for the name they are served as and no older than what
already ran for the record that offered them, whatever its name, started cleanly, and
reported when they cannot start."""
import re

from casekit import (CHECKS, GAME, NEW, Signature, all_current_except, downloaded, installer,
                     offer, release, run)

NEWQ = NEW["quorvalin.exe"]
SETUP = installer()
NAME = "quorvalin_setup.exe"
SIGNATURE_ONLY = CHECKS[:4] + [NAME + ".minisig"] + CHECKS[4:]
BOTH = CHECKS[:4] + [NAME + ".minisig", NAME] + CHECKS[4:]
# What the updater remembers after running quorvalin_setup.exe, whatever its timestamp.
STATE_AFTER_RUN = re.compile(rb"installer quorvalin\.exe \d+\n")


def comment(timestamp=None, file=NAME):
    """A trusted comment as minisign writes it, with the given fields (None: left out)."""
    fields = []
    if timestamp is not None:
        fields.append("timestamp:%d" % timestamp)
    if file is not None:
        fields.append("file:%s" % file)
    return "\t".join(fields + ["hashed"])


def quorvalin_installer(name, served=SETUP, signature=True, args=("-auto",), stdin=None,
                        runs=(("/S",),), text_after=None, error=None, before=None,
                        after=None, exit=None):
    """quorvalin.exe is outdated and its name text names quorvalin_setup.exe, served as
    `served` with the signature `signature` (True: a good one over `served`; None: none). A
    good installer is announced, run, remembered and removed; a bad one is removed with the
    reason `error` ("failed signature verification (REASON)"). `text_after` replaces what
    follows the download."""
    files = {**release(quorvalin=NEWQ), NAME: served}
    if signature is True:
        signature = Signature(served)
    if signature is not None:
        files[NAME + ".minisig"] = signature
    text = [offer("quorvalin.exe", NAME)] + downloaded(NAME, len(served))
    if text_after is not None:
        text += text_after
    elif error is None:
        text.append("Starting Quorvalin v1.3 Upgrade...\n")
    else:
        text.append("Error: installer %s failed signature verification (%s)\n" % (NAME, error))
    if after is None:
        after = {".qv_upd_state": STATE_AFTER_RUN} if error is None and text_after is None else {}
    if exit is None:  # a refused installer, or one that cannot start, is a failed item
        exit = 0 if error is None and text_after is None else 3
    return {"name": name, "args": list(args), "stdin": stdin, "exit": exit,
            "before": before or GAME, "files": files,
            "stdout": run(*all_current_except(1, text)),
            "installer_runs": [list(run_args) for run_args in runs],
            "after": after, "requested": BOTH}


def older(name, served_timestamp, state, runs, after_state=None):
    """A run state that remembers `state`, and an installer signed at `served_timestamp`
    (None: its comment has no timestamp). Runs when not older; the state then keeps the
    newest."""
    case = quorvalin_installer(
        name, signature=Signature(SETUP, comment=comment(served_timestamp)),
        before={**GAME, ".qv_upd_state": state}, runs=runs,
        error=None if runs else "older than an installer already run",
        after={".qv_upd_state": after_state} if after_state is not None else {})
    return case


def updater_installer(name):
    """qv_upd.exe is outdated and its name text names qv_upd_setup.exe, signed at 3000, while
    the game's record has run one signed at 2000: it runs, and is remembered for the
    updater's record."""
    setup = "qv_upd_setup.exe"
    return {"name": name, "args": ["-auto"],
            "before": {**GAME, ".qv_upd_state": b"installer quorvalin.exe 2000\n"},
            "files": {**release(qv_upd=NEW["qv_upd.exe"]), "qv_upd.txt": b"qv_upd_setup.exe\n",
                      setup: SETUP,
                      setup + ".minisig": Signature(SETUP, comment=comment(3000, setup))},
            "stdout": run(*all_current_except(0, [offer("qv_upd.exe", setup),
                                                  *downloaded(setup, len(SETUP)),
                                                  "Starting Quorvalin v1.3 Upgrade...\n"])),
            "installer_runs": [["/S"]],
            "after": {".qv_upd_state":
                      b"installer qv_upd.exe 3000\ninstaller quorvalin.exe 2000\n"},
            "requested": CHECKS[:2] + [setup + ".minisig", setup] + CHECKS[2:]}


def cannot_start(name, served, reason):
    """A signed installer that the system cannot start: announced, then the error line with
    the system's reason; nothing is remembered, and its folder goes all the same."""
    return quorvalin_installer(
        name, served=served, runs=(),
        text_after=["Starting Quorvalin v1.3 Upgrade...\n",
                    re.compile(rb"Error: could not start installer quorvalin_setup\.exe: "
                               + reason + rb"\n")],
        after={})


CASES = [
    # A good installer: downloaded into a folder of its own (checked for every run by the
    # harness: not the game folder, under TMPDIR, mode 700, gone afterwards), started with
    # the game folder as its working folder, remembered in .qv_upd_state.
    quorvalin_installer("a signed installer runs with /S under -auto"),
    quorvalin_installer("a signed installer runs without arguments after y", args=(),
                        stdin=b"y", runs=((),)),
    quorvalin_installer("a legacy (Ed) signature verifies too",
                        signature=Signature(SETUP, legacy=True)),
    quorvalin_installer("an installer that writes the game's executable writes it in the game "
                        "folder", served=installer({"quorvalin.exe": "quorvalin 1.3 build 101"}),
                        after={"quorvalin.exe": NEWQ, ".qv_upd_state": STATE_AFTER_RUN}),

    # No signature on the server, or none that vouches: never run.
    {"name": "an unsigned installer is never requested", "exit": 3,
     "args": ["-auto"], "before": GAME, "files": {**release(quorvalin=NEWQ), NAME: SETUP},
     "stdout": run(*all_current_except(1, [
         offer("quorvalin.exe", NAME),
         "Error: installer quorvalin_setup.exe has no signature on the server; it was not "
         "downloaded.\n"])),
     "installer_runs": [], "requested": SIGNATURE_ONLY},
    quorvalin_installer("an installer signed by another key is removed, not run",
                        signature=Signature(SETUP, key="other"), runs=(),
                        error="signed by another key"),
    quorvalin_installer("an installer changed after signing is removed, not run",
                        served=SETUP + b"echo changed\n", signature=Signature(SETUP), runs=(),
                        error="file does not match its signature"),
    quorvalin_installer("a legacy signature of a changed installer fails too",
                        served=installer(note="changed"), signature=Signature(SETUP, legacy=True),
                        runs=(), error="file does not match its signature"),
    quorvalin_installer("a signature text that is no signature fails",
                        signature=b"untrusted comment: nothing\nnot base64 at all\n", runs=(),
                        error="signature unreadable"),

    # The signature must name the file it is served as.
    *[quorvalin_installer("an installer whose comment %s is not run" % what,
                          signature=Signature(SETUP, comment=text), runs=(),
                          error="signed for another file")
      for what, text in (
          ("names another file", comment(1700000000, "old_tool.exe")),
          ("names the file in capitals", comment(1700000000, "QUORVALIN_SETUP.EXE")),
          ("names a longer name", comment(1700000000, NAME + ".bak")),
          ("names no file", "Quorvalin v1.3 update 2"))],

    # Never older than an installer that already ran for the same record, whatever the
    # name either was served under.
    older("a replayed older installer is not run", 1000, b"installer quorvalin.exe 2000\n",
          runs=()),
    older("an installer without a timestamp counts as older than any run", None,
          b"installer quorvalin.exe 1\n", runs=()),
    older("the same installer may run again", 2000, b"installer quorvalin.exe 2000\n",
          runs=(("/S",),), after_state=b"installer quorvalin.exe 2000\n"),
    older("a newer installer runs and is remembered for its record", 3000,
          b"installer qv_upd.exe 5000\ninstaller quorvalin.exe 2000\n", runs=(("/S",),),
          after_state=b"installer qv_upd.exe 5000\ninstaller quorvalin.exe 3000\n"),
    older("the updater's installers do not hold the game's back", 1000,
          b"installer qv_upd.exe 5000\n", runs=(("/S",),),
          after_state=b"installer qv_upd.exe 5000\ninstaller quorvalin.exe 1000\n"),
    older("lines of other kinds are kept", 3000,
          b"release 101\ninstaller quorvalin.exe 2000\n" + b"x" * 300 + b"\n",
          runs=(("/S",),), after_state=b"installer quorvalin.exe 3000\nrelease 101\n"),
    updater_installer("an installer the updater's record offers is remembered for it"),
    # A state that is there but cannot be read could hold any floor: no installer runs.
    quorvalin_installer("a run state that cannot be read lets no installer run", runs=(),
                        before={**GAME, ".qv_upd_state/held": b"installer quorvalin.exe 1\n"},
                        error=".qv_upd_state cannot be read"),

    # A state of the earlier form kept the newest timestamp per installer name; it cannot
    # tell which record a name was for, so its newest is the floor of every record.
    older("an older installer under another name is not run", 1000,
          b"quorvalin_setup_101.exe 2000\n", runs=()),
    older("an older installer is refused after an updater's installer of the earlier form",
          3000, b"qv_upd_setup.exe 5000\nquorvalin_setup.exe 2000\n", runs=()),
    older("a replayed older installer is refused however many names ran before it", 1000,
          b"".join(b"old_setup_%d.exe 500\n" % n for n in range(64)) +
          b"quorvalin_setup.exe 2000\n", runs=()),
    older("a state of the earlier form becomes one line per record", 3000,
          b"qv_upd_setup.exe 1500\nrelease 101\nquorvalin_setup.exe 2000\n", runs=(("/S",),),
          after_state=b"installer qv_upd.exe 2000\ninstaller quorvalin.exe 3000\n"
                      b"release 101\n"),

    # A start that fails is reported, not passed off as a run.
    cannot_start("an installer that is no program cannot start", b"no program at all\n" * 4,
                 rb"[^\n]+"),
    {**cannot_start("an installer script whose interpreter is missing cannot start",
                    b"#!/no/such/interpreter\n", rb"No such file or directory"),
     "requires": ["posix"]},

    # The game's executable is never an installer's name, even when the server signs it:
    # the item gets no verdict and nothing is fetched (other spellings: cases_names.py).
    {"name": "quorvalin.exe as the installer's name gives no verdict though it is signed", "exit": 3,
     "args": ["-auto"], "before": GAME,
     "files": {**release(quorvalin=NEWQ), "qv_win32.txt": b"quorvalin.exe\n",
               "quorvalin.exe": NEWQ, "quorvalin.exe.minisig": Signature(NEWQ)},
     "stdout": run(*all_current_except(1, "quorvalin.exe: ")),
     "installer_runs": [], "requested": CHECKS},

    # What the installer inherits: no signal ignored or blocked, whatever the updater got
    # from its parent or set for itself (SIGPIPE), and no descriptor beyond the standard
    # three but its own, which the shell reads the script through.
    {**quorvalin_installer("an installer starts with default signals and no stray descriptor",
                           served=installer(probe=True)),
     "inherit": {"blocked": ["SIGUSR1", "SIGTERM"], "ignored": ["SIGUSR2", "SIGHUP"],
                 "descriptor": True},
     "records": {"child.log": ["SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000",
                               "inherited: 0 1 2 script"]},
     "requires": ["posix", "program:python3"]},
]
