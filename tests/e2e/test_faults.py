"""Injected failures: open, read, write, fsync, rename, close, poll, waitpid and malloc made to
fail (or reads and writes cut short, or the disk made full) at random points of every command
that reads or writes files, through libfiu's POSIX preload. Each run ends with exit 0 and a
correct output, or exit 1 and "ferroglyph <command>: <reason>" on standard error; never a
signal, another exit status or a hang; never an output cut short at its name, never a success
after a failed write, never a temporary file left behind.

Each run's failure points and rates come from a generator seeded with the command and the run's
number; a failing run's message names them, and FG_FAULT_REPLAY=<command>:<run> runs that run
alone. On one thread the same calls fail again (FIU_PRNG_SEED); where two threads share the
failure points (encode, decode, the AEAD workers of seal and open) their order may differ."""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass
from typing import Callable, Optional

import fg
import rundirs

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
HERE = os.path.dirname(os.path.abspath(__file__))
POSIX_PRELOAD = "/usr/lib/fiu/fiu_posix_preload.so"
CC = shutil.which("cc")
REPLAY = os.environ.get("FG_FAULT_REPLAY", "")


SANITIZED = fg.sanitized()

ENOSPC = 28

# The failure points of each kind of fault; "short" points make a call do part of its work.
KINDS = {
    "open": ["posix/io/oc/open"],
    "read": ["posix/io/rw/read"],
    "short-read": ["posix/io/rw/read/reduce"],
    "write": ["posix/io/rw/write"],
    "short-write": ["posix/io/rw/write/reduce"],
    "fsync": ["posix/io/sync/fsync"],
    "rename": ["posix/io/dir/rename"],
    "close": ["posix/io/oc/close"],
    "malloc": ["libc/mm/malloc", "libc/mm/calloc", "libc/mm/realloc"],
    # The calls that keep FFmpeg company: waiting on its pipes, reaping it, stopping it.
    "child": ["posix/io/net/poll", "posix/proc/waitpid", "posix/proc/waitid", "posix/proc/kill"],
    "full-write": ["posix/io/rw/write"],  # ENOSPC
    "full-fsync": ["posix/io/sync/fsync"],  # ENOSPC
}
FILE_KINDS = ("open", "read", "short-read", "write", "short-write", "fsync", "rename", "close",
              "malloc", "full-write", "full-fsync", "any")
KINDS["any"] = sorted({p for k in FILE_KINDS[:9] for p in KINDS[k]})
# libfiu fails close() without closing, where Linux releases the descriptor whatever close
# reports: on FFmpeg's pipes that would keep FFmpeg waiting for an end that no real system
# withholds, so the video commands are spared it.
VIDEO_KINDS = tuple(k for k in FILE_KINDS if k not in ("close", "any")) + ("child", "any-video")
KINDS["any-video"] = [p for p in KINDS["any"] if p != "posix/io/oc/close"] + KINDS["child"]
# What a failure's message may name instead of a file.
STEPS = ("memory", "system resources", "ffmpeg", "ffprobe", "video")
# Armed on every call, these leave a command that writes a file no way to succeed.
FATAL_TO_WRITERS = ("write", "fsync", "full-write", "full-fsync")


def draw(rng, kinds):
    """A run's faults: (kind, libfiu commands one a line, armed on every call)."""
    kind = rng.choice(kinds)
    # Every allocation failing stops a command before it has begun: a few random ones say more.
    always = kind != "malloc" and not kind.startswith("short") and rng.random() < 0.15
    # Evenly on a log scale, so that some runs fail late, some early, some more than once: from
    # one call in 3000 to one in five where calls are many (allocations), from one in fifty to
    # seven in ten where they are few (a command opens, syncs and renames a handful of times).
    many = kind in ("malloc", "any", "any-video")
    prob = 10 ** (rng.uniform(-3.5, -0.7) if many else rng.uniform(-1.7, -0.15))
    info = f",failinfo={ENOSPC}" if kind.startswith("full-") else ""
    lines = [f"enable name={p}{info}" if always else
             f"enable_random name={p},probability={prob:.5f}{info}" for p in KINDS[kind]]
    return kind, "\n".join(lines), always


@dataclass
class Variant:
    """One way of running a command: the arguments after its name, the fixtures the run needs,
    the final paths it may write (relative to its directory), check(wd, path) saying why the
    output at path is not whole (None when it is), and optionally what a success must show
    (success(wd, result) saying why not, or None) and a fixture given on standard input."""
    args: list
    inputs: list
    outputs: list
    check: Optional[Callable] = None
    success: Optional[Callable] = None
    stdin: Optional[str] = None
    # Whether a success must leave the outputs; identity writes a missing public file as a
    # courtesy, and says so when it cannot.
    required: bool = True


class FaultyProgram:
    """The program copied into a directory that also holds the preloads, loaded by $ORIGIN.

    ld.so expands $ORIGIN in LD_PRELOAD to the directory of the program being started, so the
    failures reach ferroglyph only: FFmpeg and ffprobe, started by it with the same environment,
    find no preload in /usr/bin, say so on their standard error and run whole. What the tests
    are about is the program's side of the pipes, which fails here (reads, writes, polls,
    waits); FFmpeg's own behaviour when its allocations fail is FFmpeg's, not the program's."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fg-faults-bin-")
        self.bin = os.path.join(self.dir, "ferroglyph")
        shutil.copy2(fg.BIN, self.bin)
        os.symlink(POSIX_PRELOAD, os.path.join(self.dir, "fiu_posix_preload.so"))
        subprocess.run([CC, "-O1", "-shared", "-fPIC", "-o",
                        os.path.join(self.dir, "fault_start.so"),
                        os.path.join(HERE, "fault_start.c"), "-lfiu", "-ldl"], check=True)

    def env(self, spec, seed):
        return {"LD_PRELOAD": "$ORIGIN/fault_start.so $ORIGIN/fiu_posix_preload.so",
                "FG_FAULTS": spec, "FIU_PRNG_SEED": str(seed)}

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run(argv, env, cwd, stdin=b"", timeout=60):
    """Runs argv in a session of its own; on a timeout the session is killed (FFmpeg with it)
    and None returned."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True)
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None
    return fg.Result(subprocess.CompletedProcess(argv, proc.returncode, out, err))


def shown(r):
    """A result for a message: the ends of long outputs cut."""
    def cut(text):
        return text if len(text) <= 1200 else text[:500] + "\n[...]\n" + text[-500:]
    return f"exit {r.code}\n--- stdout\n{cut(r.out)}\n--- stderr\n{cut(r.err)}"


def leftovers(top):
    """Temporary files (".fg-...") anywhere under top, and whatever is in its tmp directory."""
    found = []
    for d, dirs, files in os.walk(top):
        found += [os.path.relpath(os.path.join(d, n), top) for n in files + dirs
                  if n.startswith(".fg-")]
    tmp = os.path.join(top, "tmp")
    if os.path.isdir(tmp):
        found += [os.path.join("tmp", n) for n in os.listdir(tmp)]
    return sorted(found)


class Campaign(rundirs.RunDirs):
    """Runs commands many times under drawn faults and checks every outcome."""

    PASS = "fault passphrase"

    program = None

    @classmethod
    def setUpClass(cls):
        cls.program = FaultyProgram()

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def campaign(self, command, runs, variants, kinds=FILE_KINDS, timeout=30):
        """Makes `runs` runs, each of a variant with faults drawn from the run's seed, and fails
        with every run that went wrong (the first few in full)."""
        only = None
        if REPLAY:
            cmd, _, n = REPLAY.partition(":")
            if cmd != command:
                self.skipTest(f"FG_FAULT_REPLAY={REPLAY}")
            only = int(n)
        failures = []
        outcomes = {}  # kind: [ended 0, ended 1]
        for n in range(runs):
            if only is not None and n != only:
                continue
            rng = random.Random(f"{command}:{n}")
            v = variants[rng.randrange(len(variants))]
            kind, spec, always = draw(rng, kinds)
            wd = self.workdir(v.inputs)
            env = dict(self.env, TMPDIR=os.path.join(wd, "tmp"),
                       FERROGLYPH_HOME=os.path.join(wd, "store"))
            env.update(self.program.env(spec, n))
            before = {o: self.snapshot(wd, o) for o in v.outputs}
            stdin = self.read(os.path.join("fixtures", v.stdin)) if v.stdin else b""
            r = run([self.program.bin, command, *v.args], env, wd, stdin=stdin, timeout=timeout)
            where = (f"\nreplay: FG_FAULT_REPLAY={command}:{n}\nferroglyph {command} "
                     f"{' '.join(v.args)}\nkind {kind}, faults:\n{spec}\n")
            if r is not None and r.code in (0, 1):
                outcomes.setdefault(kind, [0, 0])[r.code] += 1
            must_fail = always and kind in FATAL_TO_WRITERS and v.required and bool(v.outputs)
            try:
                self.check_run(command, wd, r, v, before, where, must_fail)
            except AssertionError as e:
                failures.append(str(e))
            shutil.rmtree(wd)
        # What the runs came to, for whoever reads the log: how many of each kind failed.
        print(f"\n{command}: " + ", ".join(f"{k} {ok}+{bad}" for k, (ok, bad) in
                                            sorted(outcomes.items())) +
              " (kind: ended 0 + ended 1)", file=sys.stderr)
        if failures:
            more = [re.search(r"FG_FAULT_REPLAY=\S+", f)[0] for f in failures[4:]]
            self.fail(f"{len(failures)} of {runs} runs went wrong:\n\n" +
                      "\n\n".join(failures[:4]) +
                      ("\n\nand " + ", ".join(more) if more else ""))

    def snapshot(self, wd, rel):
        p = os.path.join(wd, rel)
        if not os.path.exists(p):
            return None
        with open(p, "rb") as f:
            return f.read()

    def check_run(self, command, wd, r, v, before, where, must_fail):
        self.assertIsNotNone(r, "the command did not end within its time" + where)
        self.assertIn(r.code, (0, 1), f"exit status {r.code}" + where + shown(r))
        if r.code == 1:
            m = re.search(rf"(?m)^ferroglyph {command}: (.+)$", r.err)
            self.assertIsNotNone(m, where + shown(r))
            # The reason names a file of the run (or its directory), or the step that failed.
            names = {os.path.basename(p) for p in v.inputs + v.outputs} | {"out", "store", "tmp",
                                                                             "stdin"}
            self.assertTrue(any(n in m[1] for n in names | set(STEPS)),
                            "the message names neither a file nor a step" + where + shown(r))
        else:
            self.assertFalse(must_fail, "success although every write failed" + where + shown(r))
            if v.success is not None:
                self.assertIsNone(v.success(wd, r), where + shown(r))
        for rel in v.outputs:
            p = os.path.join(wd, rel)
            if not os.path.lexists(p):
                self.assertFalse(r.code == 0 and v.required,
                                 f"{rel} is missing after a success" + where + shown(r))
                continue
            if r.code == 1 and before[rel] is not None and self.snapshot(wd, rel) == before[rel]:
                continue  # what was there before is untouched
            self.assertIsNone(v.check(wd, rel), f"{rel} is not whole" + where + shown(r))
        self.assertEqual(leftovers(wd), [], "temporary files left behind" + where + shown(r))


@unittest.skipIf(CC is None or not os.path.exists(POSIX_PRELOAD),
                 "libfiu (libfiu-dev) or a C compiler is not installed")
@unittest.skipIf(SANITIZED, "a sanitizer build's runtime cannot follow libfiu's preload")
class FilesUnderFaults(Campaign):
    """seal, open, keygen, identity and estimate."""

    def setUp(self):
        super().setUp()
        self.fixture("a.bin", random.Random(1).randbytes(150_000))
        self.clean("keygen", "-no-passphrase", "-out", "bob.fglykey")
        self.clean("keygen", "-out", "locked.fglykey", "-passphrase-file", "pass.txt", *KDF)
        self.clean("seal", "a.bin", "-out", "pass.fgly", "-passphrase-file", "pass.txt", *KDF,
                   "-chunk-size", "8192")
        self.clean("seal", "a.bin", "-out", "signed.fgly", "-to", "bob.fglypub", "-sign",
                   "locked.fglykey", "-identity-passphrase-file", "pass.txt", "-chunk-size", "8192")
        # A container already at the name, for the runs that replace it.
        os.makedirs(os.path.join(self.fixtures, "out"))
        for name in ("pass.fgly", "a.bin"):
            shutil.copy(os.path.join(self.fixtures, name),
                        os.path.join(self.fixtures, "out", "a" + os.path.splitext(name)[1]))

    def test_seal(self):
        by_pass = self.opens_to("a.bin", "-passphrase-file", "pass.txt")
        by_id = self.opens_to("a.bin", "-identity", "bob.fglykey", "-from", "locked.fglypub")
        common = ["pass.txt", "a.bin", "bob.fglykey", "bob.fglypub", "locked.fglykey",
                  "locked.fglypub"]
        self.campaign("seal", 100, [
            Variant(["a.bin", "-out", "out/a.fgly", "-passphrase-file", "pass.txt", *KDF,
                     "-chunk-size", "8192"], common, ["out/a.fgly"], by_pass),
            Variant(["a.bin", "-out", "out/a.fgly", "-to", "bob.fglypub", "-sign", "locked.fglykey",
                     "-identity-passphrase-file", "pass.txt", "-chunk-size", "8192"],
                    common, ["out/a.fgly"], by_id),
            # Over an existing container: renamed over it.
            Variant(["a.bin", "-out", "out/a.fgly", "-force", "-passphrase-file", "pass.txt", *KDF],
                    common + ["out/a.fgly"], ["out/a.fgly"], by_pass),
            # From a pipe: spooled to a temporary file first.
            Variant(["-in", "/dev/stdin", "-out", "out/a.fgly", "-passphrase-file", "pass.txt",
                     *KDF], common, ["out/a.fgly"], by_pass, stdin="a.bin"),
        ])

    def test_open(self):
        same = self.equals("a.bin")
        self.campaign("open", 100, [
            Variant(["pass.fgly", "-out", "out/a.bin", "-passphrase-file", "pass.txt"],
                    ["pass.fgly", "pass.txt"], ["out/a.bin"], same),
            # Signed: the block waits in a file beside the output until its signature checks.
            Variant(["signed.fgly", "-out", "out/a.bin", "-identity", "bob.fglykey", "-from",
                     "locked.fglypub"], ["signed.fgly", "bob.fglykey", "locked.fglypub"],
                    ["out/a.bin"], same),
            Variant(["pass.fgly", "-out", "out/a.bin", "-force", "-passphrase-file", "pass.txt"],
                    ["pass.fgly", "pass.txt", "out/a.bin"], ["out/a.bin"], same),
        ])

    def test_keygen(self):
        def identity_of(key, *unlock):
            def check(wd, rel):
                r = self.run_fg("identity", "-identity", os.path.join(wd, key), *unlock, cwd=wd)
                if r.code != 0:
                    return f"the private identity does not read: {r}"
                if rel.endswith(".fglypub"):
                    with open(os.path.join(wd, rel)) as f:
                        if f.read().strip() not in r.out:
                            return "the public half is not the private one's"
                return None
            return check
        plain = identity_of("out/k.fglykey")
        locked = identity_of("store/identity.fglykey", "-identity-passphrase-file", "pass.txt")
        self.campaign("keygen", 80, [
            Variant(["-no-passphrase", "-out", "out/k.fglykey"], [],
                    ["out/k.fglykey", "out/k.fglypub"], plain),
            # Into the store, which does not exist yet.
            Variant(["-passphrase-file", "pass.txt", *KDF], ["pass.txt"],
                    ["store/identity.fglykey", "store/identity.fglypub"], locked),
        ])

    def test_identity(self):
        os.makedirs(os.path.join(self.fixtures, "store"))
        shutil.copy(os.path.join(self.fixtures, "locked.fglykey"),
                    os.path.join(self.fixtures, "store", "identity.fglykey"))
        pub = self.read(os.path.join("fixtures", "locked.fglypub"))

        def whole(wd, rel):
            return None if self.snapshot(wd, rel) == pub else "other text"

        def told(wd, r):
            # The missing public half is written, or its failure told; the identity is shown.
            written = os.path.exists(os.path.join(wd, "store", "identity.fglypub"))
            if written != ("Public identity was missing; written to" in r.out):
                return "what the output says of the public file is not what happened"
            if not written and "(could not write " not in r.err:
                return "the public file was not written, and that was not told"
            return None if pub.decode().strip() in r.out else "the public identity is not shown"
        self.campaign("identity", 60, [
            Variant(["-identity-passphrase-file", "pass.txt"],
                    ["pass.txt", "store/identity.fglykey"], ["store/identity.fglypub"], whole,
                    told, required=False),
        ])

    def test_estimate(self):
        expected = self.clean("estimate", "a.bin").out
        self.campaign("estimate", 40, [
            Variant(["a.bin"], ["a.bin"], [],
                    success=lambda wd, r: None if r.out == expected else "another estimate"),
        ])


@unittest.skipIf(CC is None or not os.path.exists(POSIX_PRELOAD),
                 "libfiu (libfiu-dev) or a C compiler is not installed")
@unittest.skipIf(SANITIZED, "a sanitizer build's runtime cannot follow libfiu's preload")
@unittest.skipIf(shutil.which("ffmpeg") is None, "FFmpeg is not installed")
class VideoUnderFaults(Campaign):
    """encode and decode, with tiny inputs at the fastest preset."""

    def setUp(self):
        super().setUp()
        self.fixture("a.bin", random.Random(2).randbytes(300))
        self.clean("encode", "a.bin", "-out", "a.mp4", "-profile", "archive", "-preset",
                   "ultrafast", "-passphrase-file", "pass.txt", *KDF)

    def test_encode(self):
        def decodes(wd, rel):
            back = os.path.join(wd, "check.bin")
            r = self.run_fg("decode", rel, "-profile", "archive", "-out", back, "-force",
                            "-passphrase-file", "pass.txt", cwd=wd)
            if r.code != 0:
                return f"it does not decode: {r}"
            with open(back, "rb") as f:
                got = f.read()
            os.remove(back)
            return None if got == self.read(os.path.join("fixtures", "a.bin")) else "other bytes"
        self.campaign("encode", 12, [
            Variant(["a.bin", "-out", "out/a.mp4", "-profile", "archive", "-preset", "ultrafast",
                     "-passphrase-file", "pass.txt", *KDF], ["a.bin", "pass.txt"], ["out/a.mp4"],
                    decodes),
        ], kinds=VIDEO_KINDS, timeout=120)

    def test_decode(self):
        same = self.equals("a.bin")
        self.campaign("decode", 12, [
            Variant(["a.mp4", "-profile", "archive", "-out", "out/a.bin", "-passphrase-file",
                     "pass.txt"], ["a.mp4", "pass.txt"], ["out/a.bin"], same),
            # The profile found from the first pictures: FFmpeg is started, stopped, started.
            Variant(["a.mp4", "-out", "out/a.bin", "-passphrase-file", "pass.txt"],
                    ["a.mp4", "pass.txt"], ["out/a.bin"], same),
        ], kinds=VIDEO_KINDS, timeout=120)


if __name__ == "__main__":
    unittest.main()
