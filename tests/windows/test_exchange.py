"""Containers and identities made by the Windows build open with the Linux build, and the
reverse: the two programs share one file format, byte for byte."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import fg  # noqa: E402

WINDOWS = os.environ.get("FERROGLYPH_BIN", "")
LINUX = os.environ.get("FG_LINUX_BIN", "")
KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
PASS = "correct horse battery"
DIRECTIONS = [("windows", "linux"), ("linux", "windows")]


class Exchange(fg.Case):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.access(LINUX, os.X_OK), f"the Linux build is missing: {LINUX!r}")
        # 9 MiB that compression cannot shrink, then text that it can: the cipher runs over
        # three batches of chunks (about 4 MiB each), the last one short.
        self.body = os.urandom(9 << 20) + b"exchanged " * 3000
        self.write("report.bin", self.body)
        self.write("pass.txt", PASS + "\n")

    def run_on(self, system, *args, env=None):
        e = dict(self.env)
        if env:
            e.update(env)
        proc = subprocess.run([WINDOWS if system == "windows" else LINUX, *args], input=b"",
                              capture_output=True, env=e, cwd=self.dir, timeout=600)
        return fg.Result(proc)

    def ok(self, system, *args, **kw):
        r = self.run_on(system, *args, **kw)
        self.assertEqual(r.code, 0, f"{system} {args[0]}: {r}")
        return r

    def test_passphrase_containers(self):
        for sealer, opener in DIRECTIONS:
            with self.subTest(sealed_on=sealer, opened_on=opener):
                self.ok(sealer, "seal", "-in", "report.bin", "-out", f"{sealer}.fgly",
                        "-passphrase-file", "pass.txt", *KDF)
                r = self.ok(opener, "open", "-in", f"{sealer}.fgly", "-out", f"from-{sealer}.bin",
                            "-passphrase-file", "pass.txt")
                self.assertEqual(self.read(f"from-{sealer}.bin"), self.body)
                r = self.run_on(opener, "open", "-in", f"{sealer}.fgly", "-out", "wrong.bin",
                                "-passphrase-env", "P", env={"P": "not the passphrase at all"})
                self.assertEqual(r.code, 1, r)
                self.assertFalse(os.path.exists(self.path("wrong.bin")))

    def test_identities_and_signatures(self):
        # Each side makes its own identity; a locked one travels too.
        self.ok("windows", "keygen", *KDF, "-no-passphrase", "-out", "win.fglykey")
        self.ok("linux", "keygen", *KDF, "-passphrase-env", "KP", "-out", "lin.fglykey",
                env={"KP": PASS})
        fingerprints = {}
        for system in ("windows", "linux"):
            for key in ("win.fglykey", "lin.fglykey"):
                r = self.ok(system, "identity", "-identity", key, "-identity-passphrase-env", "KP",
                            env={"KP": PASS})
                fingerprints.setdefault(key, set()).add(
                    re.search(r"Fingerprint: (\S+)", r.out).group(1))
        self.assertEqual([len(f) for f in fingerprints.values()], [1, 1], fingerprints)

        keys = {"windows": "win", "linux": "lin"}
        for sealer, opener in DIRECTIONS:
            with self.subTest(sealed_on=sealer, opened_on=opener):
                mine, theirs = keys[sealer], keys[opener]
                self.ok(sealer, "seal", "-in", "report.bin", "-out", f"{sealer}-id.fgly",
                        "-to", f"{theirs}.fglypub", "-sign", f"{mine}.fglykey",
                        "-identity-passphrase-env", "KP", env={"KP": PASS})
                r = self.ok(opener, "open", "-in", f"{sealer}-id.fgly", "-out", f"{sealer}-id.bin",
                            "-identity", f"{theirs}.fglykey", "-identity-passphrase-env", "KP",
                            "-from", f"{mine}.fglypub", env={"KP": PASS})
                self.assertEqual(self.read(f"{sealer}-id.bin"), self.body)
                self.assertIn(next(iter(fingerprints[f"{mine}.fglykey"])), r.out)


if __name__ == "__main__":
    unittest.main()
