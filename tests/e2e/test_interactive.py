"""Prompts typed at a real terminal: echo off, confirmation, -pause asking again, the keygen question."""
import os
import pty
import select
import subprocess
import time

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]


class Terminal:
    """The program on a pseudo-terminal: standard input, output and error all on it."""

    def __init__(self, case, *args):
        self.master, slave = pty.openpty()
        env = dict(case.env)
        self.proc = subprocess.Popen([fg.BIN, *args], stdin=slave, stdout=slave, stderr=slave,
                                     cwd=case.dir, env=env, close_fds=True, start_new_session=True)
        os.close(slave)
        self.seen = b""

    def expect(self, text, timeout=60):
        want = text.encode()
        deadline = time.time() + timeout
        while want not in self.seen:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {text!r}; saw {self.seen!r}")
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"terminal closed waiting for {text!r}; saw {self.seen!r}")
                self.seen += chunk
        idx = self.seen.index(want) + len(want)
        before, self.seen = self.seen[:idx], self.seen[idx:]
        return before.decode(errors="replace")

    def type(self, line):
        os.write(self.master, line.encode() + b"\r")

    def finish(self, timeout=120):
        code = self.proc.wait(timeout=timeout)
        try:
            while True:
                r, _, _ = select.select([self.master], [], [], 0.2)
                if not r:
                    break
                chunk = os.read(self.master, 4096)
                if not chunk:
                    break
                self.seen += chunk
        except OSError:
            pass
        os.close(self.master)
        return code, self.seen.decode(errors="replace")


class Interactive(fg.Case):
    def test_prompt_with_echo_off_and_confirmation(self):
        self.write("f.txt", "typed at the console\n")
        t = Terminal(self, "seal", "-in", "f.txt", *KDF)
        t.expect("Passphrase: ")
        t.type("a long secret")
        t.expect("Confirm passphrase: ")
        t.type("a long secret")
        code, rest = t.finish()
        self.assertEqual(code, 0, rest)
        self.assertNotIn("a long secret", rest)
        self.assertIn("Sealed f.txt", rest)

        t = Terminal(self, "open", "-in", "f.txt.fgly", "-out", "back.txt")
        t.expect("Passphrase: ")
        t.type("a long secret")
        code, rest = t.finish()
        self.assertEqual(code, 0, rest)
        self.assertEqual(self.read("back.txt"), b"typed at the console\n")

    def test_mismatch_ends_the_command(self):
        self.write("f.txt", "x")
        t = Terminal(self, "seal", "-in", "f.txt", *KDF)
        t.expect("Passphrase: ")
        t.type("first entry!")
        t.expect("Confirm passphrase: ")
        t.type("second entry")
        code, rest = t.finish()
        self.assertEqual(code, 1)
        self.assertIn("ferroglyph seal: the two passphrases do not match", rest)
        self.assertFalse(os.path.exists(self.path("f.txt.fgly")))

    def test_pause_asks_again_after_an_empty_entry(self):
        self.write("f.txt", "x")
        t = Terminal(self, "-pause", "seal", "-in", "f.txt", *KDF)
        t.expect("Passphrase: ")
        t.type("")
        said = t.expect("Passphrase: ")
        self.assertIn("\nno passphrase supplied\n\n", said.replace("\r\n", "\n"))
        t.type("short")
        said = t.expect("Passphrase: ")
        self.assertIn("passphrase too short: it is 5 bytes", said)
        t.type("long enough now")
        t.expect("Confirm passphrase: ")
        t.type("long enough now")
        t.expect("Press Enter to close this window. ")
        t.type("")
        code, rest = t.finish()
        self.assertEqual(code, 0, rest)
        self.assertTrue(os.path.exists(self.path("f.txt.fgly")))

    def test_keygen_question_answered_oui(self):
        t = Terminal(self, "-pause", "keygen", *KDF)
        t.expect("Passphrase to protect this identity: ")
        t.type("")
        t.expect("[y/N] ")
        t.type("n")
        t.expect("Right, a passphrase then.")
        t.expect("Passphrase to protect this identity: ")
        t.type("")
        t.expect("[y/N] ")
        t.type("  Oui ")
        t.expect("Press Enter to close this window. ")
        t.type("")
        code, rest = t.finish()
        self.assertEqual(code, 0, rest)
        key = os.path.join(self.env["FERROGLYPH_HOME"], "identity.fglykey")
        with open(key) as f:
            self.assertTrue(f.read().startswith("ferroglyph-secret-v1:"))


if __name__ == "__main__":
    import unittest
    unittest.main()
