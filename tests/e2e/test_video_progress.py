"""The progress line of encode and decode on a terminal, its absence elsewhere, and the
temporary container files the two commands work through."""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
LINE = re.compile(rb"\r(Encoding|Decoding): (\d+) of (\d+) frames \((\d+)%\)[^\r]*")

# FFmpeg with a pause in the frames longer than the 0.25 s between two drawings of the line, so
# that the line is drawn however fast the machine is. Writing a video, it starts the real FFmpeg
# after the pause: the line exists before the stand-in starts, and the second frame is only
# taken once the real one reads the first. Reading one, it hands over four frames and a byte,
# waits until the pipe is empty, then pauses: the reader has started on the fifth frame, so it
# has put the fourth into its queue of two, the second has been taken, and the first frame's
# callback, which starts the line, has returned. A later frame then comes after the pause.
PAUSED_FFMPEG = """#!{python}
import fcntl, os, struct, subprocess, sys, termios, time
REAL, FRAME, PAUSE = {real!r}, 1920 * 1080, 0.3
args = sys.argv[1:]
if args[-5:] != ["-f", "rawvideo", "-pix_fmt", "gray", "-"]:
    if "-" in args:
        time.sleep(PAUSE)
    os.execv(REAL, [REAL, *args])
p = subprocess.Popen([REAL, *args], stdout=subprocess.PIPE)
def forward(n):
    while n is None or n > 0:
        b = p.stdout.read1(1 << 20 if n is None else min(n, 1 << 20))
        if not b:
            return False
        v = memoryview(b)
        while v:
            v = v[os.write(1, v):]
        if n is not None:
            n -= len(b)
    return True
try:
    if forward(4 * FRAME + 1):
        while struct.unpack("i", fcntl.ioctl(1, termios.FIONREAD, b"\\0" * 4))[0] > 0:
            time.sleep(0.01)
        time.sleep(PAUSE)
        forward(None)
except BrokenPipeError:
    p.kill()
os.close(1)
sys.exit(p.wait())
"""


class Progress(fg.Case):
    def setUp(self):
        super().setUp()
        self.write("pass.txt", "progress passphrase")
        self.write("in.bin", os.urandom(40000))

    def run_on_terminal(self, *args, env=None, timeout=600):
        """Runs with standard error on a pseudo-terminal and standard output into a pipe; gives
        the exit status, standard output and everything the terminal received."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([fg.BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=slave, cwd=self.dir, env={**self.env, **(env or {})},
                                close_fds=True, start_new_session=True)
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

    def paused_ffmpeg(self):
        """An environment whose PATH finds the pausing stand-in first."""
        real = shutil.which("ffmpeg", path=self.env["PATH"])
        self.assertIsNotNone(real)
        bindir = self.path("bin")
        os.makedirs(bindir)
        stub = os.path.join(bindir, "ffmpeg")
        with open(stub, "w") as f:
            f.write(PAUSED_FFMPEG.format(python=sys.executable, real=real))
        os.chmod(stub, 0o755)
        return {"PATH": bindir + ":" + self.env["PATH"]}

    def test_encode_and_decode_show_a_line_on_a_terminal_only(self):
        paused = self.paused_ffmpeg()
        enc = ["encode", "-in", "in.bin", "-passphrase-file", "pass.txt", *KDF]
        code, out, seen = self.run_on_terminal(*enc, env=paused)
        self.assertEqual(code, 0, (out, seen))
        frames = int(re.search(r"\n  (\d+) frames, ", out).group(1))
        self.assertRegex(out, r"^Encoding in\.bin \(.+ sealed\) with the archive profile\.\n"
                              r"  \d+ frames, .+\nWrote in\.bin\.mp4: \d+ frames, .+, in \d+s\.\n$")
        self.assert_progress(seen, "Encoding", frames)

        dec = ["decode", "-in", "in.bin.mp4", "-out", "back.bin", "-passphrase-file", "pass.txt"]
        code, out, seen = self.run_on_terminal(*dec, env=paused)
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
