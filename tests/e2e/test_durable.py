"""Every output reaches the disk before its name does: the system calls of seal, open and keygen,
traced, show the temporary file flushed, then renamed (or linked) into place, then its directory
flushed."""
import os
import re
import shutil
import subprocess
import unittest

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
STRACE = shutil.which("strace")

# fsync(3</dir/.fg-0123456789ab.tmp>) = 0
FSYNC = re.compile(r'^(?:\d+ +)?f(?:data)?sync\(\d+<(?P<path>[^>]*)>\) += 0$')
# rename("a", "b") = 0, renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE) = 0, and the
# link("a", "b") that gives a new file its name only when the name is free
RENAME = re.compile(r'^(?:\d+ +)?(?:rename(?:at2?)?|link(?:at)?)\((?:[^,"]+, )?"(?P<src>[^"]*)", '
                    r'(?:[^,"]+, )?"(?P<dst>[^"]*)"(?:, [A-Z_|0-9]+)?\) += 0$')


@unittest.skipIf(STRACE is None, "strace is not installed")
class DurableWrites(fg.Case):
    def traced(self, *args, env=None):
        """The calls that flush and rename, in order, as (call, path or (from, to))."""
        log = self.path("trace.txt")
        r = self.run_fg_traced(log, *args, env=env)
        self.assertEqual(r.returncode, 0, r)
        calls = []
        with open(log) as f:
            for line in f:
                line = line.strip()
                if m := FSYNC.match(line):
                    calls.append(("sync", os.path.realpath(m["path"])))
                elif m := RENAME.match(line):
                    calls.append(("rename", (os.path.realpath(os.path.join(self.dir, m["src"])),
                                             os.path.realpath(os.path.join(self.dir, m["dst"])))))
        os.remove(log)
        return calls

    def run_fg_traced(self, log, *args, env=None):
        e = dict(self.env)
        e.update(env or {})
        # A sanitizer build's leak check cannot run under ptrace; the other checks still do.
        asan = os.environ.get("ASAN_OPTIONS", "")
        e["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        return subprocess.run([STRACE, "-f", "-y", "-qq", "-o", log,
                               "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat", fg.BIN, *args],
                              capture_output=True, env=e, cwd=self.dir, timeout=600)

    def assert_durable(self, calls, *outputs):
        for out in outputs:
            final = os.path.realpath(self.path(out))
            with self.subTest(output=out):
                renames = [i for i, (c, a) in enumerate(calls) if c == "rename" and a[1] == final]
                self.assertEqual(len(renames), 1, calls)
                at = renames[0]
                tmp = calls[at][1][0]
                self.assertTrue(os.path.basename(tmp).startswith(".fg-"), tmp)
                self.assertIn(("sync", tmp), calls[:at], "the file is flushed before its rename")
                self.assertIn(("sync", os.path.dirname(final)), calls[at + 1:],
                              "its directory is flushed after the rename")

    def test_seal_open_and_keygen_flush_before_and_after_the_rename(self):
        self.write("notes.txt", "durable\n" * 1000)
        env = {"P": "correct horse battery"}
        calls = self.traced("keygen", "-out", "bob.fglykey", "-passphrase-env", "P", *KDF, env=env)
        self.assert_durable(calls, "bob.fglykey", "bob.fglypub")
        calls = self.traced("seal", "notes.txt", "-to", "bob.fglypub")
        self.assert_durable(calls, "notes.txt.fgly")
        os.makedirs(self.path("back"))
        calls = self.traced("open", "notes.txt.fgly", "-identity", "bob.fglykey",
                            "-identity-passphrase-env", "P", "-out", os.path.join("back", "notes.txt"),
                            env=env)
        self.assert_durable(calls, os.path.join("back", "notes.txt"))
        self.assertEqual(self.read(os.path.join("back", "notes.txt")), self.read("notes.txt"))


if __name__ == "__main__":
    unittest.main()
