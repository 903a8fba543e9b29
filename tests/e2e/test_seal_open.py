"""seal, open, keygen, identity and estimate as a user runs them, with their exact texts."""
import os
import re
import stat

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
PASS = "correct horse battery"

# What each system shows of the same behaviour, for the Linux build and for the Windows build
# run under Wine (FG_UNDER_WINE=1).
#   owner_only  (mask, want) of a file's or directory's mode bits. Linux: exactly 0600 and 0700.
#               Windows: an access list that grants the user alone; Wine shows it on the Linux
#               file as the user's bits (all three, execute included), repeats them for the group
#               less the umask, and gives others nothing, so only the user and other bits count.
#   sep         the separator the program joins a directory and a name with.
#   not_found   the system's text for a missing file.
SYSTEMS = {
    "linux": {"owner_only": {"file": (0o777, 0o600), "dir": (0o777, 0o700)},
              "sep": "/", "not_found": "No such file or directory"},
    "wine": {"owner_only": {"file": (0o707, 0o700), "dir": (0o707, 0o700)},
             "sep": "\\", "not_found": "File not found"},
}
SYSTEM = SYSTEMS["wine" if os.environ.get("FG_UNDER_WINE") == "1" else "linux"]


def assert_owner_only(test, path, kind="file"):
    mask, want = SYSTEM["owner_only"][kind]
    mode = stat.S_IMODE(os.stat(path).st_mode)
    test.assertEqual(mode & mask, want, f"{path}: mode {mode:o}")


class SealOpen(fg.Case):
    def setUp(self):
        super().setUp()
        self.body = os.urandom(3000) + b"text " * 4000
        self.src = self.write("report.pdf", self.body)
        os.utime(self.src, (1700000000, 1700000000))
        self.passfile = self.write("pass.txt", PASS + "\n")

    def seal(self, *extra, **kw):
        return self.run_fg("seal", "-in", "report.pdf", *KDF, *extra, **kw)

    def open_(self, *extra, **kw):
        return self.run_fg("open", "-in", "report.pdf.fgly", "-out", "back.pdf", *extra, **kw)

    def assert_recovered(self, r, name="back.pdf"):
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read(name), self.body)
        assert_owner_only(self, self.path(name))
        self.assertEqual(int(os.stat(self.path(name)).st_mtime), 1700000000)

    def test_passphrase_sources(self):
        os.remove(self.src)
        sources = [
            (["-passphrase-file", "pass.txt"], {}, b""),
            (["-passphrase-file", "-"], {}, (PASS + "\r\n\r\n").encode()),
            (["-passphrase-env", "FG_PASS"], {"FG_PASS": PASS}, b""),
        ]
        for flags, env, stdin in sources:
            with self.subTest(flags=flags):
                self.write("report.pdf", self.body)
                os.utime(self.src, (1700000000, 1700000000))
                r = self.seal(*flags, env=env, stdin=stdin)
                self.assertEqual(r.code, 0, r)
                size = os.path.getsize(self.path("report.pdf.fgly"))
                self.assertTrue(r.out.startswith(
                    f"Sealed report.pdf ({fg.human(len(self.body))}) into report.pdf.fgly ({fg.human(size)}).\n"
                    "\nVideo cost, if encoded:\n"), r.out)
                self.assertRegex(r.out, r"\n  archive  70 frames, 2 s at 1920x1080\n"
                                        r"  social   \d+ frames, .+ at 1080x1920\n"
                                        r"  social-hd \d+ frames, .+ at 1080x1920\n$")
                assert_owner_only(self, self.path("report.pdf.fgly"))
                r = self.open_(*flags, env=env, stdin=stdin)
                self.assert_recovered(r)
                self.assertEqual(r.out, f"Recovered back.pdf ({fg.human(len(self.body))}) from report.pdf.fgly.\n"
                                        "  Not signed: nothing here proves who produced this container.\n")
                os.remove(self.path("back.pdf"))
                os.remove(self.path("report.pdf.fgly"))
                os.remove(self.src)

    def test_open_uses_the_stored_name(self):
        self.assertEqual(self.seal("-passphrase-file", "pass.txt").code, 0)
        os.remove(self.src)
        r = self.run_fg("open", "-in", "report.pdf.fgly", "-passphrase-file", "pass.txt")
        self.assert_recovered(r, "report.pdf")

    def test_refusals_leave_nothing_behind(self):
        os.mkdir(self.path("adir"))
        self.write("existing.fgly", b"keep me")
        self.write("short.txt", "7 bytes")
        cases = [
            (["seal"], {}, "ferroglyph seal: -in is required\n"),
            (["seal", "-in", "adir", "-passphrase-file", "pass.txt"], {},
             "ferroglyph seal: adir is a directory\n"),
            (["seal", "-in", "missing", "-passphrase-file", "pass.txt"], {},
             f"ferroglyph seal: stat missing: {SYSTEM['not_found']}\n"),
            (["seal", "-in", "report.pdf", "-passphrase-file", "pass.txt", "-passphrase-env", "X"], {},
             "ferroglyph seal: use either -passphrase-file or -passphrase-env, not both\n"),
            (["seal", "-in", "report.pdf", "-passphrase-env", "FG_UNSET"], {},
             "ferroglyph seal: environment variable FG_UNSET is not set\n"),
            (["seal", "-in", "report.pdf", "-passphrase-env", "FG_EMPTY"], {"FG_EMPTY": ""},
             "ferroglyph seal: no passphrase supplied\n"),
            (["seal", "-in", "report.pdf", "-passphrase-file", "short.txt"], {},
             "ferroglyph seal: passphrase too short: it is 7 bytes, the minimum for sealing is 8; "
             "the Argon2id cost multiplies the price of searching a keyspace, it does not create one\n"),
            (["seal", "-in", "report.pdf"], {},
             "ferroglyph seal: standard input is not a terminal; use -passphrase-file or -passphrase-env\n"),
            (["seal", "-in", "report.pdf", "-out", "existing.fgly", "-passphrase-file", "pass.txt"], {},
             "ferroglyph seal: existing.fgly already exists; pass -force to overwrite it\n"),
            (["seal", "-in", "report.pdf", "-chunk-size", "1023", "-passphrase-file", "pass.txt"], {},
             "ferroglyph seal: crypt: chunk size 1023 is outside [1024, 16777216]\n"),
            (["seal", "-in", "report.pdf", "-chunk-size", "4294967296"], {},
             "ferroglyph seal: -chunk-size is 4294967296, the maximum is 4294967295\n"),
            (["seal", "-in", "report.pdf", "-kdf-lanes", "256"], {},
             "ferroglyph seal: -kdf-lanes is 256, the maximum is 255\n"),
            (["seal", "-in", "report.pdf", "-passphrase-file", "-", "-identity-passphrase-file", "-"], {},
             "ferroglyph seal: -passphrase-file - and -identity-passphrase-file - cannot both read "
             "standard input; give one of them a file or an environment variable\n"),
        ]
        before = sorted(os.listdir(self.dir))
        for args, env, err in cases:
            with self.subTest(args=args):
                a = args if args == ["seal"] else args[:1] + KDF + args[1:]
                r = self.run_fg(*a, env=env)
                self.assertEqual(r.code, 1, r)
                if args == ["seal"]:
                    self.assertTrue(r.err.startswith("Usage: ferroglyph seal -in FILE [-out FILE] "
                                                     "[-to IDENTITY | passphrase flags]\n\n"), r.err)
                    self.assertTrue(r.err.endswith(err))
                else:
                    self.assertEqual(r.err, err)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
        self.assertEqual(self.read("existing.fgly"), b"keep me")

    def test_wrong_passphrase_and_existing_output(self):
        self.assertEqual(self.seal("-passphrase-file", "pass.txt").code, 0)
        r = self.open_("-passphrase-env", "P", env={"P": "wrong passphrase"})
        self.assertEqual((r.code, r.err), (1, "ferroglyph open: crypt: authentication failed: chunk 0\n"
                                              + fg.ADVICE["passphrase"]))
        self.assertFalse(os.path.exists(self.path("back.pdf")))
        # Opening takes a short passphrase (no minimum), and never replaces a file without -force.
        self.write("back.pdf", b"old")
        r = self.open_("-passphrase-file", "pass.txt")
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph open: back.pdf already exists; pass -force to overwrite it\n"
                             + fg.ADVICE["existing"]))
        self.assertEqual(self.read("back.pdf"), b"old")
        self.assert_recovered(self.open_("-passphrase-file", "pass.txt", "-force"))
        # A second seal without -force names the .fgly file.
        r = self.seal("-passphrase-file", "pass.txt")
        self.assertEqual(r.err, "ferroglyph seal: report.pdf.fgly already exists; pass -force to overwrite it\n")


class Identities(fg.Case):
    def keygen(self, *args, **kw):
        return self.run_fg("keygen", *KDF, *args, **kw)

    def store(self, name):
        return os.path.join(self.env["FERROGLYPH_HOME"], name)

    def shown(self, name):
        """A file of the store as the program names it."""
        return self.env["FERROGLYPH_HOME"] + SYSTEM["sep"] + name

    def test_keygen_plain_then_refuses_to_overwrite(self):
        r = self.keygen("-no-passphrase")
        self.assertEqual(r.code, 0, r)
        key = self.store("identity.fglykey")
        pub = self.store("identity.fglypub")
        with open(key) as f:
            text = f.read()
        self.assertTrue(text.startswith("ferroglyph-secret-v1:") and text.endswith("\n"))
        self.assertEqual(len(text), 236)
        with open(pub) as f:
            pubtext = f.read()
        self.assertEqual(len(pubtext), 4289)
        assert_owner_only(self, key)
        assert_owner_only(self, self.env["FERROGLYPH_HOME"], "dir")
        m = re.fullmatch(
            r"Private identity stored at (.+), UNPROTECTED: anyone who reads that file has it.\n"
            r"Back that file up. Lose it and everything encrypted to it is gone.\n"
            r"\nPublic identity written to (.+). This is the half you hand out.\n"
            r"(ferroglyph-public-v1:\S+)\n"
            r"\nFingerprint: ([0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4})\n"
            r"Read that out to whoever sent you their own, over some other channel\n"
            r"than the one the identity travelled on. That is the whole point of it.\n"
            r"\nRun 'ferroglyph identity' at any time to see all of this again.\n", r.out)
        self.assertIsNotNone(m, r.out)
        shown_key, shown_pub = self.shown("identity.fglykey"), self.shown("identity.fglypub")
        self.assertEqual((m.group(1), m.group(2), m.group(3) + "\n"), (shown_key, shown_pub, pubtext))

        r = self.keygen("-no-passphrase")
        self.assertEqual((r.code, r.err),
                         (1, f"ferroglyph keygen: {shown_key} already exists; pass -force to overwrite it\n"))
        with open(key) as f:
            self.assertEqual(f.read(), text)

        # identity shows it, and writes the public half again when it went missing.
        os.remove(pub)
        r = self.run_fg("identity")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, f"Private identity: {shown_key}\n  UNPROTECTED: anyone who reads that file has it.\n"
                                f"\nPublic identity was missing; written to {shown_pub}.\n{pubtext}"
                                f"\nFingerprint: {m.group(4)}\nCompare that over a channel the identity did not travel on.\n")
        r = self.run_fg("identity")
        self.assertIn(f"\nPublic identity: {shown_pub}\n", r.out)

    def test_keygen_locked_and_identity_with_env_passphrase(self):
        r = self.keygen("-passphrase-env", "KP", env={"KP": "short"})
        self.assertEqual(r.code, 1)
        self.assertIn("passphrase too short: it is 5 bytes", r.err)
        self.assertFalse(os.path.exists(self.store("identity.fglykey")))

        r = self.keygen("-passphrase-env", "KP", env={"KP": PASS})
        self.assertEqual(r.code, 0, r)
        key = self.store("identity.fglykey")
        self.assertTrue(r.out.startswith(f"Private identity stored at {self.shown('identity.fglykey')}, "
                                         "protected by your passphrase.\n"), r.out)
        with open(key) as f:
            self.assertTrue(f.read().startswith("ferroglyph-locked-v1:"))
        r = self.run_fg("identity", "-identity-passphrase-env", "KP", env={"KP": PASS})
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(f"Private identity: {self.shown('identity.fglykey')}\n"
                                         "  protected by a passphrase.\n"), r.out)
        r = self.run_fg("identity", "-identity-passphrase-env", "KP", env={"KP": "not it at all"})
        self.assertEqual(r.code, 1)
        self.assertTrue(r.err.startswith("ferroglyph identity: crypt: "), r.err)

    def test_keygen_refusals(self):
        cases = [
            (["-passphrase-file", "-"], "ferroglyph keygen: no passphrase supplied; pass -no-passphrase "
                                        "to store the identity unprotected\n"),
            ([], "ferroglyph keygen: standard input is not a terminal; use -passphrase-file or -passphrase-env\n"),
        ]
        for args, err in cases:
            r = self.keygen(*args)
            self.assertEqual((r.code, r.err), (1, err))
        self.assertFalse(os.path.exists(self.env["FERROGLYPH_HOME"]))
        r = self.run_fg("identity")
        self.assertEqual(r.err, f"ferroglyph identity: no identity at {self.shown('identity.fglykey')}. "
                                "Run 'ferroglyph keygen' to create one\n")

    def test_keygen_stdout_and_out(self):
        r = self.keygen("-stdout")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"^ferroglyph-secret-v1:\S{214}\n$")
        self.assertTrue(r.err.startswith("Private identity follows on standard output. Store it "
                                         "somewhere only you can read.\n\nPublic identity (share this):\n"
                                         "ferroglyph-public-v1:"))
        self.assertFalse(os.path.exists(self.env["FERROGLYPH_HOME"]))

        r = self.keygen("-no-passphrase", "-out", "alice.key")
        self.assertEqual(r.code, 0, r)
        self.assertTrue(os.path.exists(self.path("alice.key.fglypub")))
        self.assertIn("\nThis is NOT the identity this machine uses by default.\n"
                      f"That one lives at {self.shown('identity.fglykey')}.\n"
                      "To use this one, pass -identity \"alice.key\", or move it there.\n", r.out)
        os.makedirs(self.path("keys"))
        r = self.keygen("-no-passphrase", "-out", self.path("keys", "bob.fglykey"))
        self.assertEqual(r.code, 0, r)
        self.assertTrue(os.path.exists(self.path("keys", "bob.fglypub")))

    def test_sealing_to_identities_and_signatures(self):
        self.assertEqual(self.keygen("-no-passphrase").code, 0)  # the machine's own
        self.assertEqual(self.keygen("-no-passphrase", "-out", "bob.fglykey").code, 0)
        self.assertEqual(self.keygen("-no-passphrase", "-out", "eve.fglykey").code, 0)
        bob_pub = self.read("bob.fglypub").decode().strip()
        self.write("f.txt", "hello identities\n")

        # To a public text, opened with the identity file; to the .fglypub file, likewise.
        for to in (bob_pub, "bob.fglypub"):
            with self.subTest(to=to[:30]):
                r = self.run_fg("seal", "-in", "f.txt", "-to", to, "-force")
                self.assertEqual(r.code, 0, r)
                r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "o.txt", "-identity", "bob.fglykey",
                                "-passphrase-env", "IGNORED", "-force")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(self.read("o.txt"), b"hello identities\n")
        # The machine's own identity cannot open it, and nothing is written.
        os.remove(self.path("o.txt"))
        r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "o.txt")
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph open: crypt: container is not addressed to this identity\n"))
        self.assertFalse(os.path.exists(self.path("o.txt")))
        # A private text where a public one belongs is refused without being repeated.
        secret = self.read("eve.fglykey").decode().strip()
        r = self.run_fg("seal", "-in", "f.txt", "-to", secret, "-force")
        self.assertEqual(r.code, 1)
        self.assertNotIn(secret[21:60], r.err)

        # Signed by bob, sealed to the machine (-to-self); checked with -from.
        r = self.run_fg("seal", "-in", "f.txt", "-to-self", "-sign", "bob.fglykey", "-force")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"^Sealed for this machine's identity \([0-9a-f-]{19}\)\. Only somebody "
                                r"holding it can open this, and that includes you: keep it\.\n")
        r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "o.txt", "-from", "bob.fglypub")
        self.assertEqual(r.code, 0, r)
        bob_short = re.search(r"Fingerprint: (\S+)", self.run_fg("identity", "-identity", "bob.fglykey").out).group(1)
        self.assertTrue(r.out.endswith(f"  Signature verified, signed by {bob_short}\n"), r.out)
        os.remove(self.path("o.txt"))
        r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "o.txt", "-from", "eve.fglypub")
        self.assertEqual(r.err, "ferroglyph open: crypt: container is signed by a different identity\n")
        self.assertFalse(os.path.exists(self.path("o.txt")))

        # Unsigned: -from and -require-signature refuse after decryption, writing nothing.
        r = self.run_fg("seal", "-in", "f.txt", "-to-self", "-force")
        self.assertEqual(r.code, 0, r)
        r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "o.txt", "-from", "bob.fglypub")
        self.assertEqual(r.err, "ferroglyph open: crypt: container is signed by a different identity: "
                                "-from was given but this container is not signed\n")
        r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "o.txt", "-require-signature")
        self.assertEqual(r.err, "ferroglyph open: this container is not signed, and -require-signature was given\n")
        self.assertFalse(os.path.exists(self.path("o.txt")))

        # Any other text that is neither an identity nor a file is quoted, cut to 40 bytes.
        r = self.run_fg("open", "-in", "f.txt.fgly", "-identity", "x" * 200)
        self.assertEqual(r.err, 'ferroglyph open: "' + "x" * 40 + '..." is neither a private identity '
                                'nor a readable file\n')

    def test_private_identities_come_from_files_or_standard_input(self):
        self.assertEqual(self.keygen("-no-passphrase", "-out", "bob.fglykey").code, 0)
        self.assertEqual(self.keygen("-out", "carol.fglykey", "-passphrase-env", "P",
                                     env={"P": PASS}).code, 0)
        bob = self.read("bob.fglykey").decode().strip()
        carol = self.read("carol.fglykey").decode().strip()
        self.write("f.txt", "from a file or a pipe\n")
        r = self.run_fg("seal", "-in", "f.txt", "-to", "bob.fglypub")
        self.assertEqual(r.code, 0, r)

        # The text of a private identity (plain, locked, or damaged) in an argument is refused
        # before anything is read or written, and never repeated.
        refused = ("a private identity given on the command line can be read by every user of "
                   "this machine; pass the file that holds it, or - to read it from standard "
                   "input\n")
        for text in (bob, carol, bob[:-5] + "!!!!!"):
            for args in (["seal", "-in", "f.txt", "-out", "s.fgly", "-to", "bob.fglypub",
                          "-sign", text],
                         ["open", "-in", "f.txt.fgly", "-out", "o.txt", "-identity", text],
                         ["identity", "-identity", text]):
                with self.subTest(command=args[0], text=text[:25]):
                    r = self.run_fg(*args)
                    self.assertEqual((r.code, r.err), (1, f"ferroglyph {args[0]}: {refused}"))
                    self.assertNotIn(text[21:60], r.out + r.err)
                    self.assertFalse(os.path.exists(self.path("s.fgly")))
                    self.assertFalse(os.path.exists(self.path("o.txt")))

        # "-" reads the identity from standard input, locked ones with their passphrase.
        r = self.run_fg("seal", "-in", "f.txt", "-out", "s.fgly", "-to", "bob.fglypub",
                        "-sign", "-", "-identity-passphrase-env", "P", stdin=carol + "\n",
                        env={"P": PASS})
        self.assertEqual(r.code, 0, r)
        r = self.run_fg("open", "-in", "s.fgly", "-out", "o.txt", "-identity", "-",
                        "-from", "carol.fglypub", stdin=bob)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("o.txt"), b"from a file or a pipe\n")
        r = self.run_fg("identity", "-identity", "-", stdin=bob)
        self.assertEqual(r.code, 0, r)
        self.assertIn(self.read("bob.fglypub").decode().strip(), r.out)
        # Standard input cannot hold both the identity and its passphrase.
        r = self.run_fg("open", "-in", "s.fgly", "-out", "o2.txt", "-identity", "-",
                        "-identity-passphrase-file", "-", stdin=carol)
        self.assertEqual((r.code, r.err), (1, "ferroglyph open: an identity read from standard "
                                              "input (-) leaves none for a passphrase: give the "
                                              "passphrase a file or an environment variable\n"))
        self.assertFalse(os.path.exists(self.path("o2.txt")))

    def test_to_self_without_identity_falls_back_to_a_passphrase(self):
        self.write("f.txt", "x")
        r = self.run_fg("seal", "-in", "f.txt", "-to-self", "-passphrase-env", "P", *KDF, env={"P": PASS})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "No identity on this machine, so this will be sealed under a passphrase "
                                "instead (no public identity file beside the stored one).\n")
        r = self.run_fg("open", "-in", "f.txt.fgly", "-out", "o", "-passphrase-env", "P", env={"P": PASS})
        self.assertEqual(r.code, 0, r)


class Estimate(fg.Case):
    def test_empty_file_and_one_profile(self):
        self.write("empty.bin", b"")
        r = self.run_fg("estimate", "-in", "empty.bin", "-profile", " Social-HD ")
        self.assertEqual(r.code, 0, r)
        # 33 fixed bytes and the 9-byte name, plus a 56-byte header and one 20-byte chunk overhead.
        self.assertEqual(r.out, "empty.bin: 0 B on disk, 118 B after packing and sealing\n\n"
                                "  social-hd 1080x1920, 15 px cells, 2 levels, 86% parity\n"
                                "           567 B per picture, held for 6 frames: 2.8 KiB/s\n"
                                "           384 frames, 13 s of video at 30 fps\n"
                                "           measured: platform (YouTube, 10 renditions)\n\n")
        r = self.run_fg("estimate", "-in", "empty.bin", "-profile", "hd")
        self.assertEqual(r.err, 'ferroglyph estimate: unknown profile "hd", available: archive, social, social-hd\n')
        r = self.run_fg("estimate", "-in", "empty.bin")
        self.assertEqual(r.out.count("measured:"), 3)


if __name__ == "__main__":
    import unittest
    unittest.main()
