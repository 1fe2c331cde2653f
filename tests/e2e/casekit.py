"""Building blocks for the end-to-end cases: the updater's fixed texts, a game folder whose
files are all current, the release that matches it, archives, installers, signatures and
signed release manifests.

Expected outputs are lists of pieces: plain text, or a compiled bytes regex where the text
cannot be exact (the progress line). run(...) assembles a whole run: banner, then each
item's status text followed by the separator.
"""
import hashlib
import io
import os
import re
import subprocess
import tempfile
import zipfile

RULE = "-" * 63 + "\n"
BANNER = RULE + "\nQuorvalin v1.3 Auto-Updater for @PLATFORM@.  Version 0.3a\n\n" + RULE
SEP = "\n\n" + RULE
PRESS = "Press any key to exit..."
HELP = ("Automatic updater for Quorvalin v1.3 on the @PLATFORM@ platform.\n"
        "Available paramters:\n"
        " \t\t\t\t\n"
        "-debug to show verbose debugging output. \t\t\t\t\n"
        "-showfile to show verbose output about MD5 comparisions. \t\t\t\t\n"
        "-auto to skip prompts and update with no user intervention. \t\t\t\t\n"
        "-silent for silent updates.  Implies -auto. \t\t\t\t\n"
        "-nopak5 to skip checking pak5.pak (32-bit textures). \t\t\t\t\n"
        "-verify to check every file byte by byte, as on the first run. \t\t\t\t\n"
        "-limit RATE to download at most RATE KB/s. \t\t\t\t\n"
        "-force to force updates.  Useful for corrupt downloads.\n")
PLEASE_RUN = "\nPlease run qv_upd.exe from your root Quorvalin directory!\n"

DESCRIPTION = {
    "qv_upd.exe": "Quorvalin v1.3 Auto-Updater",
    "quorvalin.exe": "Quorvalin v1.3 Binary",
    "pak4.pak": "Widescreen HUD, Script Fixes, etc.",
    "pak6.pak": "Map Updates (Recommended)",
    "pak5.pak": "32-bit Textures (Optional)",
}
ITEMS = ["qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak"]

# A game folder in which every file is the version the release below describes.
GAME = {
    "qv_upd.exe": b"qv_upd 0.3a for the end-to-end tests\n",
    "quorvalin.exe": b"quorvalin 1.3 build 100\n",
    "data/pak4.pak": b"PAK4 widescreen hud, build 1\n" * 6,
    "data/pak6.pak": b"PAK6 map updates, build 1\n" * 6,
    "data/pak5.pak": b"PAK5 32-bit textures, build 1\n" * 6,
}
# Newer versions on the server.
NEW = {
    "qv_upd.exe": b"qv_upd 0.3b\n",
    "quorvalin.exe": b"quorvalin 1.3 build 101\n",
    "data/pak4.pak": b"PAK4 widescreen hud, build 2\n" * 40,
    "data/pak6.pak": b"PAK6 map updates, build 2\n" * 40,
    "data/pak5.pak": b"PAK5 32-bit textures, build 2\n" * 40,
}


class Signature:
    """A served minisign signature, made when the case runs: over the bytes `of`, with the
    publisher's test key ("test"), the second key the test build trusts ("second") or a
    foreign one ("other"); legacy=True signs the whole file ("Ed"), otherwise its BLAKE2b-512
    digest ("ED"). The trusted comment is minisign's default for a file named as the
    signature without ".minisig" ("timestamp:T<TAB>file:NAME<TAB>hashed"), or `comment` when
    given."""

    def __init__(self, of, key="test", legacy=False, comment=None):
        self.of = of
        self.key = key
        self.legacy = legacy
        self.comment = comment


def md5(data):
    return hashlib.md5(data).hexdigest().encode()


def make_patch(old, new):
    """A zstd frame that turns old into new, made with old as its reference."""
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("old", "new", "patch")]
        for path, data in zip(paths, (old, new)):
            with open(path, "wb") as handle:
                handle.write(data)
        subprocess.run(["zstd", "-q", "-f", "--patch-from=" + paths[0], paths[1], "-o",
                        paths[2]], check=True, stdin=subprocess.DEVNULL)
        with open(paths[2], "rb") as handle:
            return handle.read()


def zip_of(entries, stored=False):
    """A zip archive holding entries {name: bytes}, deflated unless stored."""
    buffer = io.BytesIO()
    method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def corrupt_stored_zip(name, data):
    """A stored (uncompressed) archive of one entry with one byte of its data flipped, so
    that only the entry's CRC can tell."""
    archive = bytearray(zip_of({name: data}, stored=True))
    name_length, extra_length = archive[26] | archive[27] << 8, archive[28] | archive[29] << 8
    start = 30 + name_length + extra_length
    archive[start + len(data) // 2] ^= 0x20
    return bytes(archive)


# The Windows stand-in installer (tests/windows/installer.c), when the cases run against the
# Windows build: it records the same line, then writes what is appended to it.
WINDOWS_INSTALLER = os.environ.get("QV_E2E_WINDOWS_INSTALLER")


# What the POSIX stand-in installer records of its start, with probe=True: its own signal
# state (the shell keeps what it inherited; read by the shell itself, since it blocks every
# signal while it starts a child) and the descriptors a program it starts inherits, listed
# by a child; the installer's own descriptor shows as "script".
_PROBE = (
    "while read -r key value; do case $key in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$key\""
    " \"$value\";; esac; done < /proc/$$/status >> \"$QV_E2E_RECORD/child.log\"\n"
    "python3 -c 'import os, sys\n"
    "own = sys.argv[1]\n"
    "seen = []\n"
    "for n in sorted(int(d) for d in os.listdir(\"/proc/self/fd\")):\n"
    "    try:\n"
    "        if os.get_inheritable(n): seen.append(\"script\" if str(n) == own else str(n))\n"
    "    except OSError: pass\n"
    "print(\"inherited:\", \" \".join(seen))' \"${0#/dev/fd/}\" >> \"$QV_E2E_RECORD/child.log\"\n")


def installer(writes=None, note="", probe=False):
    """A stand-in installer: records its arguments, and in where.log its working folder
    ("cwd=") and its own folder ("folder=", "mode=" on POSIX), then writes each {name: text}
    of `writes` (the text and a line feed) into the game folder, as a real installer would;
    `note` only makes it different; probe=True records its start in child.log (_PROBE). A
    shell script, or with QV_E2E_WINDOWS_INSTALLER set, that .exe with "NAME=TEXT" lines
    appended."""
    writes = writes or {}
    if WINDOWS_INSTALLER:
        with open(WINDOWS_INSTALLER, "rb") as handle:
            program = handle.read()
        lines = ([note] if note else []) + ["%s=%s" % item for item in writes.items()]
        return program + "".join(line + "\n" for line in lines).encode()
    script = ("#!/bin/sh\n"
              "# records how it was started\n"
              "{ printf 'run'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; }"
              " >> \"$QV_E2E_RECORD/installer.log\"\n"
              "self=$(readlink -f \"$0\"); folder=${self%/*}\n"
              "{ printf 'cwd=%s\\n' \"$(pwd -P)\"; printf 'folder=%s\\n' \"$folder\";"
              " printf 'mode=%s\\n' \"$(stat -c %a \"$folder\")\"; }"
              " >> \"$QV_E2E_RECORD/where.log\"\n")
    if probe:
        script += _PROBE
    for name, text in writes.items():
        script += "printf '%%s\\n' '%s' > '%s'\n" % (text, name)
    return (script + ("# %s\n" % note if note else "")).encode()


def release(**newer):
    """Server files for GAME: every signature text, and qv_upd.txt / qv_win32.txt naming
    qv_upd.exe and quorvalin_setup.exe. Keyword arguments make an item newer on the server:
    qv_upd=, quorvalin= (signature only), pak4= (signature and pak4.pak), pak6=, pak5=
    (signature and a zip holding the package)."""
    files = {
        "qv_upd.md5": md5(GAME["qv_upd.exe"]) + b"  qv_upd.exe\n",
        "qv_upd.txt": b"qv_upd.exe\n",
        "qv_win32.md5": md5(GAME["quorvalin.exe"]) + b"\n",
        "qv_win32.txt": b"quorvalin_setup.exe\n",
        "pak4.md5": md5(GAME["data/pak4.pak"]) + b"\n",
        "pak6.md5": md5(GAME["data/pak6.pak"]) + b"\n",
        "pak5.md5": md5(GAME["data/pak5.pak"]) + b"\n",
    }
    for item, data in newer.items():
        if item == "qv_upd":
            files["qv_upd.md5"] = md5(data) + b"\n"
        elif item == "quorvalin":
            files["qv_win32.md5"] = md5(data) + b"\n"
        elif item == "pak4":
            files["pak4.md5"] = md5(data) + b"\n"
            files["pak4.pak"] = data
        elif item in ("pak6", "pak5"):
            files[item + ".md5"] = md5(data) + b"\n"
            files[item + ".zip"] = zip_of({item + ".pak": data})
        else:
            raise KeyError(item)
    return files


def game(changes=None):
    """GAME with some files replaced ({path: bytes}) or removed ({path: None})."""
    folder = dict(GAME)
    for path, data in (changes or {}).items():
        if data is None:
            folder.pop(path, None)
        else:
            folder[path] = data
    return folder


# -- expected output ----------------------------------------------------------------------------

def run(*items):
    """The whole output of a run: the banner, then each item's text and the separator."""
    pieces = [BANNER]
    for item in items:
        pieces += item if isinstance(item, list) else [item]
        pieces.append(SEP)
    return pieces


def current(name):
    return "%s: No updates available.\n" % name


def offer(name, download, verdict="File mismatch!  "):
    """An item's verdict, description and the download prompt with its line end."""
    return "%s: %s\nFile Description: %s\nDo you want download %s? y/n\n" % (
        name, verdict, DESCRIPTION[name], download)


def _megabytes(size):
    return re.escape(("%4.2fMB" % (size / 1048576.0)).encode())


# A running line may already say 100 %: the library counts the last bytes as received while
# a transfer paused ahead of -limit has yet to write them, and a second can pass meanwhile.
def _running(size):
    return (rb"Rate: +\d+\.\d\dKB/s, Downloaded +\d+\.\d\dMB of +" + _megabytes(size)
            + rb" \[\d{1,3}%\]\r")


def progress(size, at_least=0):
    """The progress lines of a download of `size` bytes: any number (at least `at_least`) of
    running lines ending exactly "[N%]\\r", then the final line, 100 % and a line end."""
    total = _megabytes(size)
    final = rb"Rate: +\d+\.\d\dKB/s, Downloaded +" + total + rb" of +" + total + rb" \[100%\]\r\n"
    return re.compile(b"(?:" + _running(size) + b"){%d,}" % at_least + final)


def running(size):
    """Any number of running progress lines of a download of `size` bytes that has not
    ended (each rewritten in place, so none ends in a line feed)."""
    return re.compile(b"(?:" + _running(size) + b")*")


def downloaded(target, size):
    """A download that ended well: the progress lines and the completion line."""
    return [progress(size), "[I] HTTP Download of %s completed\n" % target]


def debug_fetch(file, status=200):
    """The debug lines of one fetch from the server's folder."""
    return "[I] HTTP Download URL: http://@HOST@/QV13/%s\nHTTP URL response code: %d\n" % (
        file, status)


# The debug lines of a run whose server offers no release manifest: it is asked for first.
NO_MANIFEST_DEBUG = debug_fetch("release.manifest", 404)


def all_current_except(index, text):
    """Items in catalogue order, all current except the one at `index`, shown as `text`."""
    return [text if i == index else current(name) for i, name in enumerate(ITEMS)]


# The requests of a run in which every item is current and nothing is downloaded.
CHECKS = ["qv_upd.md5", "qv_upd.txt", "qv_win32.md5", "qv_win32.txt",
          "pak4.md5", "pak6.md5", "pak5.md5"]


# -- the signed release manifest ----------------------------------------------------------------

MANIFEST = "release.manifest"
# Where each catalogue record lives in the game folder, in catalogue order.
RECORD_PATHS = {"qv_upd.exe": "qv_upd.exe", "quorvalin.exe": "quorvalin.exe",
                "pak4.pak": "data/pak4.pak", "pak6.pak": "data/pak6.pak",
                "pak5.pak": "data/pak5.pak"}
NEVER = "2099-12-31T23:59:59Z"  # an expiry no run of the tests reaches
SIGNED_AT = 1765000000          # the timestamp in the manifests' trusted comments
MANIFEST_COMMENT = "timestamp:%d\tfile:%s" % (SIGNED_AT, MANIFEST)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def serve(record, kind, name, data, source=None):
    """One served file of a release: (record, kind, name, the bytes served, and for a patch
    the local file it applies to)."""
    return (record, kind, name, data, source)


def manifest(number, folder=GAME, serves=(), expires=NEVER, size=None, mirrors=(),
             by_hash=False):
    """The text of release `number`'s manifest, as the updater reads it: the format line,
    release, expires, with by_hash the line that names the served files by hash, a file line
    for each record whose file is in `folder` ({game path: bytes}, as GAME), a serve line for
    each of `serves` (see serve), a mirror line for each base URL of `mirrors`, and when
    `size` is given, lines this version skips up to that many bytes (ending in a line feed)."""
    lines = ["qv-release-manifest 1", "release %d" % number, "expires %s" % expires]
    lines += ["layout by-hash"] if by_hash else []
    for record, path in RECORD_PATHS.items():
        if path in folder:
            lines.append("file %s %d %s" % (record, len(folder[path]), sha256(folder[path])))
    for record, kind, name, data, source in serves:
        line = "serve %s %s %s %d %s" % (record, kind, name, len(data), sha256(data))
        lines.append(line + (" " + sha256(source) if source is not None else ""))
    lines += ["mirror %s" % base for base in mirrors]
    text = "".join(line + "\n" for line in lines).encode()
    if size is not None:
        padding = size - len(text)
        filler = b"note " + b"-" * 58 + b"\n"  # 64 bytes a line
        whole, rest = divmod(padding, len(filler))
        text += filler * whole + (b"note" + b"-" * (rest - 5) + b"\n" if rest >= 5
                                  else b"\n" * rest)
    return text


def signed_manifest(text, key="test", comment=MANIFEST_COMMENT):
    """Server files for a manifest text: release.manifest and its signature by `key` (see
    Signature) with the trusted comment `comment`."""
    return {MANIFEST: text, MANIFEST + ".minisig": Signature(text, key=key, comment=comment)}


def manifest_release(number, folder=GAME, serves=(), **options):
    """Server files of release `number` on the manifest road: the signed manifest (options:
    those of manifest, and key= and comment= of signed_manifest) and every served file, under
    by-hash/SHA256 with by_hash=True."""
    signing = {key: options.pop(key) for key in ("key", "comment") if key in options}
    files = signed_manifest(manifest(number, folder, serves, **options), **signing)
    for _, _, name, data, _ in serves:
        files[by_hash_name(data) if options.get("by_hash") else name] = data
    return files


def by_hash_name(data):
    """The name under /QV13/ of a file served by hash."""
    return "by-hash/" + sha256(data)


def release_state(text):
    """The .qv_upd_state line that records the manifest `text` as seen."""
    number = re.search(rb"^release (\d+)\n", text, re.M).group(1)
    return b"release %s %s\n" % (number, sha256(text).encode())
