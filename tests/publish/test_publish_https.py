"""qv_publish -check over https: a qv_publish built like the https updater (QV_CA_FILE: it
trusts the test authority alone) compares a server whose certificate that authority signed,
and refuses one signed by another authority, as the updater would.

Run by ctest with the environment of test_publish.py and QV_PUBLISH_HTTPS (qv_publish_https)
and QV_TEST_TLS (the folder of the authority it trusts: ca.pem, ca.key).
"""
import os
import subprocess
import sys
import unittest

from test_publish import PORT, Fixture, publish

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from nginx import NginxServer  # noqa: E402
import tlskit  # noqa: E402

QV_PUBLISH_HTTPS = os.environ.get("QV_PUBLISH_HTTPS", "")
TLS = os.environ.get("QV_TEST_TLS", "")


class CheckServerHttps(Fixture):
    def check(self, certificate):
        with NginxServer(PORT, self.served, tls=certificate):
            return subprocess.run(
                [QV_PUBLISH_HTTPS, "-release", self.release, "-installer",
                 "qv_upd.exe=qv_upd_setup.exe", "-installer",
                 "quorvalin.exe=quorvalin_setup.exe", "-check",
                 "https://127.0.0.1:%d/QV13" % PORT],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def test_only_the_builds_own_authority_is_trusted(self):
        self.assertEqual(publish(self.release, self.out).returncode, 0)
        tls = os.path.join(self.work, "tls")
        os.mkdir(tls)
        trusted = tlskit.server_certificate(
            tls, "trusted", (os.path.join(TLS, "ca.pem"), os.path.join(TLS, "ca.key")),
            "127.0.0.1")
        other = tlskit.authority(os.path.join(tls, "other"), "another authority")
        foreign = tlskit.server_certificate(tls, "foreign", other, "127.0.0.1")

        result = self.check(trusted)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(result.stdout.endswith("The server holds the release.\n"),
                        result.stdout)

        result = self.check(foreign)
        self.assertEqual(result.returncode, 1, result.stdout)
        verdicts = [line.split()[1] for line in result.stdout.splitlines()[1:-1]]
        self.assertEqual(len(verdicts), 15, result.stdout)  # 14 files and the manifest
        self.assertEqual(set(verdicts), {"missing"}, result.stdout)
        self.assertIn("certificate", result.stdout)
        self.assertIn("0 files differ, 15 missing.", result.stdout)


if __name__ == "__main__":
    unittest.main()
