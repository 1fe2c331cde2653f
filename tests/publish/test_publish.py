"""End-to-end tests of qv_publish: the server folder it lays out, what the real updater makes
of it behind nginx, every refusal, which must leave the output folder as it was, the dry run,
and the comparison of a live server with the release.

Run by ctest with QV_PUBLISH, QV_UPD (the two executables), QV_TEST_KEY_DIR (the two minisign
key pairs the updater and the tool were built to trust: minisign.* and second.*) and
QV_TEST_PORT in the environment.
"""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from nginx import NginxServer  # noqa: E402

QV_PUBLISH = os.environ.get("QV_PUBLISH", "")
QV_UPD = os.environ.get("QV_UPD", "")
QV_APPLY = os.environ.get("QV_APPLY", "")
KEY_DIR = os.environ.get("QV_TEST_KEY_DIR", "")
PORT = int(os.environ.get("QV_TEST_PORT", "0"))

CATALOGUE = ["qv_upd.exe", "quorvalin.exe", "data/pak4.pak", "data/pak6.pak", "data/pak5.pak"]
SIGNATURE_TEXTS = {"qv_upd.exe": "qv_upd.md5", "quorvalin.exe": "qv_win32.md5",
                   "data/pak4.pak": "pak4.md5", "data/pak6.pak": "pak6.md5",
                   "data/pak5.pak": "pak5.md5"}
UPDATER_SETUP = "qv_upd_setup.exe"
GAME_SETUP = "quorvalin_setup.exe"


def sign(path, key_dir=KEY_DIR, comment=None, key="minisign.key"):
    """Signs path with minisign; without a comment, minisign's default trusted comment, which
    names the file (file:NAME)."""
    command = ["minisign", "-S", "-s", os.path.join(key_dir, key), "-m", path]
    subprocess.run(command + (["-t", comment] if comment is not None else []), check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def key_id(public_key_file):
    """The key id minisign writes into a public key's comment."""
    with open(public_key_file) as handle:
        return handle.readline().split()[-1]


def installer_script(name, target, contents, record):
    """A POSIX installer: notes its name and arguments in record, then writes target."""
    encoded = base64.encodebytes(contents).decode("ascii")
    return ("#!/bin/sh\n"
            "echo \"%s $*\" >>'%s'\n"
            "base64 -d >'%s.new' <<'DATA'\n%sDATA\n"
            "mv '%s.new' '%s'\n" % (name, record, target, encoded, target, target)).encode()


def make_release(folder, record):
    """Writes a release into folder; returns {catalogue path: bytes}. Each executable comes
    with a signed installer that writes it; record collects the installers' runs."""
    files = {
        "qv_upd.exe": os.urandom(3000) + b"\r\n\0",
        "quorvalin.exe": os.urandom(5000) + b"\n\r",
        "data/pak4.pak": os.urandom(200_000),
        "data/pak6.pak": b"".join(b"map %d: entities fixed\n" % i for i in range(60_000)),
        "data/pak5.pak": os.urandom(300_000),
    }
    for path, contents in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
        with open(os.path.join(folder, path), "wb") as handle:
            handle.write(contents)
    for name, target in ((UPDATER_SETUP, "qv_upd.exe"), (GAME_SETUP, "quorvalin.exe")):
        with open(os.path.join(folder, name), "wb") as handle:
            handle.write(installer_script(name, target, files[target], record))
        sign(os.path.join(folder, name))
    return files


DEFAULT_INSTALLERS = (("qv_upd.exe", UPDATER_SETUP), ("quorvalin.exe", GAME_SETUP))


def publish(release, out, extra=(), installers=DEFAULT_INSTALLERS, key=None):
    """Runs qv_publish; out None gives no -out, key None no -key (the build's own keys)."""
    args = [QV_PUBLISH, "-release", release]
    args += ["-out", out] if out is not None else []
    args += ["-key", key] if key is not None else []
    for executable, name in installers:
        args += ["-installer", "%s=%s" % (executable, name)]
    return subprocess.run(args + list(extra), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def snapshot(folder):
    """Every file and folder under folder, with the files' contents."""
    result = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            result[os.path.relpath(os.path.join(root, name), folder) + "/"] = None
        for name in files:
            path = os.path.join(root, name)
            result[os.path.relpath(path, folder)] = read(path)
    return result



def without_run_state(files, *records):
    """files without the updater's log and its record of the installers it ran, which must
    name the catalogue records they were offered for."""
    files = dict(files)
    files.pop("qv_upd.log", None)
    state = files.pop(".qv_upd_state", b"").decode()
    for record in records:
        assert any(line.split(" ")[:2] == ["installer", record]
                   for line in state.splitlines()), state
    return files

class Fixture(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qv-publish-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.release = os.path.join(self.work, "release")
        self.record = os.path.join(self.work, "installer-runs.txt")
        self.files = make_release(self.release, self.record)
        self.served = os.path.join(self.work, "served")
        os.mkdir(self.served)
        self.out = os.path.join(self.served, "QV13")

    def assertUnchanged(self, before, after):
        self.assertEqual(sorted(after), sorted(before))
        self.assertEqual([path for path in before if after[path] != before[path]], [])


class ServerFolder(Fixture):
    def test_layout_and_formats(self):
        result = publish(self.release, self.out)
        self.assertEqual(result.returncode, 0, result.stdout)

        expected = {".qv_publish", "qv_upd.md5", "qv_win32.md5", "pak4.md5", "pak6.md5",
                    "pak5.md5", "qv_upd.txt", "qv_win32.txt", "pak4.pak", "pak6.zip",
                    "pak5.zip", UPDATER_SETUP, UPDATER_SETUP + ".minisig", GAME_SETUP,
                    GAME_SETUP + ".minisig"}
        self.assertEqual(set(os.listdir(self.out)), expected)
        self.assertEqual(os.listdir(self.served), ["QV13"])  # no temporary folder left
        for path, text in SIGNATURE_TEXTS.items():
            digest = hashlib.md5(self.files[path]).hexdigest()
            self.assertEqual(read(os.path.join(self.out, text)),
                             ("%s  %s\n" % (digest, os.path.basename(path))).encode())
        self.assertEqual(read(os.path.join(self.out, "qv_upd.txt")), b"qv_upd_setup.exe\n")
        self.assertEqual(read(os.path.join(self.out, "qv_win32.txt")), b"quorvalin_setup.exe\n")
        self.assertEqual(read(os.path.join(self.out, "pak4.pak")), self.files["data/pak4.pak"])
        for name in ("pak6", "pak5"):
            with zipfile.ZipFile(os.path.join(self.out, name + ".zip")) as archive:
                entries = archive.infolist()
                self.assertEqual([entry.filename for entry in entries], [name + ".pak"])
                self.assertEqual(entries[0].compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(archive.read(entries[0]), self.files["data/%s.pak" % name])
        for name in (UPDATER_SETUP, UPDATER_SETUP + ".minisig", GAME_SETUP,
                     GAME_SETUP + ".minisig"):
            self.assertEqual(read(os.path.join(self.out, name)),
                             read(os.path.join(self.release, name)))

    def test_republish_replaces_the_folder_and_hands_the_updater_to_the_browser(self):
        self.assertEqual(publish(self.release, self.out).returncode, 0)
        # The longest name the updater keeps (63 bytes), shared by nothing else.
        longest = "q" * 59 + ".exe"
        shutil.copy(os.path.join(self.release, GAME_SETUP), os.path.join(self.release, longest))
        sign(os.path.join(self.release, longest))
        self.files["data/pak4.pak"] = b"pak4, second release\n"
        with open(os.path.join(self.release, "data/pak4.pak"), "wb") as handle:
            handle.write(self.files["data/pak4.pak"])

        result = publish(self.release, self.out + "/", ["-browser"],
                         installers=[("quorvalin.exe", longest)])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(read(os.path.join(self.out, "qv_upd.txt")), b"qv_upd.exe\n")
        self.assertEqual(read(os.path.join(self.out, "qv_win32.txt")), (longest + "\n").encode())
        self.assertEqual(read(os.path.join(self.out, "pak4.pak")), b"pak4, second release\n")
        # The browser fetches the new updater from where the updater sends it.
        self.assertEqual(read(os.path.join(self.out, "qv_upd.exe")), self.files["qv_upd.exe"])
        self.assertIn("http://127.0.0.1:%d/QV13/qv_upd.exe\n" % PORT, result.stdout)
        names = set(os.listdir(self.out))
        self.assertNotIn(UPDATER_SETUP, names)  # nothing of the first release stays
        self.assertNotIn(GAME_SETUP, names)
        self.assertIn(longest + ".minisig", names)
        self.assertEqual(os.listdir(self.served), ["QV13"])

    def test_help(self):
        result = subprocess.run([QV_PUBLISH, "-help"], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0)
        for word in ("-release DIR", "-out DIR", "-key FILE", "-installer", "-browser",
                     "/QV13/", ".minisig", "-dry-run", "-check URL", "-check-full"):
            self.assertIn(word, result.stdout)


BROWSER_STANDIN = """#!/bin/sh
printf '%s\\n' "$*" >> "$QV_BROWSER_LOG"
"""


class UpdaterAgainstPublishedFolder(Fixture):
    """The real updater, behind nginx, takes a stale game folder to the release."""

    def run_updater(self, game, env=None):
        return subprocess.run([QV_UPD, "-auto"], cwd=game, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, env=env)

    def stale_game(self, stale):
        game = os.path.join(self.work, "game")
        for path, contents in stale.items():
            os.makedirs(os.path.dirname(os.path.join(game, path)), exist_ok=True)
            with open(os.path.join(game, path), "wb") as handle:
                handle.write(contents)
        return game

    def test_browser_hand_off_address_serves_the_new_updater(self):
        result = publish(self.release, self.out, ["-browser"],
                         installers=[("quorvalin.exe", GAME_SETUP)])
        self.assertEqual(result.returncode, 0, result.stdout)
        game = self.stale_game(dict(self.files, **{"qv_upd.exe": b"old updater"}))
        bin_folder = os.path.join(self.work, "bin")
        os.mkdir(bin_folder)
        with open(os.path.join(bin_folder, "xdg-open"), "w") as handle:
            handle.write(BROWSER_STANDIN)
        os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
        log = os.path.join(self.work, "browser.log")
        env = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ["PATH"],
                   QV_BROWSER_LOG=log)

        with NginxServer(PORT, self.served):
            run = self.run_updater(game, env)
            for _ in range(300):  # the hand-off is not waited for
                if os.path.exists(log):
                    break
                time.sleep(0.01)
            with open(log) as handle:
                address = handle.read().strip()
            with urllib.request.urlopen(address, timeout=10) as answer:
                served = answer.read()
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("%s\n" % address, result.stdout, "qv_publish printed another address")
        self.assertEqual(served, self.files["qv_upd.exe"])

    def test_installer_signed_by_the_second_trusted_key_runs(self):
        """Key rotation: -key names the second key the build trusts; its installer runs."""
        for name in (UPDATER_SETUP, GAME_SETUP):
            sign(os.path.join(self.release, name), key="second.key")
        first = publish(self.release, self.out, key=os.path.join(KEY_DIR, "minisign.pub"))
        self.assertEqual(first.returncode, 1, "the first key alone does not verify it")
        result = publish(self.release, self.out, key=os.path.join(KEY_DIR, "second.pub"))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(publish(self.release, self.out).returncode, 0,
                         "the build's keys include the second")
        game = self.stale_game(dict(self.files, **{"quorvalin.exe": b"old game"}))
        with NginxServer(PORT, self.served):
            run = self.run_updater(game)
        self.assertEqual(run.returncode, 0, run.stdout)
        with open(self.record) as handle:
            self.assertEqual(handle.read().splitlines(), ["%s /S" % GAME_SETUP])
        self.assertEqual(without_run_state(snapshot(game), "quorvalin.exe"),
                         dict({"data/": None}, **self.files))

    def test_stale_game_folder_reaches_the_release(self):
        result = publish(self.release, self.out)
        self.assertEqual(result.returncode, 0, result.stdout)
        game = self.stale_game({"qv_upd.exe": b"old updater", "quorvalin.exe": b"old game",
                                "data/pak4.pak": b"old pak4",
                                "data/pak6.pak": b"old pak6"})  # pak5 missing

        with NginxServer(PORT, self.served):
            first = self.run_updater(game)
            second = self.run_updater(game)
        first_out = first.stdout.decode(errors="replace")
        self.assertEqual(first.returncode, 0, first_out)
        self.assertEqual(first_out.count("Starting Quorvalin v1.3 Upgrade...\n"), 2, first_out)
        self.assertNotIn("Error", first_out)
        self.assertEqual(without_run_state(snapshot(game), "quorvalin.exe", "qv_upd.exe"),
                         dict({"data/": None}, **self.files),
                         "the game folder is not the release (or holds leftovers)")
        with open(self.record) as handle:
            runs = sorted(handle.read().splitlines())
        self.assertEqual(runs, ["%s /S" % GAME_SETUP, "%s /S" % UPDATER_SETUP])

        second_out = second.stdout.decode(errors="replace")
        self.assertEqual(second.returncode, 0, second_out)
        self.assertEqual(second_out.count("No updates available.\n"), 5, second_out)


class Refusals(Fixture):
    """Each refusal exits 1 with an "Error: " line and writes nothing at all: neither the
    output folder, nor anything beside it, nor the release changes."""

    def setUp(self):
        super().setUp()
        self.assertEqual(publish(self.release, self.out).returncode, 0)
        self.foreign = os.path.join(self.served, "foreign")
        os.mkdir(self.foreign)
        with open(os.path.join(self.foreign, "index.html"), "w") as handle:
            handle.write("not ours\n")
        self.a_file = os.path.join(self.served, "a-file")
        with open(self.a_file, "w") as handle:
            handle.write("a file\n")
        self.bad_key = os.path.join(self.work, "bad.pub")
        with open(self.bad_key, "w") as handle:
            handle.write("untrusted comment: minisign public key\nAAAA\n")
        self.other_key = os.path.join(self.work, "other-key")
        os.mkdir(self.other_key)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(self.other_key, "minisign.pub"),
                        "-s", os.path.join(self.other_key, "minisign.key")], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def cases(self):
        """(what, change to the release, publish() keywords, words the error holds, or
        (those words, words it must not hold))."""
        release = self.release
        setup = os.path.join(release, GAME_SETUP)

        def remove(name):
            return lambda: os.remove(os.path.join(release, name))

        def game_installer(name):
            return {"installers": [("qv_upd.exe", UPDATER_SETUP), ("quorvalin.exe", name)]}

        def changed():
            with open(setup, "ab") as handle:
                handle.write(b"\n# changed after signing\n")

        def rebind(comment):
            return lambda: sign(setup, comment=comment)

        unchanged = lambda: None
        other_id = key_id(os.path.join(self.other_key, "minisign.pub"))
        trusted = "%s and %s" % (key_id(os.path.join(KEY_DIR, "minisign.pub")),
                                 key_id(os.path.join(KEY_DIR, "second.pub")))
        the_rule = "the updater refuses"
        return [
            ("missing package", remove("data/pak5.pak"), {}, "data/pak5.pak is missing"),
            ("missing executable", remove("quorvalin.exe"), {}, "quorvalin.exe is missing"),
            ("missing installer", remove(GAME_SETUP), {}, GAME_SETUP + " is missing"),
            ("missing signature", remove(GAME_SETUP + ".minisig"), {},
             GAME_SETUP + ".minisig is missing"),
            # Installer names, by the updater's own rule.
            ("name with a folder", unchanged, game_installer("sub/x.exe"), the_rule),
            ("name of 64 bytes", unchanged, game_installer("q" * 60 + ".exe"), the_rule),
            ("name without .exe", unchanged, game_installer("setup.msi"), the_rule),
            ("name with a space", unchanged, game_installer("game setup.exe"), the_rule),
            ("name with a byte above 0x7F", unchanged, game_installer("setup\u00e9.exe"),
             the_rule),
            ("the game's own name", unchanged, game_installer("Quorvalin.EXE."), the_rule),
            ("the updater's own name", unchanged, game_installer("qv_upd.exe"), "use -browser"),
            # Signatures: bound to the name, by a key the build trusts.
            ("signature without a file name", rebind("Quorvalin v1.3 update 2"), {},
             "must carry file:" + GAME_SETUP),
            ("signature naming another file", rebind("timestamp:1\tfile:" + UPDATER_SETUP), {},
             "is not bound to " + GAME_SETUP),
            ("signed by another key", lambda: sign(setup, self.other_key), {},
             "signed by another key"),
            ("changed after signing", changed, {}, "does not match its signature"),
            ("changed after signing, new out", changed,
             {"out": os.path.join(self.served, "fresh")}, "does not match its signature"),
            ("signed by the first key, -key the second", unchanged,
             {"key": os.path.join(KEY_DIR, "second.pub")}, "signed by another key"),
            # Key files.
            ("-key of a key the build does not trust", unchanged,
             {"key": os.path.join(self.other_key, "minisign.pub")},
             "Error: -key %s has key id %s, but this build trusts %s\n" % (
                 os.path.join(self.other_key, "minisign.pub"), other_id, trusted)),
            ("-key is a secret key", unchanged, {"key": os.path.join(KEY_DIR, "minisign.key")},
             "is a minisign secret key"),
            ("-key is a secret key, and a file is missing", remove("data/pak5.pak"),
             {"key": os.path.join(KEY_DIR, "minisign.key")},
             ("is a minisign secret key", "pak5.pak is missing")),
            ("key file without a usable key", unchanged, {"key": self.bad_key},
             "holds no minisign public key"),
            # The out folder and the command line.
            ("out written by someone else", unchanged, {"out": self.foreign},
             "not written by qv_publish"),
            ("out is a file", unchanged, {"out": self.a_file}, "not written by qv_publish"),
            ("out in a missing folder", unchanged,
             {"out": os.path.join(self.work, "no-such", "QV13")}, "does not exist"),
            ("browser and an updater installer", unchanged, {"extra": ["-browser"]},
             "give no -installer qv_upd.exe"),
            ("no installer for the game", unchanged,
             {"installers": [("qv_upd.exe", UPDATER_SETUP)]}, "quorvalin.exe=NAME is missing"),
            ("installer for an unknown executable", unchanged,
             {"installers": DEFAULT_INSTALLERS + (("game.exe", GAME_SETUP),)},
             "none of the updater's executables"),
            ("unknown option", unchanged, {"extra": ["-force"]}, "unknown option"),
            ("-check-full without -check", unchanged, {"extra": ["-check-full"]},
             "-check-full goes with -check URL"),
            ("-check with -out", unchanged, {"extra": ["-check", "http://127.0.0.1:1/QV13/"]},
             "give no -out"),
            ("-previous of a missing folder", unchanged,
             {"extra": ["-previous", os.path.join(self.work, "no-such")]},
             "previous release folder %s does not exist" % os.path.join(self.work, "no-such")),
            ("-previous of a folder without packages", unchanged,
             {"extra": ["-previous", self.foreign]}, "holds none of the packages"),
        ]

    def test_refusals_write_nothing(self):
        pristine = os.path.join(self.work, "pristine")
        shutil.copytree(self.release, pristine)
        for what, change, options, words in self.cases():
            with self.subTest(what):
                shutil.rmtree(self.release)
                shutil.copytree(pristine, self.release)
                change()
                before = snapshot(self.work)
                out = options.pop("out", self.out)
                result = publish(self.release, out, **options)
                self.assertEqual(result.returncode, 1, result.stdout)
                words, absent = words if isinstance(words, tuple) else (words, None)
                self.assertIn(words, result.stdout)
                if absent:
                    self.assertNotIn(absent, result.stdout, "refused, but not at once")
                # Refused before any file was written or listed: errors only.
                self.assertEqual([line for line in result.stdout.splitlines()
                                  if not line.startswith("Error: ")], [], result.stdout)
                self.assertUnchanged(before, snapshot(self.work))

    def test_signature_size_limit(self):
        """The updater takes a .minisig of at most 1023 bytes: 1023 publishes, 1024 does not."""
        setup = os.path.join(self.release, GAME_SETUP)
        bound = "file:%s\t" % GAME_SETUP
        sign(setup, comment=bound + "c")
        base = os.path.getsize(setup + ".minisig")
        for size, status in ((1023, 0), (1024, 1)):
            with self.subTest(size):
                sign(setup, comment=bound + "c" * (1 + size - base))
                self.assertEqual(os.path.getsize(setup + ".minisig"), size)
                before = snapshot(self.served)
                result = publish(self.release, self.out)
                self.assertEqual(result.returncode, status, result.stdout)
                if status:
                    self.assertUnchanged(before, snapshot(self.served))
                else:
                    self.assertEqual(read(os.path.join(self.out, GAME_SETUP + ".minisig")),
                                     read(setup + ".minisig"))


class DryRun(Fixture):
    """-dry-run checks everything and lists the folder, writes nothing, and exits as a real
    run would."""

    def test_dry_run_writes_nothing(self):
        foreign = os.path.join(self.served, "foreign")
        os.mkdir(foreign)
        cases = [
            ("a new folder", lambda: None, self.out, 0),
            ("over an earlier release", lambda: publish(self.release, self.out), self.out, 0),
            ("a missing installer", lambda: os.remove(os.path.join(self.release, GAME_SETUP)),
             self.out, 1),
            ("a folder someone else wrote", lambda: None, foreign, 1),
        ]
        for what, prepare, out, status in cases:
            with self.subTest(what):
                prepare()
                before = snapshot(self.work)
                result = publish(self.release, out, ["-dry-run", "-browser"],
                                 installers=[("quorvalin.exe", GAME_SETUP)])
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertUnchanged(before, snapshot(self.work))
                if status == 0:
                    listed = [line.split()[0] for line in result.stdout.splitlines()[:-2]]
                    self.assertEqual(sorted(listed), sorted(
                        list(SIGNATURE_TEXTS.values()) + [
                            "qv_upd.txt", "qv_win32.txt", "qv_upd.exe", "pak4.pak",
                            "pak6.zip", "pak5.zip", GAME_SETUP, GAME_SETUP + ".minisig"]))
                    self.assertIn("nothing was written", result.stdout)


class CheckServer(Fixture):
    """-check compares the folder nginx serves with the release, file by file."""

    def check(self, *extra):
        return publish(self.release, None, ["-check", "http://127.0.0.1:%d/QV13" % PORT]
                       + list(extra))

    def test_check_against_nginx(self):
        self.assertEqual(publish(self.release, self.out).returncode, 0)
        published = os.path.join(self.work, "published")
        shutil.copytree(self.out, published)

        def change(name, data):
            def apply():
                path = os.path.join(self.out, name)
                if data is None:
                    os.remove(path)
                else:
                    changed = data(read(path))
                    with open(path, "wb") as handle:
                        handle.write(changed)
            return apply

        flipped = lambda data: data[:100] + bytes([data[100] ^ 1]) + data[101:]
        cases = [
            # (what, change to the served folder, extra options, exit, {file: verdict})
            ("the release as published", None, [], 0, {}),
            ("the release as published, digests too", None, ["-check-full"], 0, {}),
            ("a payload cut short", change("pak5.zip", lambda d: d[:-1]), [], 1,
             {"pak5.zip": "differs"}),
            ("a payload changed in place: its size is the same", change("pak4.pak", flipped),
             [], 0, {}),
            ("a payload changed in place, digests too", change("pak4.pak", flipped),
             ["-check-full"], 1, {"pak4.pak": "differs"}),
            ("an installer changed in place, digests too", change(GAME_SETUP, flipped),
             ["-check-full"], 1, {GAME_SETUP: "differs"}),
            ("a text missing", change("qv_win32.txt", None), [], 1,
             {"qv_win32.txt": "missing"}),
            ("a text changed", change("pak6.md5", lambda d: d.upper()), [], 1,
             {"pak6.md5": "differs"}),
            ("a signature missing", change(UPDATER_SETUP + ".minisig", None), ["-check-full"], 1,
             {UPDATER_SETUP + ".minisig": "missing"}),
        ]
        expected_files = list(SIGNATURE_TEXTS.values()) + [
            "qv_upd.txt", "qv_win32.txt", "pak4.pak", "pak6.zip", "pak5.zip", UPDATER_SETUP,
            UPDATER_SETUP + ".minisig", GAME_SETUP, GAME_SETUP + ".minisig"]
        with NginxServer(PORT, self.served):
            for what, apply, extra, status, verdicts in cases:
                with self.subTest(what):
                    shutil.rmtree(self.out)
                    shutil.copytree(published, self.out)
                    if apply:
                        apply()
                    result = self.check(*extra)
                    self.assertEqual(result.returncode, status, result.stdout)
                    lines = {line.split()[0]: line.split()[1]
                             for line in result.stdout.splitlines()[1:-1]}
                    self.assertEqual(sorted(lines), sorted(expected_files), result.stdout)
                    wanted = {name: verdicts.get(name, "same") for name in expected_files}
                    self.assertEqual(lines, wanted, result.stdout)
        self.assertEqual(os.listdir(self.served), ["QV13"])


def write(path, contents):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(contents)


def md5(data):
    return hashlib.md5(data).hexdigest()


class Patches(Fixture):
    """-previous: a patch of each package that changed, from each previous release, made,
    verified, published and advertised in the signature text within its 1023 bytes."""

    def previous(self, name, changes):
        """A previous release: this one's files with changes {catalogue path: bytes}."""
        folder = os.path.join(self.work, name)
        for path, contents in dict(self.files, **changes).items():
            write(os.path.join(folder, path), contents)
        return folder

    def release_packages(self, changes):
        for path, contents in changes.items():
            self.files[path] = contents
            write(os.path.join(self.release, path), contents)

    def signature_lines(self, path):
        return read(os.path.join(self.out, SIGNATURE_TEXTS[path])).decode().splitlines()

    def assertPatchGives(self, old, patch, new):
        applied = os.path.join(self.work, "applied")
        run = subprocess.run([QV_APPLY, old, patch, applied, md5(new)], capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(read(applied), new)

    def test_patches_made_verified_and_advertised(self):
        old = dict(self.files)
        older = {"data/pak4.pak": old["data/pak4.pak"][:150_000] + b"older",
                 "data/pak6.pak": old["data/pak6.pak"].replace(b"fixed", b"mixed")}
        newest = self.previous("v2", {})
        oldest = self.previous("v1", older)
        same_as_v2 = self.previous("v2-copy", {})
        pak4 = bytearray(old["data/pak4.pak"])
        pak4[50_000:60_000] = os.urandom(10_000)
        self.release_packages({"data/pak4.pak": bytes(pak4) + b"appended",
                               "data/pak6.pak": old["data/pak6.pak"] + b"map 60000: new\n"})

        result = publish(self.release, self.out,
                         ["-previous", newest, "-previous", oldest, "-previous", same_as_v2])
        self.assertEqual(result.returncode, 0, result.stdout)
        for path, stem in (("data/pak4.pak", "pak4"), ("data/pak6.pak", "pak6")):
            with self.subTest(path):
                lines = self.signature_lines(path)
                self.assertEqual(lines[0], "%s  %s" % (md5(self.files[path]),
                                                       os.path.basename(path)))
                # The newest previous release first; its copy adds nothing.
                froms = [old[path], older[path]]
                self.assertEqual([line.split()[:2] for line in lines[1:]],
                                 [["delta", md5(data)] for data in froms])
                for line, from_bytes in zip(lines[1:], froms):
                    patch = os.path.join(self.out, "%s.%s.qvdelta" % (stem, line.split()[1]))
                    self.assertEqual(os.path.getsize(patch), int(line.split()[2]))
                    # Made from the old bytes: far smaller than the package.
                    self.assertLess(os.path.getsize(patch), len(self.files[path]) // 3)
                    self.assertIn("%s.%s.qvdelta" % (stem, line.split()[1]), result.stdout)
                    old_copy = os.path.join(self.work, "old-copy")
                    write(old_copy, from_bytes)
                    self.assertPatchGives(old_copy, patch, self.files[path])
        # pak5 did not change: no patch, and its text is as without -previous.
        self.assertEqual(self.signature_lines("data/pak5.pak"),
                         ["%s  pak5.pak" % md5(self.files["data/pak5.pak"])])
        self.assertEqual(sorted(name for name in os.listdir(self.out) if "qvdelta" in name),
                         sorted("%s.%s.qvdelta" % (stem, md5(data[path]))
                                for path, stem in (("data/pak4.pak", "pak4"),
                                                   ("data/pak6.pak", "pak6"))
                                for data in (old, older)))
        self.assertIn("no patch from %s: unchanged" % newest, result.stdout)
        self.assertIn("%% of pak4.pak's %d bytes" % len(self.files["data/pak4.pak"]),
                      result.stdout)
        self.assertIn("%% of pak6.zip's %d bytes" % os.path.getsize(
            os.path.join(self.out, "pak6.zip")), result.stdout)
        self.assertEqual(os.listdir(self.served), ["QV13"])  # no check file left anywhere

        # Dry run: the same patches listed, nothing written; -check finds the folder the same.
        before = snapshot(self.work)
        dry = publish(self.release, self.out, ["-dry-run", "-previous", newest,
                                               "-previous", oldest])
        self.assertEqual(dry.returncode, 0, dry.stdout)
        self.assertUnchanged(before, snapshot(self.work))
        self.assertEqual(dry.stdout.count("made and verified when publishing"), 4, dry.stdout)
        with NginxServer(PORT, self.served):
            check = publish(self.release, None, ["-check", "http://127.0.0.1:%d/QV13/" % PORT,
                                                 "-previous", newest, "-previous", oldest])
            missing = publish(self.release, None, ["-check", "http://127.0.0.1:%d/QV13/" % PORT])
        self.assertEqual(check.returncode, 0, check.stdout)
        self.assertEqual(check.stdout.count(".qvdelta "), 4, check.stdout)
        verdicts = dict(line.split()[:2] for line in missing.stdout.splitlines()[1:-1])
        self.assertEqual(verdicts["pak4.md5"], "differs", missing.stdout)

    def test_the_text_keeps_the_newest_patches_that_fit_in_1023_bytes(self):
        base = self.files["data/pak4.pak"][:20_000]
        versions = [base + b"version %d" % n for n in range(30)]  # newest first
        folders = [self.previous("v%d" % n, {"data/pak4.pak": data})
                   for n, data in enumerate(versions)]
        self.release_packages({"data/pak4.pak": base + b"the release"})
        extra = []
        for folder in folders:
            extra += ["-previous", folder]
        result = publish(self.release, self.out, extra)
        self.assertEqual(result.returncode, 0, result.stdout)

        text = read(os.path.join(self.out, "pak4.md5"))
        lines = text.decode().splitlines()
        kept = len(lines) - 1
        self.assertLessEqual(len(text), 1023)
        self.assertGreater(len(text) + len(lines[-1]) + 1, 1023, "another line would fit")
        self.assertEqual([line.split()[1] for line in lines[1:]],
                         [md5(data) for data in versions[:kept]])
        self.assertEqual(sorted(name for name in os.listdir(self.out) if "qvdelta" in name),
                         sorted("pak4.%s.qvdelta" % md5(data) for data in versions[:kept]))
        self.assertIn("no patch from %s or older: the signature text would pass 1023 bytes"
                      % folders[kept], result.stdout)

    def test_a_patch_no_smaller_than_the_payload_is_left_out(self):
        previous = self.previous("v1", {})
        self.release_packages({"data/pak4.pak": os.urandom(200_000)})
        result = publish(self.release, self.out, ["-previous", previous])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(len(self.signature_lines("data/pak4.pak")), 1)
        self.assertEqual([name for name in os.listdir(self.out) if "qvdelta" in name], [])
        self.assertIn("are no fewer than pak4.pak's 200000", result.stdout)

    def test_a_package_grown_past_what_the_updater_patches_gets_no_patch(self):
        """The updater takes a patch only for a result of at most twice the old package and
        64 MiB: a package grown past that is fetched whole, so no patch is made for it."""
        previous = self.previous("v1", {"data/pak4.pak": b"x" * 1000})
        grown = 2 * 1000 + 64 * 1024 * 1024 + 1
        self.release_packages({"data/pak4.pak": b"\0" * grown})
        result = publish(self.release, self.out, ["-previous", previous])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(len(self.signature_lines("data/pak4.pak")), 1)
        self.assertEqual([name for name in os.listdir(self.out) if "qvdelta" in name], [])
        self.assertIn("its 1000 bytes grow to %d, more than the %d the updater takes by a "
                      "patch" % (grown, grown - 1), result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
