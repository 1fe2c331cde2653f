"""End-to-end tests of qv_publish: the server folder it lays out, what the real updater makes
of it behind nginx, and every refusal, which must leave the output folder as it was.

Run by ctest with QV_PUBLISH, QV_UPD (the two executables), QV_TEST_KEY_DIR (the minisign
key pair the updater was built to trust) and QV_TEST_PORT in the environment.
"""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from nginx import NginxServer  # noqa: E402

QV_PUBLISH = os.environ.get("QV_PUBLISH", "")
QV_UPD = os.environ.get("QV_UPD", "")
KEY_DIR = os.environ.get("QV_TEST_KEY_DIR", "")
PORT = int(os.environ.get("QV_TEST_PORT", "0"))

CATALOGUE = ["qv_upd.exe", "quorvalin.exe", "data/pak4.pak", "data/pak6.pak", "data/pak5.pak"]
SIGNATURE_TEXTS = {"qv_upd.exe": "qv_upd.md5", "quorvalin.exe": "qv_win32.md5",
                   "data/pak4.pak": "pak4.md5", "data/pak6.pak": "pak6.md5",
                   "data/pak5.pak": "pak5.md5"}
UPDATER_SETUP = "qv_upd_setup.exe"
GAME_SETUP = "quorvalin_setup.exe"


def sign(path, key_dir=KEY_DIR, comment=None):
    """Signs path; the trusted comment is minisign's default ("timestamp:T\tfile:NAME\t
    hashed") unless comment is given."""
    command = ["minisign", "-S", "-s", os.path.join(key_dir, "minisign.key"), "-m", path]
    if comment is not None:
        command += ["-t", comment]
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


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
    args = [QV_PUBLISH, "-release", release, "-out", out,
            "-key", key or os.path.join(KEY_DIR, "minisign.pub")]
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
                     "/QV13/", ".minisig"):
            self.assertIn(word, result.stdout)


class UpdaterAgainstPublishedFolder(Fixture):
    """The real updater, behind nginx, takes a stale game folder to the release."""

    def run_updater(self, game):
        return subprocess.run([QV_UPD, "-auto"], cwd=game, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    def test_stale_game_folder_reaches_the_release(self):
        result = publish(self.release, self.out)
        self.assertEqual(result.returncode, 0, result.stdout)
        game = os.path.join(self.work, "game")
        os.makedirs(os.path.join(game, "data"))
        stale = {"qv_upd.exe": b"old updater", "quorvalin.exe": b"old game",
                 "data/pak4.pak": b"old pak4", "data/pak6.pak": b"old pak6"}  # pak5 missing
        for path, contents in stale.items():
            with open(os.path.join(game, path), "wb") as handle:
                handle.write(contents)

        with NginxServer(PORT, self.served):
            first = self.run_updater(game)
            second = self.run_updater(game)
        first_out = first.stdout.decode(errors="replace")
        self.assertEqual(first.returncode, 0, first_out)
        self.assertEqual(first_out.count("Starting Quorvalin v1.3 Upgrade...\n"), 2, first_out)
        self.assertNotIn("Error", first_out)
        # Besides the release, the updater keeps what installers it ran, and when.
        state = snapshot(game).pop(".qv_upd_state", b"")
        self.assertRegex(state, rb"\A(?:(?:qv_upd_setup|quorvalin_setup)\.exe \d+\n){2}\Z")
        self.assertEqual(snapshot(game), dict({"data/": None, ".qv_upd_state": state},
                                              **self.files),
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
        """(what, change to the release, publish() keywords, words the error holds)."""
        release = self.release
        setup = os.path.join(release, GAME_SETUP)

        def remove(name):
            return lambda: os.remove(os.path.join(release, name))

        def game_installer(name):
            return {"installers": [("qv_upd.exe", UPDATER_SETUP), ("quorvalin.exe", name)]}

        def changed():
            with open(setup, "ab") as handle:
                handle.write(b"\n# changed after signing\n")

        unchanged = lambda: None
        return [
            ("missing package", remove("data/pak5.pak"), {}, "data/pak5.pak is missing"),
            ("missing executable", remove("quorvalin.exe"), {}, "quorvalin.exe is missing"),
            ("missing installer", remove(GAME_SETUP), {}, GAME_SETUP + " is missing"),
            ("missing signature", remove(GAME_SETUP + ".minisig"), {},
             GAME_SETUP + ".minisig is missing"),
            ("name with a folder", unchanged, game_installer("sub/x.exe"),
             "not a bare file name"),
            ("name of 64 bytes", unchanged, game_installer("q" * 60 + ".exe"),
             "longer than 63 bytes"),
            ("name without .exe", unchanged, game_installer("setup.Exe"),
             "does not contain \".exe\""),
            ("name with a space", unchanged, game_installer("game setup.exe"), "holds a space"),
            ("name with .zip", unchanged, game_installer("setup.zip.exe"),
             "contains \".zip\""),
            ("name with a byte above 0x7F", unchanged, game_installer("setup\u00e9.exe"),
             "not a bare file name"),
            ("the game's own name in capitals", unchanged, game_installer("QUORVALIN.EXE"),
             "names a file of the game"),
            ("signed for another file", lambda: sign(setup, comment="file:other_setup.exe"), {},
             "signed for another file"),
            ("signed with a comment that names no file",
             lambda: sign(setup, comment="Quorvalin v1.3 update 2"), {},
             "signed for another file"),
            ("the updater's own name", unchanged, game_installer("qv_upd.exe"), "use -browser"),
            ("signed by another key", lambda: sign(setup, self.other_key), {},
             "signed by another key"),
            ("changed after signing", changed, {}, "does not match its signature"),
            ("changed after signing, new out", changed,
             {"out": os.path.join(self.served, "fresh")}, "does not match its signature"),
            ("key file without a usable key", unchanged, {"key": self.bad_key},
             "publisher key unreadable"),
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
                self.assertIn("Error: ", result.stdout)
                self.assertIn(words, result.stdout)
                self.assertUnchanged(before, snapshot(self.work))

    def test_signature_size_limit(self):
        """The updater takes a .minisig of at most 1023 bytes: 1023 publishes, 1024 does not."""
        setup = os.path.join(self.release, GAME_SETUP)
        named = "file:%s\t" % GAME_SETUP
        sign(setup, comment=named + "c")
        base = os.path.getsize(setup + ".minisig")
        for size, status in ((1023, 0), (1024, 1)):
            with self.subTest(size):
                sign(setup, comment=named + "c" * (1 + size - base))
                self.assertEqual(os.path.getsize(setup + ".minisig"), size)
                before = snapshot(self.served)
                result = publish(self.release, self.out)
                self.assertEqual(result.returncode, status, result.stdout)
                if status:
                    self.assertUnchanged(before, snapshot(self.served))
                else:
                    self.assertEqual(read(os.path.join(self.out, GAME_SETUP + ".minisig")),
                                     read(setup + ".minisig"))

    def assertUnchanged(self, before, after):
        self.assertEqual(sorted(after), sorted(before))
        self.assertEqual([path for path in before if after[path] != before[path]], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
