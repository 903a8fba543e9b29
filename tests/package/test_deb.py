"""The Debian package as `make deb` builds it: what it holds, what lintian says of it, and the
program inside it, extracted into the test's own directory (never installed on this machine)."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PACKAGE_DIR = os.environ.get("FG_PACKAGE_DIR") or os.path.join(ROOT, "build", "package")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        version = subprocess.run([os.path.join(ROOT, "build", "release", "ferroglyph"),
                                  "version"], capture_output=True, text=True).stdout.strip()
        cls.deb = os.path.join(PACKAGE_DIR, f"ferroglyph_{version}-1_amd64.deb")
        if not os.path.isfile(cls.deb):
            raise AssertionError(f"{cls.deb} not found (make deb builds it)")

    def field(self, name):
        r = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_name_and_control_fields(self):
        self.assertEqual(self.field("Package"), "ferroglyph")
        self.assertEqual(self.field("Version") + "_amd64.deb",
                         os.path.basename(self.deb).removeprefix("ferroglyph_"))
        self.assertEqual(self.field("Architecture"), "amd64")
        depends = self.field("Depends")
        for library in ("libc6", "libsodium23", "libisal2", "libstdc++6", "zlib1g"):
            self.assertIn(library + " (>=", depends)
        self.assertEqual(self.field("Recommends"), "ffmpeg, yt-dlp")
        self.assertGreater(len(self.field("Description").splitlines()), 5)

    def test_file_list(self):
        r = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        entries = {}
        for line in r.stdout.splitlines():
            fields = line.split()
            entries[fields[5].removeprefix(".")] = (fields[0], fields[1])
        files = {path for path, (mode, _) in entries.items() if not mode.startswith("d")}
        want = {
            "/usr/bin/ferroglyph",
            "/usr/share/man/man1/ferroglyph.1.gz",
            "/usr/share/bash-completion/completions/ferroglyph",
            "/usr/share/zsh/vendor-completions/_ferroglyph",
            "/usr/share/applications/ferroglyph.desktop",
            "/usr/share/applications/ferroglyph-decrypt.desktop",
            "/usr/share/mime/packages/ferroglyph.xml",
            "/usr/share/icons/hicolor/scalable/apps/ferroglyph.svg",
            "/usr/share/icons/hicolor/scalable/mimetypes/application-x-ferroglyph.svg",
            "/usr/share/doc/ferroglyph/README.md.gz",
            "/usr/share/doc/ferroglyph/copyright",
            "/usr/share/doc/ferroglyph/changelog.Debian.gz",
        }
        for size in (16, 24, 32, 48, 64, 128, 256):
            want.add(f"/usr/share/icons/hicolor/{size}x{size}/apps/ferroglyph.png")
            want.add(f"/usr/share/icons/hicolor/{size}x{size}/mimetypes/"
                     "application-x-ferroglyph.png")
        self.assertEqual(files, want)
        self.assertEqual(entries["/usr/bin/ferroglyph"], ("-rwxr-xr-x", "root/root"))
        self.assertEqual(entries["/usr/share/doc/ferroglyph/copyright"],
                         ("-rw-r--r--", "root/root"))

    def test_lintian_finds_no_error(self):
        r = run(["lintian", "--tag-display-limit", "0", self.deb])
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], r.stdout)
        # lintian fails for errors only; anything else left is listed in the README.
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_the_program_inside_runs(self):
        root = tempfile.mkdtemp(prefix="fg-deb-")
        self.addCleanup(shutil.rmtree, root)
        r = run(["dpkg-deb", "-x", self.deb, root])
        self.assertEqual(r.returncode, 0, r.stderr)
        program = os.path.join(root, "usr", "bin", "ferroglyph")
        r = run([program, "version"])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^\d+\.\d+\.\d+\n$")
        r = run([program, "profiles"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l for l in r.stdout.splitlines() if l and not l.startswith(" ")],
                         ["archive", "social", "social-hd"])
        # The page inside the package renders as the one built beside the program does.
        r = run(["man", "--warnings", "-l",
                 os.path.join(root, "usr/share/man/man1/ferroglyph.1.gz")],
                env=dict(os.environ, MANWIDTH="100"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("ferroglyph - post-quantum", r.stdout)


if __name__ == "__main__":
    unittest.main()
