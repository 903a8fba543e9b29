"""Every file argument: inputs read as streams (pipes, FIFOs, directories refused cleanly) and
outputs written by one rule (temporary file and rename for files and links, written through
for devices and FIFOs). Devices and FIFOs are made inside each test's own directory."""
import os
import stat
import subprocess
import threading
import unittest

import fg

# The Windows build run under Wine: its rights are access lists, which Wine shows as other mode
# bits; a Windows program sees no FIFOs, device nodes or /dev/fd; and there is no FFmpeg for it.
WINE = os.environ.get("FG_UNDER_WINE") == "1"
NO_FIFOS = unittest.skipIf(WINE, "a Windows program sees no FIFOs, device nodes or /dev/fd")
NO_FFMPEG = unittest.skipIf(WINE, "no FFmpeg for Windows on this machine")

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
PASS = "correct horse battery"
TIMEOUT = 120


class FileCase(fg.Case):
    def setUp(self):
        super().setUp()
        self.fifos = []
        self.body = os.urandom(2000) + b"line\n" * 500
        self.write("report.pdf", self.body)
        self.write("pass.txt", PASS + "\n")
        os.mkdir(self.path("adir"))

    def tearDown(self):
        # A FIFO the program never opened still has its writer or reader thread waiting.
        for p in self.fifos:
            for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
                try:
                    os.close(os.open(p, flags))
                except OSError:
                    pass
        super().tearDown()

    def run_fg(self, *args, **kw):
        kw.setdefault("timeout", TIMEOUT)
        return super().run_fg(*args, **kw)

    def fifo_with_writer(self, name, data):
        """A FIFO that hands `data` to the first reader, once."""
        p = self.path(name)
        os.mkfifo(p)
        self.fifos.append(p)

        def writer():
            try:
                with open(p, "wb") as f:
                    f.write(data)
            except OSError:
                pass

        threading.Thread(target=writer, daemon=True).start()
        return p

    def fifo_with_reader(self, name):
        """A FIFO whose reader collects everything written to it; call the result for the bytes."""
        p = self.path(name)
        os.mkfifo(p)
        self.fifos.append(p)
        got = []

        def reader():
            with open(p, "rb") as f:
                got.append(f.read())

        t = threading.Thread(target=reader, daemon=True)
        t.start()

        def result():
            t.join(TIMEOUT)
            return got[0] if got else None

        return result

    def null_device(self, name):
        """A character device with the null device's numbers, inside the test's directory."""
        return self.device(name, 3)

    def full_device(self, name):
        """A character device with the full device's numbers: every write fails, no space left."""
        return self.device(name, 7)

    def device(self, name, minor):
        p = self.path(name)
        os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        os.chmod(p, 0o666)
        os.utime(p, (1500000000, 1500000000))
        return p

    def keygen(self, name, *extra):
        r = self.run_fg("keygen", *KDF, "-out", name, *extra, env={"KP": PASS})
        self.assertEqual(r.code, 0, r)

    def assert_owner_only(self, path, mode=0o600):
        if not WINE:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)

    def leftovers(self, *parts):
        return [n for n in os.listdir(self.path(*parts)) if n.startswith(".fg-")]


class Inputs(FileCase):
    def test_a_directory_as_a_passphrase_file_fails_cleanly(self):
        self.keygen("locked.fglykey", "-passphrase-env", "KP")
        cases = [
            ("seal, -passphrase-file",
             ["seal", "-in", "report.pdf", *KDF, "-passphrase-file", "adir"],
             "ferroglyph seal: reading the passphrase file: read adir: Is a directory\n"),
            ("seal, -identity-passphrase-file of a locked signer",
             ["seal", "-in", "report.pdf", *KDF, "-passphrase-file", "pass.txt",
              "-sign", "locked.fglykey", "-identity-passphrase-file", "adir"],
             "ferroglyph seal: reading the passphrase file: read adir: Is a directory\n"),
            ("identity, -identity-passphrase-file",
             ["identity", "-identity", "locked.fglykey", "-identity-passphrase-file", "adir"],
             "ferroglyph identity: reading the passphrase file: read adir: Is a directory\n"),
        ]
        for name, args, err in cases:
            with self.subTest(name):
                r = self.run_fg(*args)
                self.assertEqual((r.code, r.err), (1, err), r)
                self.assertFalse(os.path.exists(self.path("report.pdf.fgly")))

    @NO_FIFOS
    def test_fifos_serve_every_file_argument(self):
        self.keygen("alice.fglykey", "-no-passphrase")
        self.keygen("bob.fglykey", "-no-passphrase")
        self.keygen("carol.fglykey", "-passphrase-env", "KP")
        alice = self.read("alice.fglykey")
        alice_pub = self.read("alice.fglypub")
        bob = self.read("bob.fglykey")
        bob_pub = self.read("bob.fglypub")
        # Each case: the command with FIFO names in it, the FIFOs and their contents, and what
        # standard output must hold.
        cases = [
            ("seal -passphrase-file",
             ["seal", "-in", "report.pdf", *KDF, "-out", "p.fgly", "-passphrase-file", "pf"],
             {"pf": (PASS + "\n").encode()}, "Sealed report.pdf ("),
            ("seal -to", ["seal", "-in", "report.pdf", "-out", "t.fgly", "-to", "bobpub"],
             {"bobpub": bob_pub}, "Sealed report.pdf ("),
            ("seal -sign", ["seal", "-in", "report.pdf", "-out", "s.fgly", "-to", "bob.fglypub",
                            "-sign", "alicekey"],
             {"alicekey": alice}, "Sealed report.pdf ("),
            ("seal -sign locked, -identity-passphrase-file",
             ["seal", "-in", "report.pdf", "-out", "c.fgly", "-to", "bob.fglypub",
              "-sign", "carol.fglykey", "-identity-passphrase-file", "cp"],
             {"cp": PASS.encode()}, "Sealed report.pdf ("),
            ("open -passphrase-file", ["open", "-in", "p.fgly", "-out", "p.out", "-passphrase-file", "pf2"],
             {"pf2": PASS.encode()}, "Recovered p.out ("),
            ("open -identity", ["open", "-in", "t.fgly", "-out", "t.out", "-identity", "bobkey"],
             {"bobkey": bob}, "Recovered t.out ("),
            ("open -from", ["open", "-in", "s.fgly", "-out", "s.out", "-identity", "bob.fglykey",
                            "-from", "alicepub"],
             {"alicepub": alice_pub}, "  Signature verified, signed by "),
            ("identity -identity", ["identity", "-identity", "bobkey2"],
             {"bobkey2": bob}, "Private identity: bobkey2\n  UNPROTECTED"),
        ]
        for name, args, fifos, want in cases:
            with self.subTest(name):
                for f, data in fifos.items():
                    self.fifo_with_writer(f, data)
                r = self.run_fg(*args)
                self.assertEqual(r.code, 0, r)
                self.assertIn(want, r.out)
        for out in ("p.out", "t.out", "s.out"):
            self.assertEqual(self.read(out), self.body, out)

    @NO_FIFOS
    def test_process_substitution_and_a_sealed_fifo_report_the_bytes_read(self):
        self.keygen("bob.fglykey", "-no-passphrase")
        script = (f'exec "$FG" seal -in <(cat report.pdf) -out sub.fgly -to <(cat bob.fglypub)')
        proc = subprocess.run(["bash", "-c", script], capture_output=True, cwd=self.dir, timeout=TIMEOUT,
                              env={**self.env, "FG": fg.BIN})
        self.assertEqual(proc.returncode, 0, proc)
        out = proc.stdout.decode()
        self.assertRegex(out, r"^Sealed /dev/fd/\d+ \(" + human(len(self.body)).replace(".", r"\.") +
                         r"\) into sub\.fgly \(")
        self.fifo_with_writer("in.fifo", self.body)
        r = self.run_fg("seal", "-in", "in.fifo", "-out", "f.fgly", "-to", "bob.fglypub")
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(f"Sealed in.fifo ({human(len(self.body))}) into f.fgly ("), r.out)
        for sealed in ("sub.fgly", "f.fgly"):
            r = self.run_fg("open", "-in", sealed, "-out", sealed + ".out", "-identity", "bob.fglykey")
            self.assertEqual(r.code, 0, r)
            self.assertEqual(self.read(sealed + ".out"), self.body)
        # The stored name is the FIFO's own.
        r = self.run_fg("open", "-in", self.path("f.fgly"), "-identity", self.path("bob.fglykey"),
                        cwd=self.path("adir"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read(os.path.join("adir", "in.fifo")), self.body)

    @NO_FIFOS
    def test_estimate_of_a_file_agrees_with_the_same_bytes_through_a_fifo(self):
        # A file is packed as a stream, a FIFO's bytes whole: both must come to the same size.
        # Sizes around the point where compression gives up on bytes that do not shrink.
        probe = 2 << 20
        cases = [
            ("text", b"line of text\n" * 40000, []),
            ("random, longer than the probe", os.urandom(probe + 1000), []),
            ("random, the probe exactly", os.urandom(probe), []),
            ("text after random", os.urandom(probe - 10) + b"a" * (4 << 20), []),
            ("text, not compressed", b"line of text\n" * 40000, ["-no-compress"]),
        ]
        os.mkdir(self.path("file"))
        os.mkdir(self.path("fifo"))
        for what, data, extra in cases:
            with self.subTest(what):
                self.write(os.path.join("file", "data"), data)
                fifo = os.path.join("fifo", "data")
                if os.path.exists(self.path(fifo)):
                    os.remove(self.path(fifo))
                    self.fifos.remove(self.path(fifo))
                self.fifo_with_writer(fifo, data)
                a = self.run_fg("estimate", "-in", os.path.join("file", "data"), "-profile", "archive", *extra)
                b = self.run_fg("estimate", "-in", fifo, "-profile", "archive", *extra)
                self.assertEqual((a.code, b.code), (0, 0), (a, b))
                self.assertEqual(a.out.replace("file", "fifo", 1), b.out)
        # The spooled compressed body went with the estimate.
        self.assertEqual(os.listdir(self.tmp), [])

    def test_secret_files_are_bounded(self):
        self.write("huge.txt", b"x" * ((1 << 20) + 1))
        r = self.run_fg("seal", "-in", "report.pdf", *KDF, "-passphrase-file", "huge.txt")
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph seal: reading the passphrase file: huge.txt is larger than 1.0 MiB\n"))


class Outputs(FileCase):
    """The same rule for seal, open and keygen: each case writes its output at `target`."""

    def setUp(self):
        super().setUp()
        r = self.run_fg("seal", "-in", "report.pdf", *KDF, "-passphrase-file", "pass.txt")
        self.assertEqual(r.code, 0, r)
        self.sealed = self.read("report.pdf.fgly")
        self.commands = [
            ("seal", lambda t, *f: self.run_fg("seal", "-in", "report.pdf", *KDF, "-passphrase-file",
                                               "pass.txt", "-out", t, *f),
             lambda data: data[:4] == self.sealed[:4] and len(data) == len(self.sealed)),
            ("open", lambda t, *f: self.run_fg("open", "-in", "report.pdf.fgly", "-passphrase-file",
                                               "pass.txt", "-out", t, *f),
             lambda data: data == self.body),
            ("keygen", lambda t, *f: self.run_fg("keygen", "-no-passphrase", "-out", t, *f),
             lambda data: data.startswith(b"ferroglyph-secret-v1:") and data.endswith(b"\n")),
        ]

    def test_existing_targets_are_refused_without_force(self):
        os.symlink("victim", self.path("link"))
        self.write("victim", b"keep me")
        self.null_device("node")
        for name, run, _ in self.commands:
            for target in ("victim", "link", "node"):
                with self.subTest(command=name, target=target):
                    r = run(target)
                    advice = fg.ADVICE["existing"] if name == "open" else ""
                    self.assertEqual((r.code, r.err),
                                     (1, f"ferroglyph {name}: {target} already exists; pass -force to overwrite it\n"
                                         + advice))
        self.assertEqual(self.read("victim"), b"keep me")
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(self.leftovers(), [])

    def test_force_replaces_a_symbolic_link_and_never_writes_its_target(self):
        for name, run, good in self.commands:
            with self.subTest(name):
                self.write(f"victim-{name}", b"keep me")
                os.symlink(f"victim-{name}", self.path(f"link-{name}"))
                r = run(f"link-{name}", "-force")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(self.read(f"victim-{name}"), b"keep me")
                st = os.lstat(self.path(f"link-{name}"))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assert_owner_only(self.path(f"link-{name}"))
                self.assertTrue(good(self.read(f"link-{name}")))
        self.assertEqual(self.leftovers(), [])

    @NO_FIFOS
    def test_force_writes_through_a_device_and_a_fifo(self):
        for name, run, good in self.commands:
            with self.subTest(name, target="device"):
                node = self.null_device(f"null-{name}")
                r = run(f"null-{name}", "-force")
                self.assertEqual(r.code, 0, r)
                st = os.lstat(node)
                self.assertTrue(stat.S_ISCHR(st.st_mode))
                self.assertEqual(os.major(st.st_rdev), 1)
                # Neither its rights nor its times are touched.
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o666)
                self.assertEqual(int(st.st_mtime), 1500000000)
            with self.subTest(name, target="fifo"):
                got = self.fifo_with_reader(f"fifo-{name}")
                r = run(f"fifo-{name}", "-force")
                self.assertEqual(r.code, 0, r)
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path(f"fifo-{name}")).st_mode))
                self.assertTrue(good(got()))
        self.assertEqual(self.leftovers(), [])

    @NO_FIFOS
    def test_a_write_error_on_a_device_fails_the_command_and_leaves_nothing(self):
        for name, run, _ in self.commands:
            with self.subTest(name):
                self.full_device(f"full-{name}")
                before = sorted(os.listdir(self.dir))
                r = run(f"full-{name}", "-force")
                self.assertEqual((r.code, r.err),
                                 (1, f"ferroglyph {name}: write full-{name}: No space left on device\n"))
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                self.assertTrue(stat.S_ISCHR(os.lstat(self.path(f"full-{name}")).st_mode))

    @NO_FIFOS
    def test_a_link_to_our_own_standard_output_is_written_not_replaced(self):
        # A link in the test's directory to the program's own standard output, which is redirected
        # to a file here: the bytes go to that file and the link stays. (A build that followed
        # the link would still only reach that file.)
        os.symlink("/proc/self/fd/1", self.path("stdout-link"))
        with open(self.path("captured"), "wb") as out:
            proc = subprocess.run([fg.BIN, "seal", "-in", "report.pdf", *KDF, "-passphrase-file", "pass.txt",
                                   "-out", "stdout-link", "-force"], stdout=out, stderr=subprocess.PIPE,
                                  cwd=self.dir, env=self.env, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(os.path.islink(self.path("stdout-link")))
        captured = self.read("captured")
        n = len(self.sealed)
        self.assertEqual(captured[:4], self.sealed[:4])
        self.assertTrue(captured[n:].startswith(b"Sealed report.pdf ("), captured[n:n + 40])
        self.assertEqual(self.leftovers(), [])

    def test_a_long_stored_name_round_trips(self):
        name = "n" * 245
        self.write(name, self.body)
        r = self.run_fg("seal", "-in", name, *KDF, "-passphrase-file", "pass.txt")
        self.assertEqual(r.code, 0, r)
        r = self.run_fg("open", "-in", self.path(name + ".fgly"), "-passphrase-file", self.path("pass.txt"),
                        cwd=self.path("adir"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read(os.path.join("adir", name)), self.body)
        self.assert_owner_only(self.path("adir", name))
        self.assertEqual(self.leftovers("adir"), [])


@NO_FFMPEG
class VideoOutputs(FileCase):
    def test_encode_force_goes_through_a_temporary_file(self):
        self.write("tiny.bin", os.urandom(200))
        self.write("victim.mp4", b"keep me")
        os.symlink("victim.mp4", self.path("link.mp4"))
        node = self.null_device("null")
        for target in ("link.mp4", "null"):
            with self.subTest(target):
                r = self.run_fg("encode", "-in", "tiny.bin", "-profile", "social", "-passphrase-file",
                                "pass.txt", *KDF, "-out", target, "-force", timeout=300)
                self.assertEqual(r.code, 0, r)
                self.assertIn(f"Wrote {target}: ", r.out)
        self.assertEqual(self.read("victim.mp4"), b"keep me")
        st = os.lstat(self.path("link.mp4"))
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(self.read("link.mp4")[4:8], b"ftyp")
        self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode))
        self.assertEqual(self.leftovers(), [])
        r = self.run_fg("decode", "-in", "link.mp4", "-profile", "social", "-out", "back.bin",
                        "-passphrase-file", "pass.txt", timeout=300)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("back.bin"), self.read("tiny.bin"))
        # A device that refuses the write: the command fails and leaves nothing beside it.
        self.full_device("full")
        before = sorted(os.listdir(self.dir))
        r = self.run_fg("decode", "-in", "link.mp4", "-profile", "social", "-out", "full", "-force",
                        "-passphrase-file", "pass.txt", timeout=300)
        self.assertEqual((r.code, r.err), (1, "ferroglyph decode: write full: No space left on device\n"))
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_simulate_keep_directories_are_owner_only(self):
        r = self.run_fg("simulate", "-profile", "social", "-crf", "40", "-keep", "kept/deeper", timeout=300)
        self.assertEqual(r.code, 0, r)
        for d in ("kept", "kept/deeper"):
            self.assert_owner_only(self.path(d), 0o700)
        self.assertEqual(sorted(os.listdir(self.path("kept", "deeper"))),
                         ["social-h1920-crf40.mp4", "social-master.mp4"])


def human(n):
    if n < 1024:
        return f"{n} B"
    d, u, q = 1024, 0, n // 1024
    while q >= 1024 and u < 4:
        q //= 1024
        d *= 1024
        u += 1
    return f"{n / d:.1f} {'KMGTP'[u]}iB"
