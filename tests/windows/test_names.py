"""Text outside every single-byte code page through ferroglyph.exe under Wine: a file name
sealed, printed and restored, the same name shown on a console, and a passphrase taken from the
environment."""
import os
import pty
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import fg  # noqa: E402

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
NAME = "résumé 日本.txt"
PASS = "pässwörd-日本語"


class Names(fg.Case):
    def test_a_file_name_outside_the_code_page_round_trips(self):
        body = b"contents " * 500
        self.write(NAME, body)
        self.write("pass.txt", PASS + "\n")
        r = self.run_fg("seal", "-in", NAME, "-passphrase-file", "pass.txt", *KDF)
        self.assertEqual(r.code, 0, r)
        size = os.path.getsize(self.path(NAME + ".fgly"))
        self.assertTrue(r.out.startswith(f"Sealed {NAME} (4.4 KiB) into {NAME}.fgly "
                                         f"({fg.human(size)}).\n"), r.out)
        os.remove(self.path(NAME))
        r = self.run_fg("open", "-in", NAME + ".fgly", "-passphrase-file", "pass.txt")
        self.assertEqual((r.code, r.out),
                         (0, f"Recovered {NAME} (4.4 KiB) from {NAME}.fgly.\n"
                             "  Not signed: nothing here proves who produced this container.\n"), r)
        self.assertEqual(self.read(NAME), body)

    def test_a_console_shows_the_name_whole(self):
        # On a terminal Wine gives the program a console, which decodes each write by its output
        # code page: the name must arrive as UTF-8 and never cut inside a character.
        self.write(NAME, b"x")
        self.write("pass.txt", PASS)
        leader, follower = pty.openpty()
        env = dict(self.env, TERM="dumb")
        proc = subprocess.Popen([fg.BIN, "seal", "-in", NAME, "-passphrase-file", "pass.txt", *KDF],
                                stdin=follower, stdout=follower, stderr=follower, env=env,
                                cwd=self.dir)
        os.close(follower)
        shown = b""
        while True:
            try:
                piece = os.read(leader, 65536)
            except OSError:  # the terminal's other end closed
                break
            if not piece:
                break
            shown += piece
        os.close(leader)
        self.assertEqual(proc.wait(timeout=120), 0, shown)
        # What the console drew, without its cursor movements.
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode("utf-8", "replace"))
        self.assertNotIn("\ufffd", text)
        self.assertIn("résumé", text)
        self.assertIn("日本.txt", text)

    def test_a_passphrase_from_the_environment_arrives_as_utf8(self):
        # Sealed with the variable, opened with a file holding the same UTF-8 bytes: a value read
        # through the local code page would differ and fail authentication.
        self.write("f.txt", "hello\n")
        self.write("pass.txt", PASS)
        r = self.run_fg("seal", "-in", "f.txt", "-passphrase-env", "FG_PASS", *KDF,
                        env={"FG_PASS": PASS})
        self.assertEqual(r.code, 0, r)
        r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "back.txt", "-passphrase-file", "pass.txt")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("back.txt"), b"hello\n")


if __name__ == "__main__":
    import unittest
    unittest.main()
