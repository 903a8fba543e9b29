"""The progress line of encode and decode on a terminal, its absence elsewhere, and the
temporary container files the two commands work through."""
import os
import pty
import re
import select
import subprocess
import time

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
LINE = re.compile(rb"\r(Encoding|Decoding): (\d+) of (\d+) frames \((\d+)%\)[^\r]*")


class Progress(fg.Case):
    def setUp(self):
        super().setUp()
        self.write("pass.txt", "progress passphrase")
        self.write("in.bin", os.urandom(40000))

    def run_on_terminal(self, *args, timeout=600):
        """Runs with standard error on a pseudo-terminal and standard output into a pipe; gives
        the exit status, standard output and everything the terminal received."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([fg.BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=slave, cwd=self.dir, env=dict(self.env), close_fds=True,
                                start_new_session=True)
        os.close(slave)
        seen = b""
        deadline = time.time() + timeout
        try:
            while time.time() < deadline:
                r, _, _ = select.select([master], [], [], 1)
                if not r:
                    if proc.poll() is not None:
                        break
                    continue
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the last holder of the terminal's other side has gone
                    break
                if not chunk:
                    break
                seen += chunk
            out = proc.communicate(timeout=60)[0]
        finally:
            os.close(master)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return proc.returncode, out.decode(), seen

    def assert_progress(self, seen, label, total):
        lines = LINE.findall(seen)
        self.assertTrue(lines, seen)
        for what, done, of, pct in lines:
            self.assertEqual(what.decode(), label)
            self.assertEqual(int(of), total)
            self.assertLessEqual(int(done), total)
            self.assertEqual(int(pct), int(done) * 100 // total)
        # The line is wiped before the report: blanks over its whole length, back at its start.
        longest = max(len(m.group(0)) - 1 for m in LINE.finditer(seen))
        self.assertTrue(seen.endswith(b"\r" + b" " * longest + b"\r"), seen[-200:])

    def test_encode_and_decode_show_a_line_on_a_terminal_only(self):
        enc = ["encode", "-in", "in.bin", "-passphrase-file", "pass.txt", *KDF]
        code, out, seen = self.run_on_terminal(*enc)
        self.assertEqual(code, 0, (out, seen))
        frames = int(re.search(r"\n  (\d+) frames, ", out).group(1))
        self.assertRegex(out, r"^Encoding in\.bin \(.+ sealed\) with the archive profile\.\n"
                              r"  \d+ frames, .+\nWrote in\.bin\.mp4: \d+ frames, .+, in \d+s\.\n$")
        self.assert_progress(seen, "Encoding", frames)

        dec = ["decode", "-in", "in.bin.mp4", "-out", "back.bin", "-passphrase-file", "pass.txt"]
        code, out, seen = self.run_on_terminal(*dec)
        self.assertEqual(code, 0, (out, seen))
        self.assertTrue(out.startswith("Profile: archive (found from the first pictures).\n"
                                       f"Read in.bin.mp4: 1920x1080, {frames} frames, 0 unreadable.\n"
                                       "Recovered back.bin (39.1 KiB).\n"), out)
        self.assert_progress(seen, "Decoding", frames)
        self.assertEqual(self.read("back.bin"), self.read("in.bin"))

        # Without a terminal nothing is drawn: standard error stays empty.
        os.remove(self.path("back.bin"))
        r = self.run_fg(*dec)
        self.assertEqual((r.code, r.err), (0, ""), r)
        r = self.run_fg(*enc, "-out", "again.mp4")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_failing_command_wipes_nothing_it_did_not_draw(self):
        # Refused before any frame: the error alone reaches the terminal.
        self.write("in.bin.mp4", b"taken")
        code, out, seen = self.run_on_terminal("encode", "-in", "in.bin", "-passphrase-file",
                                               "pass.txt", *KDF)
        self.assertEqual(code, 1)
        self.assertEqual(seen, b"ferroglyph encode: in.bin.mp4 already exists; pass -force to "
                               b"overwrite it\r\n")
        self.assertEqual(out, "")


class TemporaryContainers(fg.Case):
    """encode seals into a temporary file and decode rebuilds the container into one; both are
    gone after every run, the successful and the failing."""

    def setUp(self):
        super().setUp()
        self.write("pass.txt", "temporary passphrase")
        self.write("in.bin", os.urandom(3000))

    def test_nothing_is_left_behind(self):
        enc = ["encode", "-in", "in.bin", "-profile", "social", "-passphrase-file", "pass.txt", *KDF]
        r = self.run_fg(*enc)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(os.listdir(self.tmp), [])
        r = self.run_fg(*enc)  # the output exists: refused after sealing
        self.assertEqual(r.code, 1, r)
        self.assertIn("already exists", r.err)
        self.assertEqual(os.listdir(self.tmp), [])

        dec = ["decode", "-in", "in.bin.mp4", "-profile", "social", "-out", "back.bin"]
        r = self.run_fg(*dec, "-passphrase-file", "pass.txt")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("back.bin"), self.read("in.bin"))
        self.assertEqual(os.listdir(self.tmp), [])
        self.write("wrong.txt", "not the passphrase")
        r = self.run_fg(*dec, "-force", "-passphrase-file", "wrong.txt")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(os.listdir(self.tmp), [])
