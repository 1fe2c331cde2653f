"""The signed release manifest: a good one brings every kind of served file, and each attack
on the update server is met with its own line, exit status 3 and a game folder left byte for
byte as it was. Where the manifest itself was good and the attack is on a download, only the
release it names is recorded in .qv_upd_state."""
import re

from casekit import (BANNER, GAME, NEW, MANIFEST, SIGNED_AT, Signature, all_current_except,
                     by_hash_name, current, downloaded, installer, make_patch, manifest,
                     manifest_release, offer, release, release_state, run, running, serve,
                     signed_manifest, zip_of)

OLD4, NEW4 = GAME["data/pak4.pak"], NEW["data/pak4.pak"]
OLD6, NEW6 = GAME["data/pak6.pak"], NEW["data/pak6.pak"]
OLD5, NEW5 = GAME["data/pak5.pak"], NEW["data/pak5.pak"]
FORGED4 = NEW4.replace(b"build 2", b"build 6")  # as long as NEW4, another digest
NAME = "quorvalin_setup.exe"
SETUP1 = installer({"quorvalin.exe": "quorvalin 1.3 build 100"})
SETUP2 = installer({"quorvalin.exe": "quorvalin 1.3 build 101"})
ROGUE = installer({"quorvalin.exe": "quorvalin 1.3 build 666"})  # as long as SETUP2
ZIP6_1, ZIP6_2 = zip_of({"pak6.pak": OLD6}), zip_of({"pak6.pak": NEW6})
ZIP5_1, ZIP5_2 = zip_of({"pak5.pak": OLD5}), zip_of({"pak5.pak": NEW5})
DELTA5 = "pak5-1-to-2.qvdelta"
PATCH5 = make_patch(OLD5, NEW5)

# Release 1 is the game folder GAME; release 2 brings a new game executable (by its
# installer), pak4.pak (as it is), pak6.pak (zipped) and pak5.pak (by a patch from release 1,
# or zipped); the updater stays as it is.
FOLDER1 = GAME
FOLDER2 = {**GAME, "quorvalin.exe": NEW["quorvalin.exe"], "data/pak4.pak": NEW4,
           "data/pak6.pak": NEW6, "data/pak5.pak": NEW5}
SERVES1 = [serve("quorvalin.exe", "installer", NAME, SETUP1),
           serve("pak4.pak", "package", "pak4.pak", OLD4),
           serve("pak6.pak", "archive", "pak6.zip", ZIP6_1),
           serve("pak5.pak", "archive", "pak5.zip", ZIP5_1)]
SERVES2 = [serve("quorvalin.exe", "installer", NAME, SETUP2),
           serve("pak4.pak", "package", "pak4.pak", NEW4),
           serve("pak6.pak", "archive", "pak6.zip", ZIP6_2),
           serve("pak5.pak", "archive", "pak5.zip", ZIP5_2),
           serve("pak5.pak", "patch", DELTA5, PATCH5, OLD5)]
TEXT1, TEXT2 = manifest(1, FOLDER1, SERVES1), manifest(2, FOLDER2, SERVES2)
STATE1, STATE2 = release_state(TEXT1), release_state(TEXT2)


def served(number, **options):
    """Server files of release 1 or 2 on the manifest road, with the installer's own
    signature; options as casekit.manifest_release."""
    folder, serves, setup = {1: (FOLDER1, SERVES1, SETUP1), 2: (FOLDER2, SERVES2, SETUP2)}[number]
    return {**manifest_release(number, folder, serves, **options),
            NAME + ".minisig": Signature(setup)}


RELEASE1, RELEASE2 = served(1), served(2)
MANIFEST_FETCH = [MANIFEST, MANIFEST + ".minisig"]
# A pair whose signature fails is fetched once more, past every cache, before it is refused.
REFETCHED = MANIFEST_FETCH * 2
FRESH_SECOND = [{"Cache-Control": None}, {"Cache-Control": "no-cache"}]
ALL_CURRENT = run(*[current(name) for name in
                    ("qv_upd.exe", "quorvalin.exe", "pak4.pak", "pak6.pak", "pak5.pak")])
MISMATCH = "Error: HTTP Download Failed: the download does not match its signature.\n"
LARGER = "Error: HTTP Download Failed: the download is larger than announced.\n"
NOT_SIGNED = ("Error: the release manifest is not signed by this updater's publisher; nothing "
              "was updated.\n")
NO_LONGER = ("Error: the update server no longer offers a signed release manifest; nothing "
             "was updated.\n")


def refused(line):
    """A run that stops right after the banner."""
    return [BANNER, line]


def comment(*fields):
    return "\t".join(fields)


# -- downloads held to a good manifest --------------------------------------------------------

def download_attack(name, item, files, text, requested, routes=None):
    """Release 2's manifest is good and recorded; the game is release 2 except the item at
    index `item`, which is release 1's, and its download is attacked: `text` follows its
    offer. Nothing in the game changes but the recorded release."""
    path = ["qv_upd.exe", "quorvalin.exe", "data/pak4.pak", "data/pak6.pak",
            "data/pak5.pak"][item]
    case = {"name": name, "args": ["-auto"], "exit": 3,
            "before": {**FOLDER2, path: FOLDER1[path]}, "files": files,
            "stdout": run(*all_current_except(item, text)),
            "after": {".qv_upd_state": STATE2}, "requested": MANIFEST_FETCH + requested,
            "installer_runs": []}
    if routes:
        case["routes"] = routes
    return case


PROMPT4 = offer("pak4.pak", "pak4.pak")
PROMPT6 = offer("pak6.pak", "pak6.zip")

DOWNLOADS = [
    # The payload replaced together with the MD5 text that vouched for it: the manifest
    # vouches, and the MD5 text is not even fetched.
    download_attack("a payload replaced with its MD5 text is refused by its SHA-256", 2,
                    {**RELEASE2, **release(pak4=FORGED4), "pak4.pak": FORGED4},
                    [PROMPT4, running(len(FORGED4)), "\n", MISMATCH], ["pak4.pak"]),
    # Another installer the publisher signed, for other software: its signature verifies,
    # its SHA-256 does not; it never runs.
    download_attack("an installer swapped for another signed one never runs", 1,
                    {**RELEASE2, NAME: ROGUE, NAME + ".minisig": Signature(ROGUE)},
                    [offer("quorvalin.exe", NAME), running(len(ROGUE)), "\n", MISMATCH],
                    [NAME + ".minisig", NAME]),
    download_attack("an endless payload stops at the size listed", 2, RELEASE2,
                    [PROMPT4, running(len(NEW4)), LARGER], ["pak4.pak"],
                    routes={"pak4.pak": {"body": NEW4, "endless": True}}),
    # Files of two releases mixed: each one signed once, but not for this release.
    download_attack("release 1's pak4.pak under release 2's manifest is refused", 2,
                    {**RELEASE2, "pak4.pak": OLD4},
                    [PROMPT4, running(len(OLD4)), "\n", MISMATCH], ["pak4.pak"]),
    download_attack("release 1's pak6.zip under release 2's manifest is never unpacked", 3,
                    {**RELEASE2, "pak6.zip": ZIP6_1},
                    [PROMPT6, running(len(ZIP6_1)), "\n", MISMATCH], ["pak6.zip"]),
]

# -- refused manifests --------------------------------------------------------------------------


def manifest_refused(name, line, files=RELEASE2, before=FOLDER1, requested=MANIFEST_FETCH,
                     **extra):
    """The manifest is refused with `line` right after the banner: no item is checked and
    nothing in the game folder changes, not even .qv_upd_state."""
    case = {"name": name, "args": ["-auto"], "exit": 3, "before": before, "files": files,
            "stdout": refused(line), "installer_runs": []}
    if requested is not None:
        case["requested"] = requested
    case.update(extra)
    return case


def other_text(number):
    """Another text for a manifest of release `number`, signed with the right key."""
    return manifest(number, {**FOLDER2, "data/pak4.pak": FORGED4},
                    [serve("pak4.pak", "package", "pak4.pak", FORGED4)])


SIGNATURES = [
    manifest_refused("a manifest signed by an untrusted key is refused", NOT_SIGNED,
                     files=served(2, key="other"), requested=REFETCHED,
                     headers_seen={MANIFEST: FRESH_SECOND, MANIFEST + ".minisig": FRESH_SECOND}),
    manifest_refused("a manifest signed as pak4.pak is refused", NOT_SIGNED,
                     files=served(2, comment=comment("timestamp:%d" % SIGNED_AT,
                                                     "file:pak4.pak")), requested=REFETCHED),
    manifest_refused("a manifest whose signature names no file is refused", NOT_SIGNED,
                     files=served(2, comment=comment("timestamp:%d" % SIGNED_AT)),
                     requested=REFETCHED),
    manifest_refused("a manifest changed after it was signed is refused", NOT_SIGNED,
                     files={**RELEASE2, MANIFEST: other_text(2)}, requested=REFETCHED),
    manifest_refused("a manifest without its signature is refused", NOT_SIGNED,
                     routes={MANIFEST + ".minisig": {"status": 404}}, requested=REFETCHED),
    # A text too large to be a manifest is refused whatever its signature; whether its
    # signature is fetched at all is the updater's choice.
    manifest_refused("a signed manifest of 10 MB is refused", NOT_SIGNED,
                     files=served(2, size=10 << 20), requested=None,
                     not_requested=["pak4.pak", "pak4.md5"], timeout=60),
    manifest_refused("a signed manifest one byte over 64 KiB is refused", NOT_SIGNED,
                     files=served(2, size=64 * 1024 + 1), requested=None,
                     not_requested=["pak4.pak", "pak4.md5"]),
]

SEEN = {**FOLDER2, ".qv_upd_state": STATE2}  # release 2 in place and recorded
TRICKLED = served(2, size=60 * 1024)  # 10 minutes at 100 bytes a second

RECORDS = [
    # The previous release, whole and well signed.
    manifest_refused("release 1 after release 2 was seen is refused",
                     "Error: the update server offers release 1, older than release 2 "
                     "already seen here; nothing was updated.\n",
                     files=RELEASE1, before=SEEN),
    manifest_refused("release 2 with other contents than those seen is refused",
                     "Error: the update server offers release 2 with contents other than "
                     "those already seen for it; nothing was updated.\n",
                     files={**signed_manifest(other_text(2)), "pak4.pak": FORGED4},
                     before=SEEN),
    # Taking the manifest away must not lead back to the MD5 texts, here forged.
    *[manifest_refused("a manifest gone (%d) after one was seen is refused" % status,
                       NO_LONGER, files={**RELEASE2, **release(pak4=FORGED4),
                                         "pak4.pak": FORGED4},
                       routes={MANIFEST: {"status": status}},
                       before={**GAME, ".qv_upd_state": STATE2}, requested=[MANIFEST])
      for status in (404, 410)],
    # A manifest trickled a few bytes a second would hold the run for ever: its fetch fails
    # under the stall rule like any download (in about QV_STALL_SECONDS, in each of its three
    # rounds), and with a release recorded nothing goes on.
    manifest_refused("a manifest trickled at 100 bytes a second is given up", None,
                     files=TRICKLED, routes={MANIFEST: {"body": TRICKLED[MANIFEST],
                                                        "rate": 100}},
                     before=SEEN, requested=[MANIFEST] * 3,
                     stdout=[BANNER, "Error: HTTP Download Failed: Timeout was reached.\n",
                             "Error: no signed release manifest could be fetched; nothing "
                             "was updated.\n"],
                     timeout=40),
]

# -- the clock --------------------------------------------------------------------------------

EXPIRING = "2030-01-01T00:00:00Z"
CLOCK = [
    # A manifest frozen in time: well signed, but past its expiry by the player's clock.
    manifest_refused("a manifest past its expiry is refused",
                     "Error: the release manifest expired at %s; nothing was updated.\n"
                     % EXPIRING, files=served(2, expires=EXPIRING),
                     clock="2030-01-01 00:00:01 UTC"),
    manifest_refused("a manifest that expired in 2020 is refused by today's clock",
                     "Error: the release manifest expired at 2020-06-01T12:00:00Z; nothing "
                     "was updated.\n", files=served(2, expires="2020-06-01T12:00:00Z")),
    {"name": "a manifest a minute before its expiry is taken", "args": ["-auto"],
     "before": {**FOLDER2, ".qv_upd_state": release_state(manifest(2, FOLDER2, SERVES2,
                                                                  expires=EXPIRING))},
     "files": served(2, expires=EXPIRING), "clock": "2029-12-31 23:59:00 UTC",
     "stdout": ALL_CURRENT, "requested": MANIFEST_FETCH},
]

# -- the good road ----------------------------------------------------------------------------

# Release 1 taken to release 2 by every kind of served file.
TO_RELEASE2 = {
    "stdout": run(current("qv_upd.exe"),
                  [offer("quorvalin.exe", NAME)] + downloaded(NAME, len(SETUP2))
                  + ["Starting Quorvalin v1.3 Upgrade...\n"],
                  [PROMPT4] + downloaded("data/pak4.pak", len(NEW4)),
                  [PROMPT6] + downloaded("data/pak6.zip", len(ZIP6_2))
                  + ["Decompressing data/pak6.zip...\n", "Finished!\n"],
                  [offer("pak5.pak", "pak5.zip"),
                   "Fetching a patch of %.2fKB...\n" % (len(PATCH5) / 1024.0)]
                  + downloaded("data/" + DELTA5, len(PATCH5))
                  + ["[I] data/pak5.pak updated by a patch\n"]),
    "after": {"quorvalin.exe": NEW["quorvalin.exe"], "data/pak4.pak": NEW4,
              "data/pak6.pak": NEW6, "data/pak5.pak": NEW5,
              ".qv_upd_state": re.compile(rb"installer quorvalin\.exe \d+\n"
                                          + re.escape(STATE2))},
    "installer_runs": [["/S"]]}

GOOD = [
    # Every kind of served file, each checked against the manifest; no MD5 text is fetched.
    {"name": "release 2 brings an installer, a package, an archive and a patch",
     "args": ["-auto"], "before": {**FOLDER1, ".qv_upd_state": STATE1}, "files": RELEASE2,
     **TO_RELEASE2,
     "requested": MANIFEST_FETCH + [NAME + ".minisig", NAME, "pak4.pak", "pak6.zip", DELTA5]},
    # A cache still holding release 1's manifest pairs it with release 2's signature: the
    # pair fetched again past the cache holds, and the run goes on as with the fresh pair.
    {"name": "a stale manifest beside a new signature is fetched again, past the cache",
     "args": ["-auto"], "before": {**FOLDER1, ".qv_upd_state": STATE1}, "files": RELEASE2,
     "routes": {MANIFEST: {"body": TEXT2, "stale": (1, TEXT1)}},
     **TO_RELEASE2,
     "requested": REFETCHED + [NAME + ".minisig", NAME, "pak4.pak", "pak6.zip", DELTA5],
     "headers_seen": {MANIFEST: FRESH_SECOND, MANIFEST + ".minisig": FRESH_SECOND}},
    # The same release with its files named by hash: fetched by those names (the installer's
    # signature beside it), shown and kept by their plain names.
    {"name": "release 2 laid out by hash is fetched by hash, shown by name", "args": ["-auto"],
     "before": {**FOLDER1, ".qv_upd_state": STATE1},
     "files": {**manifest_release(2, FOLDER2, SERVES2, by_hash=True),
               by_hash_name(SETUP2) + ".minisig": Signature(
                   SETUP2, comment=comment("timestamp:%d" % SIGNED_AT, "file:" + NAME))},
     **dict(TO_RELEASE2, after=dict(TO_RELEASE2["after"], **{".qv_upd_state": re.compile(
         rb"installer quorvalin\.exe \d+\n" + re.escape(release_state(
             manifest(2, FOLDER2, SERVES2, by_hash=True))))})),
     "requested": MANIFEST_FETCH + [by_hash_name(SETUP2) + ".minisig"]
                  + [by_hash_name(data) for data in (SETUP2, NEW4, ZIP6_2, PATCH5)]},
    {"name": "the release seen before is taken again", "args": ["-auto"], "before": SEEN,
     "files": RELEASE2, "stdout": ALL_CURRENT, "requested": MANIFEST_FETCH},
    {"name": "a manifest of exactly 64 KiB signed by the second key is taken",
     "args": ["-auto"], "before": FOLDER2, "files": served(2, key="second", size=64 * 1024),
     "stdout": ALL_CURRENT,
     "after": {".qv_upd_state": release_state(manifest(2, FOLDER2, SERVES2, size=64 * 1024))},
     "requested": MANIFEST_FETCH},
    # Nothing recorded and no manifest offered: the run is the one before manifests, to the
    # byte, whatever the fetch's failure.
    *[{"name": "no manifest (%d) and none seen: the MD5 road as before" % status,
       "args": ["-auto"], "before": GAME, "files": release(pak4=NEW4),
       "routes": {MANIFEST: {"status": status}},
       "stdout": run(*all_current_except(2, [PROMPT4] + downloaded("data/pak4.pak",
                                                                   len(NEW4)))),
       "after": {"data/pak4.pak": NEW4},
       # A server error is worth three rounds; a 404 is the server's word.
       "requested": [MANIFEST] * (3 if status >= 500 else 1) +
                    ["qv_upd.md5", "qv_upd.txt", "qv_win32.md5", "qv_win32.txt",
                     "pak4.md5", "pak4.pak", "pak6.md5", "pak5.md5"]}
      for status in (404, 500)],
]

CASES = GOOD + DOWNLOADS + SIGNATURES + RECORDS + CLOCK
