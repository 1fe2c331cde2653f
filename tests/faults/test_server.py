"""A hostile or broken update server: resets, early closes, stalls, 500s and bodies that
never end, on a plain package, an archive and a signature text. The folder keeps every file
old or new, no temporary file stays, the run says what failed and goes on, and it ends."""
import os
import re
import sys
import unittest

import faultkit
from faultkit import GAME, HOST, STALL_SECONDS, GameFolder, md5, release, serve, stop

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
from hostile_server import HostileServer  # noqa: E402  (routes that send no length)

PAK4 = os.urandom(256 * 1024)  # big enough that a cut or a stall lands inside the body
PAK6 = os.urandom(256 * 1024)  # stored almost as it is: the archive is as big
SERVED = release(pak4=PAK4, pak6=PAK6)
ZIP6 = SERVED["pak6.zip"]
SIZE = len(PAK4)  # the size a 206 claims for either payload; only its first bytes are sent
# Both outdated packages may end as their new version; nothing else may change.
TABLE = faultkit.versions(GAME, {"data/pak4.pak": PAK4, "data/pak6.pak": PAK6})
# libcurl judges the rate over its last STALL_SECONDS, so a stall that follows some bytes
# can be noticed a few seconds after the limit; a download is tried three times, with pauses
# of 1 s and 2 s between; no run may take longer than this.
BOUND = 3 * (STALL_SECONDS + 5) + 3 + 5


def failed(text):
    return re.escape("Error: HTTP Download Failed: %s.\n" % text)


# (what, the faulted payload's route, the report that must appear: one for both payloads, or
# a pair for pak4.pak and pak6.zip)
PAYLOAD_FAULTS = [
    ("reset before any answer", {"reset": True}, failed("0")),
    ("reset inside the body", {"reset": 100_000}, failed(
        "Failure when receiving data from the peer")),
    ("closed early", {"truncate": 100_000}, failed("Transferred a partial file")),
    ("closed early in chunked encoding", {"truncate": 100_000, "chunked": True},
     failed("Transferred a partial file")),
    # Without a length, a connection that closes early looks like the body's end: the
    # package's digest, and the archive's own directory, show the cut.
    ("closed early without a length", {"truncate": 100_000, "unsized": True},
     (failed("the download does not match its signature"),
      re.escape("Error: could not unpack data/pak6.pak: no entry pak6.pak in data/pak6.zip; "
                "it was left as it was\n"))),
    ("a length but no body", {"truncate": 0}, failed("Transferred a partial file")),
    # The updater never asks for a range: a 206 must hold the whole file.
    ("206 with a part of the file", {"status": 206, "truncate": 100_000,
                                     "headers": {"Content-Range": "bytes 0-99999/%d" % SIZE,
                                                 "Content-Length": "100000"}},
     failed("the server sent only part of the file")),
    ("stall after the headers", {"stall": True}, failed("Timeout was reached")),
    ("stall inside the body", {"stall": 100_000}, failed("Timeout was reached")),
    ("status 500", {"status": 500, "body": b"Internal Server Error\n"}, failed("500")),
]


class ServerFaults(unittest.TestCase):

    def outcome(self, routes, args=("-auto",)):
        """Runs the updater on the old game folder against SERVED with `routes`; checks the
        folder and the time bound, returns the run and the folder's final digests."""
        server = serve(SERVED, routes, server_class=HostileServer)
        try:
            with GameFolder(GAME) as game:
                run = faultkit.run_updater(game, args, timeout=BOUND + 10)
                broken = faultkit.violations(game, TABLE)
                final = {path: faultkit.file_digest(game.join(path)) for path in TABLE}
        finally:
            stop(server)
        self.assertEqual(broken, [], run.text)
        self.assertIsNotNone(run.status, "no end within %ss:\n%s" % (BOUND + 10, run.text))
        self.assertLess(run.seconds, BOUND, run.text)
        return run, final

    def test_payload_faults_keep_the_old_package_and_the_run_goes_on(self):
        for target, path, other in (("pak4.pak", "data/pak4.pak", "data/pak6.pak"),
                                    ("pak6.zip", "data/pak6.pak", "data/pak4.pak")):
            for what, route, report in PAYLOAD_FAULTS:
                with self.subTest(target=target, fault=what):
                    route = dict(route)
                    route.setdefault("body", PAK4 if target == "pak4.pak" else ZIP6)
                    run, final = self.outcome({target: route})
                    if isinstance(report, tuple):
                        report = report[0 if target == "pak4.pak" else 1]
                    self.assertEqual(run.status, 3, run.text)
                    self.assertRegex(run.text, report)
                    self.assertEqual(final[path], TABLE[path][0], "must stay old")
                    self.assertEqual(final[other], TABLE[other][1], "the next item updates")
                    if target == "pak6.zip" and "unpack" not in report:
                        self.assertNotIn("Decompressing", run.text)

    def test_signature_text_faults_leave_the_item_without_a_verdict(self):
        no_signature = "pak4.pak: %s.\nNo HTTP Signature!\n"
        cases = [
            ("reset", {"reset": True}, no_signature % "Error: HTTP Download Failed: 0"),
            ("status 500", {"status": 500, "body": b"oops\n"},
             no_signature % "Error: HTTP Download Failed: 500"),
            # A text is judged by its status; a 200 that never delivers is an empty text.
            ("stall", {"stall": True}, "pak4.pak: No HTTP Signature!\n"),
        ]
        for what, route, report in cases:
            with self.subTest(fault=what):
                run, final = self.outcome({"pak4.md5": route})
                self.assertEqual(run.status, 3, run.text)
                self.assertIn(report, run.text)
                self.assertEqual(final["data/pak4.pak"], TABLE["data/pak4.pak"][0])

    def test_endless_signature_text_stops_the_run(self):
        # Sent as fast as possible, or trickled in small pieces (100 bytes each 50 ms) that
        # each look like a signature: once the text reaches 1024 bytes it is no text of ours,
        # and the run stops with the oversized-text message before anything is written.
        for what, route in (("fast", {"endless": True, "body": b"7" * 16384}),
                            ("trickled", {"endless": True, "rate": 2000,
                                          "body": (md5(PAK4) + b"\n") * 120})):
            with self.subTest(what):
                run, final = self.outcome({"pak4.md5": route})
                self.assertEqual(run.status, 1, run.text)
                self.assertIn("pak4.pak: Error: temporary file greater than buffer!  Please "
                              "report this as a bug: http://%s/QV13/pak4.md5!\nPress any key "
                              "to exit..." % HOST, run.text)
                self.assertEqual(final, {path: old for path, (old, _) in TABLE.items()})


if __name__ == "__main__":
    unittest.main()
