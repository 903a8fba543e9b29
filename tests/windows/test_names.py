"""Text outside every single-byte code page through ferroglyph.exe under Wine: a file name
sealed, printed and restored, and a passphrase taken from the environment."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import fg  # noqa: E402
from test_seal_open import fg_human  # noqa: E402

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
                                         f"({fg_human(size)}).\n"), r.out)
        os.remove(self.path(NAME))
        r = self.run_fg("open", "-in", NAME + ".fgly", "-passphrase-file", "pass.txt")
        self.assertEqual((r.code, r.out),
                         (0, f"Recovered {NAME} (4.4 KiB) from {NAME}.fgly.\n"
                             "  Not signed: nothing here proves who produced this container.\n"), r)
        self.assertEqual(self.read(NAME), body)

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
