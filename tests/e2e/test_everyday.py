"""What a new user does first, and the mistakes people make: key choices that exclude each other,
arguments without a flag, pipes, and the advice that follows a failure."""
import os
import pty
import subprocess
import unittest

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
PASS = "correct horse battery"
WINE = os.environ.get("FG_UNDER_WINE") == "1"


class Everyday(fg.Case):
    def setUp(self):
        super().setUp()
        self.write("pass.txt", PASS + "\n")
        self.write("notes.txt", "notes for a new user\n" * 50)

    def keygen(self, name, *extra):
        r = self.run_fg("keygen", "-out", name, *(extra or ("-no-passphrase",)), *KDF,
                        env={"KP": PASS})
        self.assertEqual(r.code, 0, r)

    def entries(self):
        """What the case's directory holds, less the home (and Wine's own temporary files)."""
        return sorted(e for e in os.listdir(self.dir) if e not in ("home", "tmpdir")) + \
            sorted(e for e in os.listdir(self.tmp) if not (WINE and e.startswith("wine-")))

    def pipe(self, *args, stdin=b"", env=None):
        """Runs the program with binary standard input and output, as a shell pipe would."""
        e = dict(self.env)
        e.update(env or {})
        return subprocess.run([fg.BIN, *args], input=stdin, capture_output=True, env=e,
                              cwd=self.dir, timeout=600)


class Misuse(Everyday):
    def test_key_choices_that_exclude_each_other_are_refused(self):
        self.keygen("bob.fglykey")
        self.keygen("eve.fglykey")
        hint = "(run 'ferroglyph seal -h' for its flags)"
        cases = [
            (["seal", "-in", "notes.txt", "-to", "bob.fglypub", "-passphrase-env", "P"],
             "ferroglyph seal: -to and -passphrase-env both choose the key, and a container has one: "
             "give -to to seal for that recipient, or -passphrase-env to seal under a passphrase\n"),
            (["seal", "-in", "notes.txt", "-to", "bob.fglypub", "-passphrase-file", "pass.txt"],
             "ferroglyph seal: -to and -passphrase-file both choose the key, and a container has one: "
             "give -to to seal for that recipient, or -passphrase-file to seal under a passphrase\n"),
            (["seal", "-in", "notes.txt", "-to-self", "-to", "bob.fglypub"],
             "ferroglyph seal: -to and -to-self both name the recipient, and a container has one: "
             "give -to to seal for that identity, or -to-self for this machine's own\n"),
            (["seal", "-in", "notes.txt", "-to", "bob.fglypub", "-to", "eve.fglypub"],
             "ferroglyph seal: -to was given 2 times, but a container is sealed for one recipient: "
             "seal a copy for each of them\n"),
            (["encode", "-in", "notes.txt", "-to", "bob.fglypub", "-passphrase-env", "P"],
             "ferroglyph encode: -to and -passphrase-env both choose the key, and a container has one: "
             "give -to to seal for that recipient, or -passphrase-env to seal under a passphrase\n"),
            (["seal", "-in", "notes.txt", "-out", "b.fgly", "extra.txt", "-passphrase-env", "P"],
             f'ferroglyph seal: unexpected argument "extra.txt" {hint}\n'),
            (["seal", "notes.txt", "other.txt"], f'ferroglyph seal: unexpected argument "other.txt" {hint}\n'),
            (["keygen", "mine.fglykey"],
             "ferroglyph keygen: unexpected argument \"mine.fglykey\" (run 'ferroglyph keygen -h' for its flags)\n"),
        ]
        before = self.entries()
        for args, err in cases:
            with self.subTest(args=args):
                r = self.run_fg(*args, env={"P": PASS})
                self.assertEqual((r.code, r.out, r.err), (2, "", err))
                self.assertEqual(self.entries(), before)

    def test_a_lone_file_name_is_the_input_wherever_it_stands(self):
        for args in (["notes.txt", "-passphrase-file", "pass.txt"],
                     ["-passphrase-file", "pass.txt", "notes.txt"]):
            with self.subTest(args=args):
                r = self.run_fg("seal", *args, *KDF, "-force")
                self.assertEqual(r.code, 0, r)
                self.assertTrue(r.out.startswith("Sealed notes.txt ("), r.out)
        os.rename(self.path("notes.txt"), self.path("notes.orig"))
        r = self.run_fg("open", "notes.txt.fgly", "-passphrase-file", "pass.txt")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("notes.txt"), self.read("notes.orig"))


class Pipes(Everyday):
    @unittest.skipIf(WINE, "tar and the shell are those of this system")
    def test_tar_through_seal_and_open(self):
        os.makedirs(self.path("dir", "sub"))
        self.write("dir/a.txt", "first\n")
        self.write("dir/sub/b.bin", os.urandom(300000))
        self.keygen("bob.fglykey")
        env = dict(self.env, FG=fg.BIN)
        sealed = subprocess.run(
            'tar c dir | "$FG" seal -in - -out - -to bob.fglypub > dir.tar.fgly',
            shell=True, cwd=self.dir, env=env, capture_output=True, timeout=600)
        self.assertEqual(sealed.returncode, 0, sealed)
        err = sealed.stderr.decode()
        self.assertRegex(err, r"^Sealed standard input \([0-9.]+ KiB\) into standard output "
                              r"\([0-9.]+ KiB\)\.\n\nVideo cost, if encoded:\n")
        self.assertEqual(sealed.stdout, b"")
        os.makedirs(self.path("back"))
        opened = subprocess.run(
            '"$FG" open -in ../dir.tar.fgly -out - -identity ../bob.fglykey | tar x',
            shell=True, cwd=self.path("back"), env=env, capture_output=True, timeout=600)
        self.assertEqual(opened.returncode, 0, opened)
        self.assertRegex(opened.stderr.decode(),
                         r"^Recovered standard output \([0-9.]+ KiB\) from \.\./dir\.tar\.fgly\.\n"
                         r"  Not signed: nothing here proves who produced this container\.\n$")
        for name in ("a.txt", os.path.join("sub", "b.bin")):
            self.assertEqual(self.read(os.path.join("back", "dir", name)), self.read(os.path.join("dir", name)))

    def test_standard_input_and_output_carry_the_bytes_alone(self):
        body = os.urandom(200000) + b"compressible " * 20000
        # Sealed from standard input to a named file: the name, less .fgly, is stored.
        r = self.pipe("seal", "-in", "-", "-out", "piped.bin.fgly", "-passphrase-file", "pass.txt",
                      *KDF, stdin=body)
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(r.stdout.startswith(b"Sealed standard input ("), r.stdout)
        r = self.pipe("open", "-in", "piped.bin.fgly", "-passphrase-file", "pass.txt")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.read("piped.bin"), body)
        # Standard output to standard input: nothing but the container, then nothing but the
        # file; every report goes to standard error.
        sealed = self.pipe("seal", "-in", "-", "-out", "-", "-passphrase-file", "pass.txt", *KDF,
                           stdin=body)
        self.assertEqual(sealed.returncode, 0, sealed)
        self.assertTrue(sealed.stdout.startswith(b"FGL1"))
        self.assertIn(b"Sealed standard input (", sealed.stderr)
        opened = self.pipe("open", "-in", "-", "-out", "-", "-passphrase-file", "pass.txt",
                           stdin=sealed.stdout)
        self.assertEqual(opened.returncode, 0, opened)
        self.assertEqual(opened.stdout, body)
        self.assertEqual(opened.stderr.decode(),
                         f"Recovered standard output ({fg.human(len(body))}) from standard input.\n"
                         "  Not signed: nothing here proves who produced this container.\n")
        # Nothing was stored under a name of its own: opening to a file names it payload.bin.
        r = self.pipe("open", "-in", "-", "-passphrase-file", "pass.txt", stdin=sealed.stdout)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.read("payload.bin"), body)
        self.assertEqual([n for n in self.entries() if n.startswith(".fg-")], [])

    def test_refusals_before_anything_is_read(self):
        cases = [
            (["seal", "-in", "-", "-passphrase-file", "pass.txt"],
             "ferroglyph seal: -in - reads standard input, so the container needs a name: give -out "
             "NAME, or -out - to write it to standard output\n"),
            (["seal", "-in", "-", "-out", "x.fgly", "-passphrase-file", "-"],
             "ferroglyph seal: -in - takes standard input for the data, which leaves none for a "
             "passphrase or an identity: give those a file or an environment variable\n"),
            (["open", "-in", "-", "-identity", "-"],
             "ferroglyph open: -in - takes standard input for the container, which leaves none for a "
             "passphrase or an identity: give those a file or an environment variable\n"),
            (["encode", "-in", "notes.txt", "-out", "-", "-passphrase-file", "pass.txt"],
             "ferroglyph encode: an MP4 is written in several passes over the file, so -out - cannot "
             "take it: give -out a file name\n"),
        ]
        before = self.entries()
        for args, err in cases:
            with self.subTest(args=args):
                r = self.pipe(*args, stdin=b"data that must not be consumed")
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", err))
                self.assertEqual(self.entries(), before)

    def test_a_cut_or_damaged_stream_ends_in_an_error_after_whole_chunks(self):
        body = os.urandom(10 << 20)
        self.write("big.bin", body)
        self.assertEqual(self.run_fg("seal", "big.bin", "-passphrase-file", "pass.txt", *KDF,
                                     "-no-compress").code, 0)
        sealed = self.read("big.bin.fgly")
        damaged = bytearray(sealed)
        damaged[-1000] ^= 1
        cases = [
            ("cut", sealed[:9 << 20], "crypt: stream ends without an end-of-stream marker",
             fg.ADVICE["cut"]),
            ("damaged", bytes(damaged), "crypt: authentication failed: chunk 159", fg.ADVICE["damaged"]),
        ]
        for name, data, msg, advice in cases:
            with self.subTest(name):
                r = self.pipe("open", "-in", "-", "-out", "-", "-passphrase-file", "pass.txt", stdin=data)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.decode().startswith(f"ferroglyph open: {msg}"), r.stderr)
                self.assertTrue(r.stderr.decode().endswith("\n" + advice), r.stderr)
                # What came out is the file's beginning, whole chunks of it, and not all of it.
                self.assertLess(len(r.stdout), len(body))
                self.assertEqual(r.stdout, body[:len(r.stdout)])
                payload_head = 33 + len("big.bin")
                self.assertEqual((len(r.stdout) + payload_head) % 65536, 0)

    def test_a_signed_container_is_released_only_once_its_signature_checks(self):
        self.keygen("bob.fglykey")
        self.keygen("signer.fglykey")
        body = os.urandom(6 << 20)
        self.write("big.bin", body)
        r = self.run_fg("seal", "big.bin", "-to", "bob.fglypub", "-sign", "signer.fglykey", "-no-compress")
        self.assertEqual(r.code, 0, r)
        sealed = self.read("big.bin.fgly")
        ok = self.pipe("open", "-in", "big.bin.fgly", "-out", "-", "-identity", "bob.fglykey",
                       "-from", "signer.fglypub")
        self.assertEqual(ok.returncode, 0, ok)
        self.assertEqual(ok.stdout, body)
        self.assertIn(b"  Signature verified, signed by ", ok.stderr)
        # The last chunk damaged: the chunks before it authenticate, but nothing of a signed
        # payload leaves before the end.
        damaged = bytearray(sealed)
        damaged[-10] ^= 1
        bad = self.pipe("open", "-in", "-", "-out", "-", "-identity", "bob.fglykey", stdin=bytes(damaged))
        self.assertEqual(bad.returncode, 1)
        self.assertEqual(bad.stdout, b"")
        self.assertEqual([n for n in self.entries() if n.startswith(".fg-")], [])

    @unittest.skipIf(WINE, "a pseudo-terminal of this system")
    def test_no_container_is_written_to_a_terminal(self):
        leader, follower = pty.openpty()
        try:
            tty = os.ttyname(follower)
            cases = [
                (["seal", "-in", "notes.txt", "-out", "-", "-passphrase-file", "pass.txt"],
                 "ferroglyph seal: standard output is a terminal, and a container is binary: send it "
                 "to a file or a pipe (> name), or give -out NAME\n"),
                (["seal", "-in", "notes.txt", "-out", tty, "-force", "-passphrase-file", "pass.txt"],
                 f"ferroglyph seal: {tty} is a terminal, and a container is binary: give -out a file name\n"),
                (["encode", "-in", "notes.txt", "-out", tty, "-force", "-passphrase-file", "pass.txt"],
                 f"ferroglyph encode: {tty} is a terminal, and a video is binary: give -out a file name\n"),
            ]
            for args, err in cases:
                with self.subTest(args=args[3]):
                    p = subprocess.run([fg.BIN, *args], stdin=subprocess.DEVNULL, stdout=follower,
                                       stderr=subprocess.PIPE, env=self.env, cwd=self.dir, timeout=60)
                    self.assertEqual((p.returncode, p.stderr.decode()), (2, err))
            os.set_blocking(leader, False)
            try:
                shown = os.read(leader, 4096)
            except BlockingIOError:
                shown = b""
            self.assertEqual(shown, b"")
        finally:
            os.close(leader)
            os.close(follower)


class DecodeToStandardOutput(Everyday):
    @unittest.skipIf(WINE, "FFmpeg is this system's")
    def test_decode_writes_the_file_alone_to_standard_output(self):
        r = self.run_fg("encode", "notes.txt", "-passphrase-file", "pass.txt", *KDF, "-preset", "ultrafast")
        self.assertEqual(r.code, 0, r)
        r = self.pipe("decode", "notes.txt.mp4", "-out", "-", "-passphrase-file", "pass.txt")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, self.read("notes.txt"))
        err = r.stderr.decode()
        self.assertIn("Read notes.txt.mp4: 1920x1080, ", err)
        self.assertTrue(err.endswith(f"Recovered standard output ({fg.human(len(r.stdout))}).\n"
                                     "  Not signed: nothing here proves who produced this container.\n"), err)


class Advice(Everyday):
    def test_open_of_what_is_not_a_container(self):
        self.write("clip.mp4", b"\0\0\0\x18ftypisom" + os.urandom(4000))
        cases = [
            ("notes.txt", "ferroglyph open: notes.txt is not a ferroglyph container "
                          "(crypt: malformed header: bad magic)\n"),
            ("clip.mp4", "ferroglyph open: clip.mp4 is not a ferroglyph container "
                         "(crypt: malformed header: bad magic)\n"
                         "It is a video: 'ferroglyph decode -in clip.mp4' recovers the file it carries.\n"),
        ]
        for name, err in cases:
            with self.subTest(name):
                r = self.run_fg("open", "-in", name, "-passphrase-file", "pass.txt")
                self.assertEqual((r.code, r.err), (1, err))

    def test_each_failure_to_open_says_what_it_most_likely_is(self):
        self.keygen("bob.fglykey")
        self.keygen("locked.fglykey", "-passphrase-env", "KP")
        r = self.run_fg("seal", "notes.txt", "-to", "bob.fglypub")
        self.assertEqual(r.code, 0, r)
        # The first chunk damaged in a container the header says is this identity's.
        damaged = bytearray(self.read("notes.txt.fgly"))
        damaged[-30] ^= 1
        self.write("damaged.fgly", bytes(damaged))
        r = self.run_fg("open", "damaged.fgly", "-identity", "bob.fglykey")
        self.assertEqual((r.code, r.err), (1, "ferroglyph open: crypt: authentication failed: chunk 0\n"
                                              + fg.ADVICE["identity"]))
        # A locked identity: its own flags are named, and a wrong passphrase is said to be its.
        r = self.run_fg("seal", "notes.txt", "-to", "bob.fglypub", "-sign", "locked.fglykey", "-force")
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph seal: standard input is not a terminal; use "
                             "-identity-passphrase-file or -identity-passphrase-env\n"))
        r = self.run_fg("seal", "notes.txt", "-to", "bob.fglypub", "-sign", "locked.fglykey", "-force",
                        "-identity-passphrase-env", "KP", env={"KP": "not the passphrase"})
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph seal: crypt: authentication failed: chunk 0\n"
                             "That was the passphrase of the identity in locked.fglykey: it is wrong, "
                             "or that file was damaged. Try the passphrase again.\n"))

    def test_an_output_directory_that_is_not_there_is_named(self):
        cases = [
            (["seal", "notes.txt", "-out", "missing/n.fgly", "-passphrase-file", "pass.txt"],
             "ferroglyph seal: cannot write missing/n.fgly: the directory missing does not exist\n"),
            (["seal", "notes.txt", "-out", "notes.txt/n.fgly", "-passphrase-file", "pass.txt"],
             "ferroglyph seal: cannot write notes.txt/n.fgly: notes.txt is not a directory\n"),
        ]
        before = self.entries()
        for args, err in cases:
            with self.subTest(args=args[3]):
                r = self.run_fg(*args, *KDF)
                self.assertEqual((r.code, r.err), (1, err))
                self.assertEqual(self.entries(), before)


if __name__ == "__main__":
    unittest.main()
