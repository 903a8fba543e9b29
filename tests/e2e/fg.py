"""Helpers for running the built ferroglyph as a user would."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("FERROGLYPH_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "ferroglyph")


def sanitized(binary=BIN):
    """Whether the program is a sanitizer build: its runtime takes over the allocator (and must
    come first among preloaded libraries) and takes descriptors of its own."""
    try:
        deps = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return False
    return "libasan" in deps or "libubsan" in deps


# The advice line that follows a failure's message, as the program prints it.
ADVICE = {
    "existing": "The file in the way may be the original: -out NAME writes the recovered one "
                "elsewhere, -force replaces it.\n",
    "passphrase": "Either the passphrase is wrong or the container was damaged; the format cannot "
                  "tell which. Try the passphrase again (letter case, keyboard layout); if it is "
                  "right, get an intact copy.\n",
    "damaged": "The first chunks opened, so the key is right: the container was damaged after it "
               "was sealed. Get an intact copy.\n",
    "identity": "The container names this identity, so the key is right: it was damaged after it "
                "was sealed. Get an intact copy.\n",
    "cut": "The container is cut short: what came before the cut authenticated, but its end is "
           "missing. Get the whole file again.\n",
}


# Wine's own complaint when its server connection breaks as a process ends ("wine client
# error:104: ..."): Wine's words, never the program's, and absent from a run on Windows.
WINE_CLIENT_ERROR = re.compile(r"^wine client error:[0-9a-f]+: .*(?:\n|$)", re.M)


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = WINE_CLIENT_ERROR.sub("", proc.stderr.decode("utf-8", "replace"))

    def __repr__(self):
        return f"exit {self.code}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


class Case(unittest.TestCase):
    """A test case with its own temporary home, store and working directory."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fg-e2e-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        # The program's own temporary files (and FFmpeg's) stay inside the case's directory.
        self.tmp = os.path.join(self.dir, "tmpdir")
        os.makedirs(self.tmp)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "FERROGLYPH_HOME": os.path.join(self.home, ".ferroglyph"),
            "LANG": "C.UTF-8",
        }

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_fg(self, *args, stdin=b"", env=None, cwd=None, timeout=600):
        e = dict(self.env)
        if env:
            e.update(env)
        if isinstance(stdin, str):
            stdin = stdin.encode()
        proc = subprocess.run([BIN, *args], input=stdin, capture_output=True, env=e,
                              cwd=cwd or self.dir, timeout=timeout)
        return Result(proc)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data, mode=None):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


def human(n):
    """A byte count as the program prints it ("512 B", "1.5 MiB")."""
    if n < 1024:
        return f"{n} B"
    d, u = 1024, 0
    q = n // 1024
    while q >= 1024 and u < 4:
        q //= 1024
        d *= 1024
        u += 1
    return f"{n / d:.1f} {'KMGTP'[u]}iB"
