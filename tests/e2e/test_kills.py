"""Killed at a random moment (SIGKILL, which nothing can catch): seal, open, keygen and encode.
Whenever the kill lands, the output's name holds nothing or the whole, valid output; what is
left is only temporary files named for what they are (".fg-..." beside the output, a
"ferroglyph-..." directory in the temporary directory); and the same command run again is not
disturbed by them.

Each run's moment comes from a generator seeded with the command and the run's number, drawn
across the time a clean run of the command takes here; FG_KILL_REPLAY=<command>:<run> runs
that run alone (a moment lands differently from one machine, and one load, to another)."""
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

import fg
import rundirs

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
REPLAY = os.environ.get("FG_KILL_REPLAY", "")


class Kills(rundirs.RunDirs):
    PASS = "kill passphrase"

    def start(self, args, wd):
        env = dict(self.env, TMPDIR=os.path.join(wd, "tmp"))
        return subprocess.Popen([fg.BIN, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                cwd=wd, start_new_session=True)

    def gone(self, group):
        """Waits for the rest of a killed program's session (FFmpeg finishing what it was given)
        to end, killing it if it outstays a generous limit."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.killpg(group, signal.SIGKILL)

    def left(self, wd):
        """What is in the run's directory besides its inputs and outputs, and in its tmp/."""
        out = sorted(os.path.join("out", n) for n in os.listdir(os.path.join(wd, "out")))
        tmp = sorted(os.path.join("tmp", n) for n in os.listdir(os.path.join(wd, "tmp")))
        return out, tmp

    def campaign(self, command, runs, args, inputs, outputs, check):
        """Runs `args` and kills it at a random moment, `runs` times; check(wd, rel) says why the
        output at rel (one of `outputs`) is not whole and valid (None when it is)."""
        only = None
        if REPLAY:
            cmd, _, n = REPLAY.partition(":")
            if cmd != command:
                self.skipTest(f"FG_KILL_REPLAY={REPLAY}")
            only = int(n)
        # How long a clean run takes here, to draw the moments across (not checked).
        wd = self.workdir(inputs)
        began = time.monotonic()
        r = self.run_fg(command, *args, cwd=wd, env={"TMPDIR": os.path.join(wd, "tmp")})
        span = time.monotonic() - began
        self.assertEqual(r.code, 0, r)
        shutil.rmtree(wd)
        landed = {"before the output": 0, "after it": 0, "leaving temporary files": 0}
        for n in range(runs):
            if only is not None and n != only:
                continue
            rng = random.Random(f"{command}:{n}")
            delay = rng.uniform(0, span * 1.1)
            wd = self.workdir(inputs)
            where = (f"\nreplay: FG_KILL_REPLAY={command}:{n}\nferroglyph {command} "
                     f"{' '.join(args)}, killed after {delay * 1000:.0f} ms")
            proc = self.start([command, *args], wd)
            time.sleep(delay)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.gone(proc.pid)
            there = [o for o in outputs if os.path.lexists(os.path.join(wd, o))]
            landed["after it" if there else "before the output"] += 1
            for o in there:
                self.assertIsNone(check(wd, o), f"{o} is not whole" + where)
            out, tmp = self.left(wd)
            if [p for p in out if p not in outputs] or tmp:
                landed["leaving temporary files"] += 1
            strays = [p for p in out
                      if p not in outputs and not os.path.basename(p).startswith(".fg-")]
            strays += [p for p in tmp if not os.path.basename(p).startswith("ferroglyph-")]
            self.assertEqual(strays, [], "left behind, and not named as temporary" + where)

            # The same command again, replacing whatever the killed one finished.
            again = self.run_fg(command, *args, "-force", cwd=wd,
                                env={"TMPDIR": os.path.join(wd, "tmp")})
            self.assertEqual(again.code, 0, f"the run after the kill failed{where}\n{again}")
            for o in outputs:
                self.assertIsNone(check(wd, o), f"{o} is not whole after the rerun" + where)
            self.assertEqual(self.left(wd), (sorted(set(out) | set(outputs)), tmp),
                             "the rerun left files of its own" + where)
            shutil.rmtree(wd)
        print(f"\n{command}: {runs} kills, " +
              ", ".join(f"{v} {k}" for k, v in landed.items()), file=sys.stderr)

    def test_seal(self):
        # Large enough for a kill to land while the container is being written.
        self.write(os.path.join("fixtures", "big.bin"), random.Random(3).randbytes(4 << 20))
        self.campaign("seal", 20, ["big.bin", "-out", "out/big.fgly", "-passphrase-file",
                                   "pass.txt", *KDF],
                      ["big.bin", "pass.txt"], ["out/big.fgly"],
                      self.opens_to("big.bin", "-passphrase-file", "pass.txt"))

    def test_open(self):
        self.write(os.path.join("fixtures", "big.bin"), random.Random(4).randbytes(4 << 20))
        self.clean("keygen", "-no-passphrase", "-out", "bob.fglykey")
        # Signed: the block waits in a temporary file of its own until the signature checks.
        self.clean("seal", "big.bin", "-to", "bob.fglypub", "-sign", "bob.fglykey")
        expected = self.fixture_bytes("big.bin")

        def same(wd, rel):
            with open(os.path.join(wd, rel), "rb") as f:
                return None if f.read() == expected else "other bytes"
        self.campaign("open", 20, ["big.bin.fgly", "-out", "out/big.bin", "-identity",
                                   "bob.fglykey", "-from", "bob.fglypub"],
                      ["big.bin.fgly", "bob.fglykey", "bob.fglypub"], ["out/big.bin"], same)

    def test_keygen(self):
        def reads(wd, rel):
            # The private identity reads; the public file beside it is its public half.
            r = self.run_fg("identity", "-identity", "out/k.fglykey", "-identity-passphrase-file",
                            "pass.txt", cwd=wd)
            if r.code != 0:
                return f"the identity does not read: {r}"
            if rel.endswith(".fglypub"):
                with open(os.path.join(wd, rel)) as f:
                    if f.read().strip() not in r.out:
                        return "the public half is not the private one's"
            return None
        self.campaign("keygen", 20, ["-out", "out/k.fglykey", "-passphrase-file", "pass.txt", *KDF],
                      ["pass.txt"], ["out/k.fglykey", "out/k.fglypub"], reads)

    @unittest.skipIf(shutil.which("ffmpeg") is None, "FFmpeg is not installed")
    def test_encode(self):
        self.write(os.path.join("fixtures", "a.bin"), random.Random(5).randbytes(300))

        def decodes(wd, rel):
            back = os.path.join(wd, "check.bin")
            r = self.run_fg("decode", rel, "-profile", "archive", "-out", back, "-force",
                            "-passphrase-file", "pass.txt", cwd=wd)
            if r.code != 0:
                return f"it does not decode: {r}"
            with open(back, "rb") as f:
                got = f.read()
            os.remove(back)
            return None if got == self.fixture_bytes("a.bin") else "other bytes"
        self.campaign("encode", 8, ["a.bin", "-out", "out/a.mp4", "-profile", "archive", "-preset",
                                    "ultrafast", "-passphrase-file", "pass.txt", *KDF],
                      ["a.bin", "pass.txt"], ["out/a.mp4"], decodes)


if __name__ == "__main__":
    unittest.main()
