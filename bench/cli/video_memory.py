#!/usr/bin/env python3
"""Peak memory of encode and decode for inputs of several sizes (archive profile).

For each size it seals a random file into a video and decodes it back, and reports two
figures per command:
  ours    the ferroglyph process's own peak resident set (VmHWM in /proc/<pid>/status, read
          every few milliseconds until the process ends), FFmpeg not included;
  time -v "Maximum resident set size" of /usr/bin/time -v, which is the largest peak of any
          single process in the tree it waited for: FFmpeg's when FFmpeg is the bigger one.
Usage: bench/cli/video_memory.py [ferroglyph binary] [size in KiB ...]
"""
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                      os.path.join(ROOT, "build", "release", "ferroglyph"))
SIZES = [int(s) for s in sys.argv[2:]] or [64, 256]
KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]


def children(pid):
    """The processes whose parent is pid."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The fields after the command name, which is in parentheses: state, then the parent.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            kids.append(int(entry))
    return kids


def hwm_kib(pid):
    """VmHWM of pid, or None once it has ended (a zombie keeps no memory figures)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
    except OSError:
        return None
    return int(m.group(1)) if m else None


def measure(args, cwd, env):
    """Runs ferroglyph under /usr/bin/time -v; gives (our peak KiB, time -v's KiB, seconds)."""
    start = time.time()
    proc = subprocess.Popen(["/usr/bin/time", "-v", BIN, *args], cwd=cwd, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ours = 0
    fg = None
    while proc.poll() is None:
        if fg is None:
            kids = children(proc.pid)
            fg = kids[0] if kids else None
        if fg is not None:
            v = hwm_kib(fg)
            if v is not None:
                ours = max(ours, v)
        time.sleep(0.002)
    err = proc.stderr.read().decode()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed:\n{err}")
    tree = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return ours, tree, time.time() - start


def main():
    print(f"{'input':>8}  {'encode ours':>12}  {'encode time -v':>14}  {'decode ours':>12}  "
          f"{'decode time -v':>14}")
    with tempfile.TemporaryDirectory(prefix="fg-bench-mem-") as d:
        env = dict(os.environ, TMPDIR=d, HOME=d, FERROGLYPH_HOME=os.path.join(d, ".ferroglyph"))
        with open(os.path.join(d, "pass.txt"), "w") as f:
            f.write("bench passphrase")
        for kib in SIZES:
            name = f"in{kib}.bin"
            with open(os.path.join(d, name), "wb") as f:
                f.write(os.urandom(kib * 1024))
            enc = measure(["encode", "-in", name, "-passphrase-file", "pass.txt", *KDF,
                           "-preset", "ultrafast"], d, env)
            dec = measure(["decode", "-in", name + ".mp4", "-out", f"back{kib}.bin",
                           "-passphrase-file", "pass.txt"], d, env)
            with open(os.path.join(d, name), "rb") as a, open(os.path.join(d, f"back{kib}.bin"), "rb") as b:
                if a.read() != b.read():
                    raise SystemExit(f"{name}: decoded bytes differ")
            print(f"{kib:>5} KiB  {enc[0] / 1024:>8.1f} MiB  {enc[1] / 1024:>10.1f} MiB  "
                  f"{dec[0] / 1024:>8.1f} MiB  {dec[1] / 1024:>10.1f} MiB"
                  f"   ({enc[2]:.0f}s + {dec[2]:.0f}s)", flush=True)
            for p in (name, name + ".mp4", f"back{kib}.bin"):
                os.remove(os.path.join(d, p))


if __name__ == "__main__":
    main()
