"""End-to-end tests of qv_publish: the server folder it lays out, what the real updater makes
of it behind nginx, every refusal, which must leave the output folder as it was, the dry run,
the signed release manifest and its renewal, and the comparison of a live server with the
release.

Run by ctest with QV_PUBLISH, QV_UPD (the two executables), QV_TEST_KEY_DIR (the two minisign
key pairs the updater and the tool were built to trust: minisign.* and second.*) and
QV_TEST_PORT in the environment.
"""
import base64
import calendar
import ctypes
import hashlib
import os
import re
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
NO_SECRET_LINE = ("No -secret given: no release manifest is written; players' updaters will "
                  "take the unsigned road.")


def publish(release, out, extra=(), installers=DEFAULT_INSTALLERS, key=None, password=None):
    """Runs qv_publish; out None gives no -out, key None no -key (the build's own keys); a
    password is handed over on standard input with -password-fd 0."""
    args = [QV_PUBLISH, "-release", release]
    args += ["-out", out] if out is not None else []
    args += ["-key", key] if key is not None else []
    for executable, name in installers:
        args += ["-installer", "%s=%s" % (executable, name)]
    if password is not None:
        return subprocess.run(args + list(extra) + ["-password-fd", "0"], input=password,
                              capture_output=True, text=True, timeout=60)
    return subprocess.run(args + list(extra), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)


SECRET = os.path.join(KEY_DIR, "minisign.key")  # trusted by the build, no password
RECORDS = {"qv_upd.exe": "qv_upd.exe", "quorvalin.exe": "quorvalin.exe",
           "pak4.pak": "data/pak4.pak", "pak6.pak": "data/pak6.pak",
           "pak5.pak": "data/pak5.pak"}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def encrypt_key(source, target, password, ops=32768, mem=16 * 1024 * 1024):
    """Writes into target the minisign secret key source (one without a password) protected
    by password as minisign -G protects it (scrypt, then the key XORed with its stream, a
    BLAKE2b checksum inside), with scrypt's smallest costs, which minisign reads from the key
    file too, so that opening it takes no seconds."""
    with open(source) as handle:
        blob = base64.b64decode(handle.read().splitlines()[1])
    guarded = blob[54:126]  # the key id and the secret key
    checksum = hashlib.blake2b(blob[:2] + guarded, digest_size=32).digest()
    salt = os.urandom(32)
    sodium = ctypes.CDLL("libsodium.so.23")
    stream = ctypes.create_string_buffer(len(guarded) + len(checksum))
    secret = password.encode()
    assert sodium.crypto_pwhash_scryptsalsa208sha256(
        stream, ctypes.c_ulonglong(len(stream.raw)), secret, ctypes.c_ulonglong(len(secret)),
        salt, ctypes.c_ulonglong(ops), ctypes.c_size_t(mem)) == 0
    hidden = bytes(a ^ b for a, b in zip(guarded + checksum, stream.raw))
    blob = b"EdScB2" + salt + ops.to_bytes(8, "little") + mem.to_bytes(8, "little") + hidden
    with open(target, "w") as handle:
        handle.write("untrusted comment: minisign encrypted secret key\n%s\n"
                     % base64.b64encode(blob).decode())


def forge_key_id(source, target, public_key_file):
    """Writes into target the secret key source (no password) under the key id of the public
    key in public_key_file: a key that names a trusted key but is not it."""
    with open(source) as handle:
        blob = bytearray(base64.b64decode(handle.read().splitlines()[1]))
    with open(public_key_file) as handle:
        trusted = base64.b64decode(handle.read().splitlines()[1])
    blob[54:62] = trusted[2:10]
    with open(target, "w") as handle:
        handle.write("untrusted comment: minisign encrypted secret key\n%s\n"
                     % base64.b64encode(bytes(blob)).decode())


def read_manifest(folder):
    """The manifest in folder: {"release", "expires" (seconds), "files" {record: (size,
    sha)}, "serve" {(record, kind, name, size, sha, from or None)}, "lines"}."""
    lines = read(os.path.join(folder, "release.manifest")).decode().splitlines()
    assert lines[0] == "qv-release-manifest 1", lines
    result = {"files": {}, "serve": set(), "mirrors": [], "lines": lines}
    for line in lines[1:]:
        fields = line.split(" ")
        if fields[0] == "release":
            result["release"] = int(fields[1])
        elif fields[0] == "expires":
            result["expires"] = calendar.timegm(time.strptime(fields[1], "%Y-%m-%dT%H:%M:%SZ"))
        elif fields[0] == "layout":
            result["layout"] = fields[1]
        elif fields[0] == "file":
            assert fields[1] not in result["files"], line
            result["files"][fields[1]] = (int(fields[2]), fields[3])
        elif fields[0] == "mirror":
            result["mirrors"].append(fields[1])
        else:
            assert fields[0] == "serve", line
            result["serve"].add((fields[1], fields[2], fields[3], int(fields[4]), fields[5],
                                 fields[6] if len(fields) > 6 else None))
    return result


def minisign_verify(folder, public_key=os.path.join(KEY_DIR, "minisign.pub")):
    """minisign's own verdict on the manifest in folder; its trusted comment."""
    run = subprocess.run(["minisign", "-Vm", os.path.join(folder, "release.manifest"), "-p",
                          public_key], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout.split("Trusted comment: ", 1)[1].rstrip("\n")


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
    """files without the updater's log, its digests and its record of the installers it ran, which must
    name the catalogue records they were offered for."""
    files = dict(files)
    files.pop("qv_upd.log", None)
    files.pop(".qv_upd_digests", None)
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
                     "/QV13/", ".minisig", "-dry-run", "-check URL", "-check-full",
                     "-secret FILE", "-password-fd N", "-number N", "-expires DAYS", "-renew",
                     "release.manifest", "by-hash/SHA256"):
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
        self.encrypted = os.path.join(self.other_key, "encrypted.key")
        encrypt_key(SECRET, self.encrypted, "right words")
        with open(SECRET) as handle:
            comment, line = handle.read().splitlines()[:2]
        blob = base64.b64decode(line)
        self.unknown_kdf = os.path.join(self.other_key, "unknown-kdf.key")
        with open(self.unknown_kdf, "w") as handle:
            handle.write("%s\n%s\n" % (comment, base64.b64encode(blob[:2] + b"Ar" + blob[4:])
                                        .decode()))
        self.forged = os.path.join(self.other_key, "forged.key")
        forge_key_id(os.path.join(self.other_key, "minisign.key"), self.forged,
                     os.path.join(KEY_DIR, "minisign.pub"))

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

        def signed(*extra, manifest=None):
            def apply():
                publish(release, self.out, ["-secret", SECRET] + list(extra))
                if manifest is not None:
                    with open(os.path.join(self.out, "release.manifest"), "w") as handle:
                        handle.write(manifest)
            return apply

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
            # The release manifest: its options, its number, its key.
            ("-number without -secret", unchanged, {"extra": ["-number", "3"]},
             "-password-fd, -number and -expires go with -secret FILE"),
            ("-mirror without -secret", unchanged,
             {"extra": ["-mirror", "http://127.0.0.1:1/QV13/"]}, "-mirror goes with -secret"),
            ("-mirror of another scheme", unchanged,
             {"extra": ["-secret", SECRET, "-mirror", "ftp://127.0.0.1/QV13/"]},
             "-mirror wants the base URL of a published folder"),
            ("-mirror without a host", unchanged,
             {"extra": ["-secret", SECRET, "-mirror", "http:///QV13/"]},
             "-mirror wants the base URL of a published folder"),
            ("-mirror with a space", unchanged,
             {"extra": ["-secret", SECRET, "-mirror", "http://a b/QV13/"]},
             "-mirror wants the base URL of a published folder"),
            ("nine -mirror", unchanged,
             {"extra": ["-secret", SECRET] + [arg for i in range(9)
                                               for arg in ("-mirror", "http://m%d/" % i)]},
             "-mirror: at most 8 mirrors"),
            ("-renew with a release", unchanged, {"extra": ["-renew", "-secret", SECRET]},
             "-renew signs the manifest in -out again and takes only"),
            ("-check with -secret", unchanged,
             {"out": None, "extra": ["-check", "http://127.0.0.1:1/QV13/", "-secret", SECRET]},
             "give no -out, -dry-run or -secret"),
            ("-expires 0", unchanged, {"extra": ["-secret", SECRET, "-expires", "0"]},
             "-expires wants a number from 1 to 3650, not \"0\""),
            ("-expires 3651", unchanged, {"extra": ["-secret", SECRET, "-expires", "3651"]},
             "-expires wants a number from 1 to 3650, not \"3651\""),
            ("-number 0", unchanged, {"extra": ["-secret", SECRET, "-number", "0"]},
             "-number wants a number from 1 to 9007199254740992"),
            ("-number past 2^53", unchanged,
             {"extra": ["-secret", SECRET, "-number", "9007199254740993"]},
             "-number wants a number from 1 to 9007199254740992"),
            ("-number of -out's release", signed("-number", "5"),
             {"extra": ["-secret", SECRET, "-number", "5"]}, "-number 5 is not above release 5"),
            ("-number below -out's release", signed("-number", "5"),
             {"extra": ["-secret", SECRET, "-number", "4"]}, "-number 4 is not above release 5"),
            ("no -secret over a folder that serves a manifest", signed(), {},
             "serves a signed release manifest (release 1)"),
            ("-out's manifest unreadable", signed(manifest="qv-release-manifest 1\n"),
             {"extra": ["-secret", SECRET]}, "is no release manifest this version can read"),
            ("an untrusted secret key", unchanged,
             {"extra": ["-secret", os.path.join(self.other_key, "minisign.key")]},
             "has key id %s, but the updaters trust %s" % (other_id, trusted)),
            ("a secret key under a trusted key's id", unchanged,
             {"extra": ["-secret", self.forged]}, "of a trusted key, but not its key"),
            ("a public key as -secret", unchanged,
             {"extra": ["-secret", os.path.join(KEY_DIR, "minisign.pub")]},
             "holds no minisign secret key"),
            ("an encrypted key without a terminal", unchanged,
             {"extra": ["-secret", self.encrypted]}, "is encrypted: type its password"),
            ("an encrypted key, wrong password", unchanged,
             {"extra": ["-secret", self.encrypted], "password": "right words \n"},
             "wrong password for the secret key %s" % self.encrypted),
            ("an encrypted key, nothing on -password-fd", unchanged,
             {"extra": ["-secret", self.encrypted], "password": ""},
             "-password-fd 0: no password line of at most 1023 bytes could be read"),
            ("an encrypted key, a password past 1023 bytes", unchanged,
             {"extra": ["-secret", self.encrypted], "password": "p" * 1024 + "\n"},
             "-password-fd 0: no password line of at most 1023 bytes could be read"),
            ("a key protected by an unknown kdf", unchanged,
             {"extra": ["-secret", self.unknown_kdf]}, "is protected in a way this tool does "
                                                        "not know"),
        ]

    def test_refusals_write_nothing(self):
        pristine = os.path.join(self.work, "pristine")
        shutil.copytree(self.release, pristine)
        published = os.path.join(self.work, "published")
        shutil.copytree(self.out, published)
        for what, change, options, words in self.cases():
            with self.subTest(what):
                for copy, folder in ((pristine, self.release), (published, self.out)):
                    shutil.rmtree(folder)
                    shutil.copytree(copy, folder)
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
                    lines = result.stdout.splitlines()
                    self.assertEqual(lines[0], NO_SECRET_LINE)
                    listed = [line.split()[0] for line in lines[1:-2]]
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
                    self.assertEqual(sorted(lines), sorted(expected_files + ["release.manifest"]),
                                     result.stdout)
                    wanted = {name: verdicts.get(name, "same") for name in expected_files}
                    # Published without -secret: no manifest, which counts for nothing.
                    wanted["release.manifest"] = "not"
                    self.assertEqual(lines, wanted, result.stdout)
        self.assertEqual(os.listdir(self.served), ["QV13"])


class Manifest(Fixture):
    """-secret: the signed release manifest beside the texts, as minisign itself verifies it,
    stating the release's files and every file served; its release number and expiry."""

    def expected_manifest(self, patches=(), browser=False):
        """The file and serve lines the published folder must have: patches are (record,
        old package bytes)."""
        files = {record: (len(self.files[path]), sha256(self.files[path]))
                 for record, path in RECORDS.items()}

        def served(record, kind, name, source=None, start=None):
            data = read(source or os.path.join(self.out, name))
            return (record, kind, name, len(data), sha256(data), start)

        serve = {served("pak4.pak", "package", "pak4.pak"),
                 served("pak6.pak", "archive", "pak6.zip"),
                 served("pak5.pak", "archive", "pak5.zip"),
                 served("quorvalin.exe", "installer", GAME_SETUP)}
        serve.add(served("qv_upd.exe", "browser", "qv_upd.exe") if browser else
                  served("qv_upd.exe", "installer", UPDATER_SETUP))
        for record, old in patches:
            name = "%s.%s.qvdelta" % (record.split(".")[0], md5(old))
            serve.add(served(record, "patch", name, start=sha256(old)))
        return files, serve

    def test_manifest_states_the_release_and_minisign_verifies_it(self):
        older = self.files["data/pak4.pak"][:150_000] + b"older"
        previous = os.path.join(self.work, "v1")
        for path, contents in dict(self.files, **{"data/pak4.pak": older}).items():
            write(os.path.join(previous, path), contents)
        texts = {}
        for number, (extra, installers, browser) in enumerate([
                (["-previous", previous], DEFAULT_INSTALLERS, False),
                (["-browser"], [("quorvalin.exe", GAME_SETUP)], True)], start=1):
            with self.subTest(number=number):
                started = int(time.time())
                result = publish(self.release, self.out, ["-secret", SECRET] + extra,
                                 installers=installers)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertNotIn(NO_SECRET_LINE, result.stdout)
                comment = minisign_verify(self.out)
                timestamp = int(comment.split("\t")[0].split(":")[1])
                self.assertEqual(comment, "timestamp:%d\tfile:release.manifest" % timestamp)
                self.assertTrue(started <= timestamp <= time.time(), comment)

                manifest = read_manifest(self.out)
                self.assertEqual(manifest["release"], number)  # one above -out's, or 1
                self.assertAlmostEqual(manifest["expires"], timestamp + 90 * 86400, delta=2)
                files, serve = self.expected_manifest(
                    patches=[("pak4.pak", older)] if number == 1 else [], browser=browser)
                self.assertEqual(manifest["files"], files)
                self.assertEqual(manifest["serve"], serve)
                # The texts stay as they were, byte for byte.
                for path, text in SIGNATURE_TEXTS.items():
                    lines = read(os.path.join(self.out, text)).decode().splitlines()
                    self.assertEqual(lines[0], "%s  %s" % (md5(self.files[path]),
                                                           os.path.basename(path)))
                texts[number] = {name: read(os.path.join(self.out, name))
                                 for name in os.listdir(self.out)
                                 if name.endswith((".md5", ".txt"))}
        unsigned = os.path.join(self.served, "unsigned")
        result = publish(self.release, unsigned, ["-browser"],
                         installers=[("quorvalin.exe", GAME_SETUP)])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.splitlines()[0], NO_SECRET_LINE)
        self.assertNotIn("release.manifest", os.listdir(unsigned))
        self.assertEqual({name: read(os.path.join(unsigned, name)) for name in texts[2]},
                         texts[2])

    def test_mirrors_are_signed_in_order_and_kept_by_a_renewal(self):
        result = publish(self.release, self.out, ["-secret", SECRET,
                                                  "-mirror", "https://cdn.example.net/QV13",
                                                  "-mirror", "http://127.0.0.1:8080/m/QV13/"])
        self.assertEqual(result.returncode, 0, result.stdout)
        minisign_verify(self.out)
        mirrors = ["https://cdn.example.net/QV13/", "http://127.0.0.1:8080/m/QV13/"]
        self.assertEqual(read_manifest(self.out)["mirrors"], mirrors)
        renewed = subprocess.run([QV_PUBLISH, "-renew", "-out", self.out, "-secret", SECRET],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(renewed.returncode, 0, renewed.stdout)
        self.assertEqual(read_manifest(self.out)["mirrors"], mirrors)

    def test_release_number_and_expiry(self):
        """(options, the release and days the manifest then states); each run publishes
        into the same -out."""
        cases = [([], 1, 90), ([], 2, 90), (["-number", "7"], 7, 90), ([], 8, 90),
                 (["-number", "9007199254740992", "-expires", "1"], 9007199254740992, 1)]
        for extra, number, days in cases:
            with self.subTest(extra=extra):
                result = publish(self.release, self.out, ["-secret", SECRET] + extra)
                self.assertEqual(result.returncode, 0, result.stdout)
                manifest = read_manifest(self.out)
                self.assertEqual(manifest["release"], number)
                self.assertAlmostEqual(manifest["expires"], time.time() + days * 86400,
                                       delta=5)
        fresh = os.path.join(self.served, "fresh")
        result = publish(self.release, fresh, ["-secret", SECRET, "-number", "3",
                                               "-expires", "3650"])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(read_manifest(fresh)["release"], 3)
        self.assertAlmostEqual(read_manifest(fresh)["expires"], time.time() + 3650 * 86400,
                               delta=5)

    def test_secret_keys(self):
        """Each trusted key signs, whether it has a password or not; the password comes from
        a descriptor as one line, whose line feed is not part of it."""
        keys = os.path.join(self.work, "keys")
        os.mkdir(keys)
        encrypted = os.path.join(keys, "encrypted.key")
        encrypt_key(os.path.join(KEY_DIR, "second.key"), encrypted, "a long pass phrase")
        cases = [
            ("the first trusted key", os.path.join(KEY_DIR, "minisign.key"), None, "minisign"),
            ("the second trusted key", os.path.join(KEY_DIR, "second.key"), None, "second"),
            ("encrypted, a line", encrypted, b"a long pass phrase\n", "second"),
            ("encrypted, a line and more after it", encrypted,
             b"a long pass phrase\nsomething else\n", "second"),
            ("encrypted, no line feed", encrypted, b"a long pass phrase", "second"),
        ]
        for what, secret, password, signer in cases:
            with self.subTest(what):
                extra = ["-secret", secret]
                if password is None:
                    result = publish(self.release, self.out, extra)
                else:
                    # A descriptor other than standard input, as a scheduled job passes it.
                    reader, writer = os.pipe()
                    os.write(writer, password)
                    os.close(writer)
                    args = [QV_PUBLISH, "-release", self.release, "-out", self.out,
                            "-installer", "qv_upd.exe=" + UPDATER_SETUP,
                            "-installer", "quorvalin.exe=" + GAME_SETUP,
                            "-password-fd", str(reader)] + extra
                    result = subprocess.run(args, stdin=subprocess.DEVNULL, text=True,
                                            capture_output=True, pass_fds=(reader,),
                                            timeout=60)
                    os.close(reader)
                self.assertEqual(result.returncode, 0, result.stdout)
                minisign_verify(self.out, os.path.join(KEY_DIR, signer + ".pub"))
                self.assertIn("signed by key %s" % key_id(os.path.join(KEY_DIR, signer + ".pub")),
                              result.stdout)

    def test_a_damaged_secret_key_publishes_nothing(self):
        """A key whose secret half is not its public key's signs what no updater verifies:
        the signature is checked once written, and the folder is not put in place."""
        with open(SECRET) as handle:
            comment, line = handle.read().splitlines()[:2]
        blob = bytearray(base64.b64decode(line))
        blob[62:94] = os.urandom(32)  # the seed, not the public key after it
        damaged = os.path.join(self.work, "damaged.key")
        with open(damaged, "w") as handle:
            handle.write("%s\n%s\n" % (comment, base64.b64encode(bytes(blob)).decode()))
        self.assertEqual(publish(self.release, self.out).returncode, 0)
        before = snapshot(self.served)
        result = publish(self.release, self.out, ["-secret", damaged])
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("does not verify (file does not match its signature): the updaters would "
                      "refuse it", result.stdout)
        self.assertIn("Nothing was published.", result.stdout)
        self.assertUnchanged(before, snapshot(self.served))

    def test_dry_run_shows_the_manifest_and_writes_nothing(self):
        self.assertEqual(publish(self.release, self.out, ["-secret", SECRET]).returncode, 0)
        previous = os.path.join(self.work, "v1")
        for path, contents in dict(self.files, **{"data/pak6.pak": b"old pak6"}).items():
            write(os.path.join(previous, path), contents)
        before = snapshot(self.work)
        extra = ["-secret", SECRET, "-previous", previous]
        dry = publish(self.release, self.out, extra + ["-dry-run"])
        self.assertEqual(dry.returncode, 0, dry.stdout)
        self.assertUnchanged(before, snapshot(self.work))
        shown = dry.stdout.split("would read:\n", 1)[1].splitlines()[:-1]
        self.assertIn("Dry run: nothing was written", dry.stdout.splitlines()[-1])
        result = publish(self.release, self.out, extra)
        self.assertEqual(result.returncode, 0, result.stdout)
        written = read_manifest(self.out)["lines"]
        self.assertEqual(written[1], "release 2")
        # The same text but for an expiry a second or two later.
        self.assertEqual([line for line in shown if not line.startswith("expires ")],
                         [line for line in written if not line.startswith("expires ")])
        self.assertTrue(any(" patch pak6." in line for line in written), written)


LINK_FAILS = r"""
#include <errno.h>
int link(const char *from, const char *to) { (void)from; (void)to; errno = EXDEV; return -1; }
int linkat(int a, const char *from, int b, const char *to, int flags)
{ (void)a; (void)from; (void)b; (void)to; (void)flags; errno = EXDEV; return -1; }
"""


class ByHash(Fixture):
    """With -secret every served file but the browser's is also under by-hash/<SHA-256>, as
    the manifest's layout line says: linked to its plain-name file, or copied where no link
    can be made; the replaced release's by-hash files stay; the manifest is written last."""

    def by_hash(self, folder):
        """{name: bytes} of folder's by-hash files."""
        where = os.path.join(folder, "by-hash")
        return {name: read(os.path.join(where, name)) for name in os.listdir(where)}

    def expected(self, folder):
        """The by-hash files the manifest in folder names, with the plain-name files'
        bytes."""
        wanted = {}
        for record, kind, name, size, sha, start in read_manifest(folder)["serve"]:
            if kind == "browser":
                continue
            wanted[sha] = read(os.path.join(folder, name))
            if kind == "installer":
                wanted[sha + ".minisig"] = read(os.path.join(folder, name + ".minisig"))
        return wanted

    def test_by_hash_files_linked_kept_and_written_before_the_manifest(self):
        result = publish(self.release, self.out, ["-secret", SECRET])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(read_manifest(self.out)["layout"], "by-hash")
        first = self.expected(self.out)
        self.assertEqual(len(first), 7)  # two installers and their signatures, three packages
        self.assertEqual(self.by_hash(self.out), first)
        for name, data in first.items():
            if not name.endswith(".minisig"):
                self.assertEqual(sha256(data), name)
        self.assertIn("by-hash/             7 files named by SHA-256: 7 linked, 0 copied; "
                      "0 kept from the release replaced\n", result.stdout)

        write(os.path.join(self.release, "data/pak4.pak"), b"pak4, release 2")
        result = publish(self.release, self.out, ["-secret", SECRET])
        self.assertEqual(result.returncode, 0, result.stdout)
        second = self.expected(self.out)
        self.assertEqual(self.by_hash(self.out), dict(first, **second))
        self.assertIn("7 files named by SHA-256: 7 linked, 0 copied; 1 kept", result.stdout)
        # The same file as its plain name, and written before the signature, which is written
        # before the manifest (a link changes the time its inode changed).
        stats = {name: os.stat(os.path.join(self.out, name)) for name in os.listdir(self.out)
                 if os.path.isfile(os.path.join(self.out, name))}
        for record, kind, name, size, sha, start in read_manifest(self.out)["serve"]:
            if kind != "browser":
                self.assertEqual(os.stat(os.path.join(self.out, "by-hash", sha)).st_ino,
                                 stats[name].st_ino)
        signature = stats["release.manifest.minisig"].st_mtime_ns
        latest = max(os.stat(os.path.join(self.out, "by-hash", name)).st_ctime_ns
                     for name in second)
        self.assertLessEqual(latest, signature)
        self.assertLessEqual(signature, stats["release.manifest"].st_mtime_ns)

        # Without -secret nothing names files by hash: none are written.
        unsigned = os.path.join(self.served, "unsigned")
        self.assertEqual(publish(self.release, unsigned).returncode, 0)
        self.assertNotIn("by-hash", os.listdir(unsigned))

    def test_a_mirror_written_by_publish_serves_what_the_primary_lacks(self):
        """-mirror names a second host in the signed manifest; the updater takes the
        manifest from its built-in host, and a by-hash file that host lacks from the mirror,
        by the same by-hash name."""
        mirror_root = os.path.join(self.work, "mirror")
        result = publish(self.release, self.out, ["-secret", SECRET, "-mirror",
                                                  "http://127.0.0.1:%d/m/QV13/" % ORIGIN_PORT])
        self.assertEqual(result.returncode, 0, result.stdout)
        shutil.copytree(self.out, os.path.join(mirror_root, "m", "QV13"))
        for name in ("release.manifest", "release.manifest.minisig"):  # only the primary's
            os.unlink(os.path.join(mirror_root, "m", "QV13", name))
        package = sha256(self.files["data/pak4.pak"])
        os.unlink(os.path.join(self.out, "by-hash", package))  # a primary still uploading
        game = os.path.join(self.work, "game")
        for path, contents in dict(self.files, **{"data/pak4.pak": b"old pak4"}).items():
            write(os.path.join(game, path), contents)
        with NginxServer(PORT, self.served), NginxServer(ORIGIN_PORT, mirror_root) as mirror:
            run = subprocess.run([QV_UPD, "-auto"], cwd=game, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(read(os.path.join(game, "data/pak4.pak")), self.files["data/pak4.pak"])
        self.assertEqual(mirror.paths(), ["/m/QV13/by-hash/%s" % package])

    def test_the_browser_file_stays_plain_and_a_shared_installer_is_one_file(self):
        """The browser saves what it fetches under the address's last part: the updater's
        new version is not named by hash. An installer given for both executables is one
        by-hash file, and -check names it once."""
        result = publish(self.release, self.out, ["-secret", SECRET, "-browser"],
                         installers=[("quorvalin.exe", GAME_SETUP)])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.by_hash(self.out), self.expected(self.out))
        self.assertNotIn(sha256(self.files["qv_upd.exe"]), self.by_hash(self.out))
        game = os.path.join(self.work, "game")
        for path, contents in dict(self.files, **{"qv_upd.exe": b"old updater"}).items():
            write(os.path.join(game, path), contents)
        write(os.path.join(self.work, "bin", "xdg-open"), BROWSER_STANDIN.encode())
        os.chmod(os.path.join(self.work, "bin", "xdg-open"), 0o755)
        log = os.path.join(self.work, "browser.log")
        with NginxServer(PORT, self.served):
            run = subprocess.run([QV_UPD, "-auto"], cwd=game, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120, env=dict(
                                     os.environ, QV_BROWSER_LOG=log,
                                     PATH=os.path.join(self.work, "bin") + os.pathsep
                                     + os.environ["PATH"]))
            for _ in range(300):  # the hand-off is not waited for
                if os.path.exists(log):
                    break
                time.sleep(0.01)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(read(log).decode(), "http://127.0.0.1:%d/QV13/qv_upd.exe\n" % PORT)

        shared = [("qv_upd.exe", GAME_SETUP), ("quorvalin.exe", GAME_SETUP)]
        result = publish(self.release, self.out, ["-secret", SECRET], installers=shared)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("5 files named by SHA-256: 5 linked", result.stdout)
        with NginxServer(PORT, self.served):
            check = publish(self.release, None,
                            ["-check", "http://127.0.0.1:%d/QV13/" % PORT], installers=shared)
        self.assertEqual(check.returncode, 0, check.stdout)
        named = [line.split()[0] for line in check.stdout.splitlines()
                 if line.startswith("by-hash/")]
        self.assertEqual(sorted(named), sorted(set(named)), check.stdout)
        self.assertEqual(len(named), 5, check.stdout)

    def test_the_updater_fetches_by_hash_and_shows_plain_names(self):
        older = os.path.join(self.work, "v1")
        write(os.path.join(older, "data/pak4.pak"), self.files["data/pak4.pak"][:150_000])
        result = publish(self.release, self.out, ["-secret", SECRET, "-previous", older])
        self.assertEqual(result.returncode, 0, result.stdout)
        game = os.path.join(self.work, "game")
        stale = {"qv_upd.exe": b"old updater", "quorvalin.exe": b"old game",
                 "data/pak4.pak": self.files["data/pak4.pak"][:150_000],  # patched
                 "data/pak6.pak": b"old pak6"}  # pak5 missing
        for path, contents in stale.items():
            write(os.path.join(game, path), contents)
        with NginxServer(PORT, self.served) as server:
            run = subprocess.run([QV_UPD, "-auto"], cwd=game, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120)
            paths = server.paths()
        out = run.stdout.decode(errors="replace")
        self.assertEqual(run.returncode, 0, out)
        self.assertIn("[I] data/pak4.pak updated by a patch\n", out)
        self.assertNotRegex(out, "[0-9a-f]{64}")
        self.assertEqual(without_run_state(snapshot(game), "quorvalin.exe", "qv_upd.exe"),
                         dict({"data/": None}, **self.files))
        fetched = {path for path in paths if not path.startswith("/QV13/release.manifest")}
        expected = set()
        for record, kind, name, size, sha, start in read_manifest(self.out)["serve"]:
            if record != "pak4.pak" or kind == "patch":
                expected.add("/QV13/by-hash/" + sha)
            if kind == "installer":
                expected.add("/QV13/by-hash/%s.minisig" % sha)
        self.assertEqual(fetched, expected, paths)

    def test_where_no_link_can_be_made_the_files_are_copied(self):
        source = os.path.join(self.work, "link_fails.c")
        shim = os.path.join(self.work, "link_fails.so")
        write(source, LINK_FAILS.encode())
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, source], check=True)
        for number in (1, 2):
            write(os.path.join(self.release, "data/pak4.pak"), b"pak4, release %d" % number)
            run = subprocess.run([QV_PUBLISH, "-release", self.release, "-out", self.out,
                                  "-secret", SECRET, "-installer", "qv_upd.exe=" + UPDATER_SETUP,
                                  "-installer", "quorvalin.exe=" + GAME_SETUP],
                                 env=dict(os.environ, LD_PRELOAD=shim, ASAN_OPTIONS=(
                                     # a sanitizer build takes a library loaded before it
                                     os.environ.get("ASAN_OPTIONS", "") +
                                     ":verify_asan_link_order=0").lstrip(":")),
                                 capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("7 files named by SHA-256: 0 linked, 7 copied; %d kept"
                          % (number - 1), run.stdout)
            files = self.by_hash(self.out)
            self.assertLessEqual(set(self.expected(self.out).items()), set(files.items()))
            for name, data in files.items():
                if not name.endswith(".minisig"):
                    self.assertEqual(sha256(data), name)
                self.assertEqual(os.stat(os.path.join(self.out, "by-hash", name)).st_nlink, 1)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# The caching front listens on PORT, where the test build's updater goes; its origin here.
ORIGIN_PORT = int(os.environ.get("QV_TEST_ORIGIN_PORT", PORT + 2))
LIFETIME = 5  # seconds: the README's minute for the files whose bytes change, scaled down
# nginx counts a copy's lifetime in whole seconds: a copy made at T is fresh until T + LIFETIME
# at least, and stale from T + LIFETIME + 1 at the latest.
def readme_server_block(port, root):
    """The README's server block for the update server, on port and serving root."""
    block = re.search(r"```nginx\n(server \{.*?)```", read(README).decode(), re.S).group(1)
    assert "listen 80;" in block and "root /srv/quorvalin;" in block, block
    return block.replace("listen 80;", "listen 127.0.0.1:%d;" % port).replace(
        "root /srv/quorvalin;", "root %s;" % root)


def readme_caching_front(port, origin, cache):
    """The README's caching front, on port, in front of the origin on the port origin,
    keeping its copies in the folder cache."""
    block = re.search(r"```nginx\n(proxy_cache_path .*?)```", read(README).decode(),
                      re.S).group(1)
    for setting in ("listen 80;", "proxy_pass http://origin.example.org;",
                    "/var/cache/nginx/quorvalin "):
        assert setting in block, block
    return (block.replace("listen 80;", "listen 127.0.0.1:%d;" % port)
            .replace("http://origin.example.org", "http://127.0.0.1:%d" % origin)
            .replace("/var/cache/nginx/quorvalin ", cache + " "))


class CachingProxy(Fixture):
    """Players update through the README's caching front (nginx's proxy_cache) in front of
    the origin (served as the README says) while the next release is uploaded, step by step,
    in the README's order. Files named by hash give every player a consistent release; the
    same release with the plain names of a manifest without the layout line meets the
    cache's old copy of a payload."""

    def upload(self, origin, step):
        """Copies one step of the README's upload from -out into origin: "by-hash", the
        payloads, the texts and the manifest's signature, the manifest. Each file arrives
        whole, renamed over the old one."""
        for root, dirs, files in os.walk(self.out):
            for name in files:
                relative = os.path.relpath(os.path.join(root, name), self.out)
                if relative.startswith("by-hash/"):
                    kind = "by-hash"
                elif name == "release.manifest":
                    kind = "manifest"
                elif name.endswith((".md5", ".txt")) or name == "release.manifest.minisig":
                    kind = "texts"
                else:
                    kind = "payloads"
                if kind != step or name == ".qv_publish":
                    continue
                target = os.path.join(origin, relative)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(self.out, relative), target + ".part")
                os.replace(target + ".part", target)

    def publish_release(self, pak4, by_hash):
        write(os.path.join(self.release, "data/pak4.pak"), pak4)
        result = publish(self.release, self.out, ["-secret", SECRET])
        self.assertEqual(result.returncode, 0, result.stdout)
        if not by_hash:  # the layout of a manifest from before the layout line
            path = os.path.join(self.out, "release.manifest")
            write(path, read(path).replace(b"layout by-hash\n", b""))
            sign(path, comment="file:release.manifest")

    def player(self, name, old_pak4):
        """Runs a player whose game is the release but for an old pak4.pak."""
        game = os.path.join(self.work, name)
        for path, contents in dict(self.files, **{"data/pak4.pak": old_pak4}).items():
            write(os.path.join(game, path), contents)
        run = subprocess.run([QV_UPD, "-auto"], cwd=game, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120)
        return run.returncode, run.stdout.decode(errors="replace"), read(
            os.path.join(game, "data/pak4.pak"))

    def release_day(self, by_hash):
        """Release 1 is served and cached, then release 2 is uploaded while players update,
        with the README's lifetimes scaled from a minute down to LIFETIME seconds. The
        cache's copy of a payload (fetched by an older updater) ages out while its copy of
        the manifest (fetched by a player later) still holds. Returns (mismatches, second
        downloads, [(release of the pak4 each player ended with, its status)], paths
        fetched from the origin)."""
        layout = "by-hash" if by_hash else "plain"
        origin = os.path.join(self.work, "origin-" + layout, "QV13")
        os.makedirs(origin)
        cache = os.path.join(self.work, "cache-" + layout)
        one, two = os.urandom(150_000), os.urandom(150_000)
        old = os.urandom(100_000)
        origin_block = readme_server_block(ORIGIN_PORT, os.path.dirname(origin))
        self.assertIn("max-age=60;", origin_block.replace('"', ";"))
        origin_block = origin_block.replace("max-age=60", "max-age=%d" % LIFETIME)
        front = NginxServer(PORT, self.work,
                            server_block=readme_caching_front(PORT, ORIGIN_PORT, cache))
        outcomes = []

        def player():
            outcomes.append(self.player("player-%d-%s" % (len(outcomes), layout), old))

        def until(moment):
            time.sleep(max(0, moment - time.monotonic()))

        with NginxServer(ORIGIN_PORT, self.work, server_block=origin_block) as server, front:
            self.publish_release(one, by_hash)
            for step in ("by-hash", "payloads", "texts", "manifest"):
                self.upload(origin, step)
            # An older updater reads the plain names, not the manifest.
            cached = time.monotonic()
            for name in ("pak4.md5", "pak4.pak"):
                with urllib.request.urlopen("http://127.0.0.1:%d/QV13/%s" % (PORT, name),
                                            timeout=10) as answer:
                    answer.read()
            until(cached + LIFETIME / 2)  # more than a second later
            seen = time.monotonic()
            player()  # the cache now holds release 1's manifest too, a little younger
            self.publish_release(two, by_hash)
            self.upload(origin, "by-hash")
            player()
            self.upload(origin, "payloads")
            player()
            self.assertLess(time.monotonic(), cached + LIFETIME, "too slow to stage the cache")
            until(cached + LIFETIME + 1.2)  # the payload's copy is stale, the manifest's not
            player()
            self.assertLess(time.monotonic(), seen + LIFETIME, "too slow to stage the cache")
            self.upload(origin, "texts")
            self.upload(origin, "manifest")
            until(seen + LIFETIME + 1.2)
            player()
            fetched = server.paths()
        mismatches = sum(out.count("does not match its signature") for _, out, _ in outcomes)
        again = sum(out.count("Retrying") + max(0, out.count("HTTP Download of data/pak4.pak")
                                                - 1) for _, out, _ in outcomes)
        ended = [({one: 1, two: 2}.get(pak4), status) for status, _, pak4 in outcomes]
        return mismatches, again, ended, fetched

    def test_files_named_by_hash_survive_a_cache_that_plain_names_do_not(self):
        mismatches, again, ended, fetched = self.release_day(by_hash=True)
        self.assertEqual((mismatches, again), (0, 0))
        # Release 1 while the cache holds its manifest, release 2 after; each run a success.
        self.assertEqual(ended, [(1, 0), (1, 0), (1, 0), (1, 0), (2, 0)])
        hashed = [path for path in fetched if "/by-hash/" in path]
        self.assertEqual(len(hashed), len(set(hashed)), "a file named by hash came twice")

        mismatches, again, ended, fetched = self.release_day(by_hash=False)
        self.assertEqual(mismatches, 1, "the plain names met no stale copy: the test shows nothing")
        self.assertEqual(ended[3], (None, 3))


class Renew(Fixture):
    """-renew signs -out's manifest again as the next release with a new expiry, and changes
    no other file."""

    def state(self):
        """Each file of the folder: its inode, modification time and bytes."""
        result = {}
        for name in snapshot(self.out):
            if name.endswith("/"):
                continue
            status = os.stat(os.path.join(self.out, name))
            result[name] = (status.st_ino, status.st_mtime_ns,
                            read(os.path.join(self.out, name)))
        return result

    def renew(self, *extra, password=None, out=None):
        args = [QV_PUBLISH, "-renew", "-out", out or self.out] + list(extra)
        if password is not None:
            args += ["-password-fd", "0"]
        return subprocess.run(args, input=password, text=True, capture_output=True,
                              stdin=None if password is not None else subprocess.DEVNULL,
                              timeout=60)

    def test_renew_changes_only_the_manifest_and_its_signature(self):
        result = publish(self.release, self.out, ["-secret", SECRET, "-number", "4",
                                                  "-expires", "2"])
        self.assertEqual(result.returncode, 0, result.stdout)
        first = read_manifest(self.out)
        before = self.state()
        time.sleep(0.05)  # a file written again would show a later time

        renewed = self.renew("-secret", os.path.join(KEY_DIR, "second.key"), "-expires", "30")
        self.assertEqual(renewed.returncode, 0, renewed.stdout)
        after = self.state()
        changed = sorted(name for name in after if after[name] != before.get(name))
        self.assertEqual(changed, ["release.manifest", "release.manifest.minisig"])
        self.assertEqual(sorted(after), sorted(before))  # nothing left beside them
        minisign_verify(self.out, os.path.join(KEY_DIR, "second.pub"))
        second = read_manifest(self.out)
        self.assertEqual(second["release"], 5)
        self.assertAlmostEqual(second["expires"], time.time() + 30 * 86400, delta=5)
        self.assertEqual((second["files"], second["serve"]), (first["files"], first["serve"]))
        self.assertIn("release 5 (was 4)", renewed.stdout)

        # The default expiry; an encrypted key with its password.
        encrypted = os.path.join(self.work, "encrypted.key")
        encrypt_key(SECRET, encrypted, "pass")
        again = self.renew("-secret", encrypted, password="pass\n")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertEqual(read_manifest(self.out)["release"], 6)
        self.assertAlmostEqual(read_manifest(self.out)["expires"], time.time() + 90 * 86400,
                               delta=5)

    def test_renew_refusals_change_nothing(self):
        self.assertEqual(publish(self.release, self.out, ["-secret", SECRET]).returncode, 0)
        unsigned = os.path.join(self.served, "unsigned")
        self.assertEqual(publish(self.release, unsigned).returncode, 0)
        other = os.path.join(self.work, "other")
        os.mkdir(other)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(other, "minisign.pub"),
                        "-s", os.path.join(other, "minisign.key")], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        encrypted = os.path.join(self.work, "encrypted.key")
        encrypt_key(SECRET, encrypted, "pass")
        manifest_path = os.path.join(self.out, "release.manifest")

        def tamper():
            data = read(manifest_path).replace(b"release 1\n", b"release 9\n")
            with open(manifest_path, "wb") as handle:
                handle.write(data)

        cases = [
            # (what, change, renew arguments, password, words of the error)
            ("a manifest changed after signing", tamper, ["-secret", SECRET], None,
             "does not verify against its signature"),
            ("a folder without a manifest", None, ["-secret", SECRET], None,
             "holds no release.manifest"),
            ("an untrusted key", None, ["-secret", os.path.join(other, "minisign.key")], None,
             "but the updaters trust"),
            ("a wrong password", None, ["-secret", encrypted], "wrong\n", "wrong password"),
            ("-number not above", None, ["-secret", SECRET, "-number", "1"], None,
             "-number 1 is not above release 1"),
            ("-expires past 3650", None, ["-secret", SECRET, "-expires", "3651"], None,
             "from 1 to 3650"),
            ("no -secret", None, [], None, "-renew needs -out DIR and -secret FILE"),
            ("a folder qv_publish did not write", None, ["-secret", SECRET], None,
             "is no folder qv_publish wrote"),
            ("with a release option", None, ["-secret", SECRET, "-browser"], None,
             "takes only -out, -secret"),
        ]
        pristine = os.path.join(self.work, "pristine")
        shutil.copytree(self.out, pristine)
        for what, change, extra, password, words in cases:
            with self.subTest(what):
                shutil.rmtree(self.out)
                shutil.copytree(pristine, self.out)
                if change:
                    change()
                before = snapshot(self.served)
                out = {"a folder without a manifest": unsigned,
                       "a folder qv_publish did not write": os.path.join(self.work, "new")
                       }.get(what, self.out)
                result = self.renew(*extra, password=password, out=out)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(words, result.stdout)
                self.assertEqual([line for line in result.stdout.splitlines()
                                  if not line.startswith("Error: ")], [], result.stdout)
                self.assertUnchanged(before, snapshot(self.served))


class CheckManifest(Fixture):
    """-check verifies the served manifest as the updater would and compares it, and the
    texts beside it, with the release; -check-full holds every payload to its SHA-256."""

    def check(self, *extra):
        return publish(self.release, None, ["-check", "http://127.0.0.1:%d/QV13/" % PORT]
                       + list(extra))

    def resign(self, edit):
        """Edits the served manifest's text and signs it again with the publisher's key,
        through minisign itself."""
        path = os.path.join(self.out, "release.manifest")
        text = edit(read(path).decode())
        with open(path, "w") as handle:
            handle.write(text)
        sign(path)

    def test_check_verifies_and_compares_the_manifest(self):
        result = publish(self.release, self.out, ["-secret", SECRET])
        self.assertEqual(result.returncode, 0, result.stdout)
        published = os.path.join(self.work, "published")
        shutil.copytree(self.out, published)
        served = lambda name: os.path.join(self.out, name)

        def tamper():
            data = read(served("release.manifest"))
            with open(served("release.manifest"), "wb") as handle:
                handle.write(data.replace(b"release 1\n", b"release 2\n"))

        def flip(name):
            def apply():
                data = bytearray(read(served(name)))
                data[100] ^= 1
                with open(served(name), "wb") as handle:
                    handle.write(bytes(data))
            return apply

        def replace(name, data):
            def apply():
                with open(served(name), "wb") as handle:
                    handle.write(data)
            return apply

        old_pak4 = md5(b"an older pak4")
        hashed5 = "by-hash/" + sha256(read(os.path.join(published, "pak5.zip")))
        setup = "by-hash/" + sha256(read(os.path.join(published, GAME_SETUP)))
        cases = [
            # (what, change to the served folder, options, exit, {file: (verdict, words)})
            ("as published", None, [], 0,
             {"release.manifest": ("same", "release 1, expires ")}),
            ("as published, digests too", None, ["-check-full"], 0, {}),
            ("the manifest changed after signing", tamper, [], 1,
             {"release.manifest": ("differs", "not signed by the publisher: file does not "
                                              "match its signature")}),
            ("the manifest's signature missing",
             lambda: os.remove(served("release.manifest.minisig")), [], 1,
             {"release.manifest": ("differs", "release.manifest.minisig: HTTP 404")}),
            ("signed for another file name",
             lambda: sign(served("release.manifest"), comment="file:pak4.md5"), [], 1,
             {"release.manifest": ("differs", "its signature does not name release.manifest")}),
            ("expired, signed by the publisher",
             lambda: self.resign(lambda text: re.sub(r"expires \S+", "expires "
                                                     "2020-01-01T00:00:00Z", text)), [], 1,
             {"release.manifest": ("differs", "expired at 2020-01-01T00:00:00Z")}),
            ("a file line that is not the release's, signed by the publisher",
             lambda: self.resign(lambda text: text.replace(
                 "file pak4.pak %d " % len(self.files["data/pak4.pak"]),
                 "file pak4.pak %d " % (len(self.files["data/pak4.pak"]) + 1))), [], 1,
             {"release.manifest": ("differs", "its file line of pak4.pak is not the "
                                              "release's")}),
            ("a serve line the release does not have, signed by the publisher",
             lambda: self.resign(lambda text: text + "serve pak4.pak patch pak4.%s.qvdelta 9 "
                                 "%s %s\n" % (old_pak4, "1" * 64, "2" * 64)), [], 1,
             {"release.manifest": ("differs", "its serve line of pak4.%s.qvdelta" % old_pak4)}),
            ("a serve line of the release left out, signed by the publisher",
             lambda: self.resign(lambda text: re.sub(r"serve pak5.pak archive .*\n", "", text)),
             [], 1, {"release.manifest": ("differs", "it does not state the release's "
                                                     "pak5.zip")}),
            ("no manifest of this format, signed by the publisher",
             lambda: self.resign(lambda text: text.replace("release 1\n", "")), [], 1,
             {"release.manifest": ("differs", "no release manifest this version reads")}),
            ("larger than the updater takes, signed by the publisher",
             lambda: self.resign(lambda text: text + "note %s\n" % ("x" * 65536)), [], 1,
             {"release.manifest": ("differs", "larger than the 65536 bytes")}),
            ("a signature larger than the updater takes",
             lambda: sign(served("release.manifest"),
                          comment="file:release.manifest\t" + "c" * 1000), [], 1,
             {"release.manifest": ("differs", "its signature is larger than the 1023 bytes")}),
            ("a .md5 text that disagrees with the manifest",
             replace("pak5.md5", ("%s  pak5.pak\n" % md5(b"other")).encode()), [], 1,
             {"pak5.md5": ("differs", ""), "release.manifest": ("same", "")}),
            ("a payload changed in place: its size is the same", flip("pak5.zip"), [], 0, {}),
            ("a payload changed in place, digests too", flip("pak5.zip"), ["-check-full"], 1,
             {"pak5.zip": ("differs", "SHA-256 %s is not the release's")}),
            # What the updaters that read the manifest fetch: the files named by hash.
            ("a by-hash file missing", lambda: os.remove(served(hashed5)), [], 1,
             {hashed5: ("missing", "HTTP 404")}),
            ("a by-hash file changed in place, digests too", flip(hashed5), ["-check-full"], 1,
             {hashed5: ("differs", "SHA-256 %s is not the release's")}),
            ("an installer's by-hash signature changed",
             replace(setup + ".minisig", b"other\n"), [], 1,
             {setup + ".minisig": ("differs", "its text is not the release's")}),
            ("no manifest served",
             lambda: [os.remove(served(name)) for name in ("release.manifest",
                                                           "release.manifest.minisig")], [], 0,
             {"release.manifest": ("not", "players' updaters take the unsigned road")}),
            ("no manifest served and a text differing",
             lambda: [os.remove(served("release.manifest")),
                      replace("qv_upd.txt", b"other.exe\n")()], [], 1,
             {"release.manifest": ("not", ""), "qv_upd.txt": ("differs", "")}),
        ]
        with NginxServer(PORT, self.served):
            for what, apply, extra, status, verdicts in cases:
                with self.subTest(what):
                    shutil.rmtree(self.out)
                    shutil.copytree(published, self.out)
                    if apply:
                        apply()
                    result = self.check(*extra)
                    self.assertEqual(result.returncode, status, result.stdout)
                    lines = {line.split()[0]: line for line in result.stdout.splitlines()[1:-1]}
                    for name, line in lines.items():
                        verdict, words = verdicts.get(name, ("same", ""))
                        self.assertEqual(line.split()[1], verdict, result.stdout)
                        if "%s" in words:
                            words = words % sha256(read(served(name)))
                        self.assertIn(words, line)
                    self.assertIn("release.manifest", lines)
                    if what.startswith("as published"):
                        self.assertIn(setup + ".minisig", lines)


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
