"""A case that makes many runs of the program, each in a directory of its own: fixtures made
once by clean runs, a fresh copy of the inputs for every run, and checks of each output."""
import os
import shutil

import fg


class RunDirs(fg.Case):
    PASS = "run passphrase"  # written to fixtures/pass.txt

    def setUp(self):
        super().setUp()
        # The fixtures run the program: a setUp that fails skips tearDown, not cleanups.
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.fixtures = self.path("fixtures")
        os.makedirs(self.fixtures)
        self.fixture("pass.txt", self.PASS)
        self.runs = 0

    # --- clean runs, for fixtures and for checking outputs ---

    def clean(self, *args, cwd=None, stdin=b""):
        r = self.run_fg(*args, cwd=cwd or self.fixtures, stdin=stdin)
        self.assertEqual(r.code, 0, r)
        return r

    def fixture(self, name, data):
        return self.write(os.path.join("fixtures", name), data)

    def fixture_bytes(self, name):
        return self.read(os.path.join("fixtures", name))

    # --- one run ---

    def workdir(self, inputs):
        """A fresh directory holding the named fixtures, an empty out/ and tmp/."""
        self.runs += 1
        wd = self.path("runs", str(self.runs))
        for sub in ("out", "tmp"):
            os.makedirs(os.path.join(wd, sub))
        for name in inputs:
            src = os.path.join(self.fixtures, name)
            dst = os.path.join(wd, name)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.isdir(src):
                shutil.copytree(src, dst, symlinks=True)
            else:
                shutil.copy2(src, dst)
        return wd

    # --- the checks of an output: each returns None, or what is wrong ---

    def opens_to(self, original, *key):
        """A check that a container opens (cleanly) to the bytes of fixture `original`."""
        def check(wd, rel):
            back = os.path.join(wd, "check.bin")
            r = self.run_fg("open", rel, "-out", back, "-force", *key, cwd=wd)
            if r.code != 0:
                return f"it does not open: {r}"
            with open(back, "rb") as f:
                got = f.read()
            os.remove(back)
            return None if got == self.fixture_bytes(original) else "other bytes"
        return check

    def equals(self, original):
        """A check that a file holds the bytes of fixture `original`."""
        def check(wd, rel):
            with open(os.path.join(wd, rel), "rb") as f:
                got = f.read()
            return None if got == self.fixture_bytes(original) else \
                f"{len(got)} bytes, not those of {original}"
        return check
