"""qv_publish.exe under Wine publishing a release from, and into, folders whose names the ANSI
code page cannot spell: every path must cross into the system in UTF-16. Run by ctest with
QV_PUBLISH_EXE (the Windows program), QV_WINE (what runs it) and QV_TEST_KEY_DIR (the secret
key the build trusts)."""

import os
import shutil
import sys
import tempfile
import unittest
import zipfile

WORK = tempfile.mkdtemp(prefix="qv-publish-names-")
WRAPPER = os.path.join(WORK, "qv_publish")
with open(WRAPPER, "w") as script:
    script.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (os.environ.get("QV_WINE", "wine"),
                                                      os.environ.get("QV_PUBLISH_EXE", "")))
os.chmod(WRAPPER, 0o755)
os.environ["QV_PUBLISH"] = WRAPPER
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "publish"))
import test_publish as publishing  # noqa: E402  (reads QV_PUBLISH when imported)


class FoldersOutsideTheCodePage(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)

    def test_release_and_out_folder(self):
        for name in ("Релиз Женя", "发布 リリース"):
            with self.subTest(name=name):
                base = os.path.join(WORK, name)
                release = os.path.join(base, "release")
                files = publishing.make_release(release, os.path.join(base, "runs.txt"))
                out = os.path.join(base, "served", "QV13")
                os.makedirs(os.path.dirname(out))
                result = publishing.publish(release, out, extra=["-secret", publishing.SECRET])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(publishing.read(os.path.join(out, "pak4.pak")),
                                 files["data/pak4.pak"])
                with zipfile.ZipFile(os.path.join(out, "pak6.zip")) as archive:
                    self.assertEqual(archive.read("pak6.pak"), files["data/pak6.pak"])
                self.assertTrue(os.path.isfile(os.path.join(out, "release.manifest.minisig")))
                self.assertEqual(os.listdir(os.path.dirname(out)), ["QV13"])


if __name__ == "__main__":
    unittest.main()
