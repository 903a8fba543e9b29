"""The Windows installer as `make windows-package` builds it, run by Wine's msiexec in a fresh
prefix inside the Windows build directory: what an install puts in place (the program, the
Start-menu shortcut, the PATH entry, the Explorer keys), that uninstalling takes all of it away
but the identity store, and that a newer build upgrades an older one in place."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = os.environ.get("FG_WINDOWS_BUILD") or os.path.join(ROOT, "build", "windows")
PREFIX = os.path.join(BUILD, "package-wine")

# The keys `ferroglyph shell register` writes, below HKEY_CURRENT_USER\Software\Classes.
EXPLORER_KEYS = [
    r"*\shell\FerroGlyphEncrypt",
    r"FerroGlyph.Container",
    r"Directory\Background\shell\FerroGlyphIdentity",
    r".fgly",
]


def wine_env():
    return dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, env=wine_env(),
                          **kw)


def product_code(msi):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True,
                         text=True, check=True).stdout
    return next(l.split("\t")[1] for l in out.splitlines() if l.startswith("ProductCode\t"))


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            cls.version = next(l.split("=", 1)[1].strip() for l in f
                               if l.startswith("CMAKE_PROJECT_VERSION:"))
        cls.msi = os.path.join(BUILD, f"ferroglyph-{cls.version}-x64.msi")
        if not os.path.isfile(cls.msi):
            raise AssertionError(f"{cls.msi} not found (make windows-package builds it)")
        # A server that outlives each wine command keeps them quick; it is stopped at the end.
        # Wine's own background processes must not hold the test's output pipes open.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["wineserver", "-k"], env=wine_env(), **quiet)
        shutil.rmtree(PREFIX, ignore_errors=True)
        os.makedirs(PREFIX)
        cls.addClassCleanup(shutil.rmtree, PREFIX, ignore_errors=True)
        cls.addClassCleanup(subprocess.run, ["wineserver", "-k"], env=wine_env(), **quiet)
        subprocess.run(["wineserver", "-p"], env=wine_env(), check=True, **quiet)
        subprocess.run(["wine", "wineboot", "--init"], env=wine_env(), check=True, timeout=600,
                       **quiet)
        users = glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData"))
        cls.profile = os.path.dirname(next(u for u in users if "/Public/" not in u))
        cls.user = os.path.basename(cls.profile)

    def install_dir(self):
        return os.path.join(self.profile, "AppData", "Local", "Programs", "ferroglyph")

    def windows_install_dir(self):
        return rf"C:\users\{self.user}\AppData\Local\Programs\ferroglyph"

    def shortcut(self):
        return os.path.join(self.profile, "AppData", "Roaming", "Microsoft", "Windows",
                            "Start Menu", "Programs", "FerroGlyph.lnk")

    def msiexec(self, action, msi):
        r = run(["wine", "msiexec", action, msi, "/qn"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def products(self):
        r = run(["wine", "uninstaller", "--list"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return [l for l in r.stdout.splitlines() if "FerroGlyph" in l]

    def user_path(self):
        r = run(["wine", "reg", "query", r"HKCU\Environment", "/v", "PATH"])
        self.assertEqual(r.returncode, 0, r.stderr)
        line = next(l for l in r.stdout.splitlines() if "PATH" in l)
        return line.split("REG_SZ", 1)[1].strip().split(";")

    def explorer_keys(self):
        """The text of every Explorer key's values, or None for a key that is absent."""
        found = {}
        for key in EXPLORER_KEYS:
            r = run(["wine", "reg", "query", rf"HKCU\Software\Classes\{key}", "/s"])
            found[key] = r.stdout if r.returncode == 0 else None
        return found

    def remove_products(self):
        """After a failure, whatever is still installed goes, so the next test starts clean."""
        for line in self.products():
            run(["wine", "msiexec", "/x", line.split("|")[0], "/qn"])

    def setUp(self):
        self.assertEqual(self.products(), [], "a product is left from an earlier test")
        self.addCleanup(self.remove_products)
        # The user's own PATH, which the installer must extend and give back untouched.
        r = run(["wine", "reg", "add", r"HKCU\Environment", "/v", "PATH", "/t", "REG_SZ",
                 "/d", r"C:\mine", "/f"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_install_then_uninstall(self):
        store = os.path.join(self.profile, ".ferroglyph")
        os.makedirs(store, exist_ok=True)
        with open(os.path.join(store, "identity.fglykey"), "w") as f:
            f.write("kept\n")

        self.msiexec("/i", self.msi)
        self.assertEqual(len(self.products()), 1)
        self.assertEqual(sorted(os.listdir(self.install_dir())),
                         ["LICENSE.txt", "README.md", "ferroglyph.exe"])
        with open(self.shortcut(), "rb") as f:
            link = f.read()
        self.assertIn("gui".encode("utf-16-le"), link)
        self.assertEqual(self.user_path(), ["C:\\mine", self.windows_install_dir() + "\\"])
        exe = self.windows_install_dir() + r"\ferroglyph.exe"
        r = run(["wine", exe, "version"])
        self.assertEqual((r.returncode, r.stdout.strip()), (0, self.version), r.stderr)

        # The Explorer keys are the ones the installed program's own `shell register` writes.
        installed = self.explorer_keys()
        self.assertNotIn(None, installed.values(), installed)
        self.assertIn(f'"{exe}" -pause seal -in "%1" -to-self', installed[EXPLORER_KEYS[0]])
        r = run(["wine", exe, "shell", "register"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.explorer_keys(), installed)

        self.msiexec("/x", self.msi)
        self.assertEqual(self.products(), [])
        self.assertFalse(os.path.exists(self.install_dir()))
        self.assertFalse(os.path.exists(self.shortcut()))
        self.assertEqual(self.explorer_keys(), {k: None for k in EXPLORER_KEYS})
        path = self.user_path()
        self.assertIn("C:\\mine", path)
        self.assertFalse([p for p in path if "ferroglyph" in p.lower()], path)
        r = run(["wine", "reg", "query", r"HKCU\Software\ferroglyph"])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        with open(os.path.join(store, "identity.fglykey")) as f:
            self.assertEqual(f.read(), "kept\n")

    def test_newer_build_upgrades_an_older_one_in_place(self):
        older_dir = tempfile.mkdtemp(prefix="fg-msi-")
        self.addCleanup(shutil.rmtree, older_dir)
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "package-windows"), BUILD,
                        "0.6.0", older_dir], check=True, capture_output=True)
        older = os.path.join(older_dir, "ferroglyph-0.6.0-x64.msi")
        self.assertNotEqual(product_code(older), product_code(self.msi))

        self.msiexec("/i", older)
        self.assertEqual(len(self.products()), 1)
        self.assertIn(product_code(older), self.products()[0])
        self.msiexec("/i", self.msi)
        products = self.products()
        self.assertEqual(len(products), 1, products)
        self.assertIn(product_code(self.msi), products[0])
        self.assertEqual(sorted(os.listdir(self.install_dir())),
                         ["LICENSE.txt", "README.md", "ferroglyph.exe"])
        entries = [p for p in self.user_path() if "ferroglyph" in p.lower()]
        self.assertEqual(entries, [self.windows_install_dir() + "\\"])

        self.msiexec("/x", self.msi)
        self.assertEqual(self.products(), [])
        self.assertFalse(os.path.exists(self.install_dir()))


if __name__ == "__main__":
    unittest.main()
