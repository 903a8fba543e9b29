"""Prompts and interruptions at a real terminal while standard output goes into a pipe."""
import fcntl
import os
import pty
import select
import signal
import subprocess
import termios
import time
import unittest

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]


class PipedTerminal:
    """Standard input and error on a pseudo-terminal, standard output into a pipe (as with
    `ferroglyph keygen | tee log`)."""

    def __init__(self, case, *args):
        self.master, self.slave = pty.openpty()
        out_r, out_w = os.pipe()
        self.proc = subprocess.Popen([fg.BIN, *args], stdin=self.slave, stdout=out_w,
                                     stderr=self.slave, cwd=case.dir, env=dict(case.env),
                                     close_fds=True, start_new_session=True)
        os.close(out_w)
        self.out = out_r
        fcntl.fcntl(self.out, fcntl.F_SETFL, fcntl.fcntl(self.out, fcntl.F_GETFL) | os.O_NONBLOCK)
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
                chunk = os.read(self.master, 4096)
                if not chunk:
                    raise AssertionError(f"terminal closed waiting for {text!r}")
                self.seen += chunk
        self.seen = self.seen[self.seen.index(want) + len(want):]

    def expect_out(self, text, timeout=60):
        deadline = time.time() + timeout
        got = ""
        while text not in got:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {text!r} on stdout; saw {got!r}")
            select.select([self.out], [], [], left)
            got += self.stdout_so_far()
        return got

    def stdout_so_far(self):
        got = b""
        while True:
            try:
                chunk = os.read(self.out, 65536)
            except BlockingIOError:
                return got.decode()
            if not chunk:
                return got.decode()
            got += chunk

    def type(self, line):
        os.write(self.master, line.encode() + b"\r")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)
        for fd in (self.master, self.slave, self.out):
            os.close(fd)


class PromptOutput(fg.Case):
    def setUp(self):
        super().setUp()
        self.env["TMPDIR"] = self.dir

    def test_standard_output_is_flushed_before_each_prompt(self):
        t = PipedTerminal(self, "-pause", "keygen", *KDF)
        self.addCleanup(t.close)
        t.expect("Passphrase to protect this identity: ")
        t.type("")
        t.expect_out("[y/N] ")
        t.type("n")
        t.expect("Passphrase to protect this identity: ")
        # The program now waits for typing: what it said before must already be readable.
        self.assertEqual(t.stdout_so_far(), "\nRight, a passphrase then.\n")
        t.type("")
        t.expect_out("[y/N] ")
        t.type("y")
        t.type("")  # the closing pause
        self.assertEqual(t.proc.wait(timeout=120), 0)


    def test_interrupt_at_the_prompt_restores_echo(self):
        self.write("f.txt", "x")
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(sig.name):
                t = PipedTerminal(self, "seal", "-in", "f.txt", *KDF)
                self.addCleanup(t.close)
                t.expect("Passphrase: ")
                self.assertFalse(termios.tcgetattr(t.slave)[3] & termios.ECHO)
                t.proc.send_signal(sig)
                self.assertEqual(t.proc.wait(timeout=60), status)
                self.assertTrue(termios.tcgetattr(t.slave)[3] & termios.ECHO)
                self.assertEqual(sorted(os.listdir(self.dir)), ["f.txt", "home", "tmpdir"])

    def test_interrupted_download_leaves_no_directory_and_no_child(self):
        bindir, tmp = self.path("bin"), self.path("tmp")
        os.makedirs(bindir)
        os.makedirs(tmp)
        # A downloader that writes part of a video, notes its process id, then hangs.
        stub = os.path.join(bindir, "yt-dlp")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\n"
                    "while [ $# -gt 0 ]; do case \"$1\" in --paths) dir=$2; shift;; esac; shift; done\n"
                    "printf partial > \"$dir/download.mp4.part\"\n"
                    f"echo $$ > '{self.path('stub.pid')}'\n"
                    "exec sleep 300\n")
        os.chmod(stub, 0o755)
        env = dict(self.env, PATH=bindir + ":" + self.env["PATH"], TMPDIR=tmp)
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(sig.name):
                proc = subprocess.Popen(
                    [fg.BIN, "decode", "-url", "https://93.184.216.34/watch?v=x",
                     "-passphrase-env", "FG_PW"], env=dict(env, FG_PW="correct horse"),
                    cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    start_new_session=True)
                deadline = time.time() + 60
                while not os.path.exists(self.path("stub.pid")) and time.time() < deadline:
                    time.sleep(0.05)
                with open(self.path("stub.pid")) as f:
                    child = int(f.read())
                self.assertEqual(len(os.listdir(tmp)), 1)  # the download directory
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=60), status)
                proc.stderr.close()
                self.assertEqual(os.listdir(tmp), [])
                with self.assertRaises(ProcessLookupError):
                    os.kill(child, 0)
                os.remove(self.path("stub.pid"))


if __name__ == "__main__":
    unittest.main()
