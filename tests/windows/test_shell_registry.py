"""The shell command's registry entries, written by ferroglyph.exe and read back with Wine's own
reg tool: register writes exactly these keys and values below HKCU\\Software\\Classes, status
reads the encrypt command back, unregister leaves none of the keys.

The test runs in a Wine prefix of its own inside its temporary directory, with a wineserver
started detached from the test's pipes and stopped at the end, so the registry it changes is
thrown away with the directory."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

EXE = os.environ["FG_EXE"]
WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-run")
CLASSES = "HKEY_CURRENT_USER\\Software\\Classes\\"

# Keys in the order unregister removes them; every one of them must be gone afterwards.
KEYS = [
    "*\\shell\\FerroGlyphEncrypt\\command",
    "*\\shell\\FerroGlyphEncrypt",
    "Directory\\Background\\shell\\FerroGlyphIdentity\\command",
    "Directory\\Background\\shell\\FerroGlyphIdentity",
    "FerroGlyph.Container\\shell\\open\\command",
    "FerroGlyph.Container\\shell\\open",
    "FerroGlyph.Container\\shell",
    "FerroGlyph.Container\\DefaultIcon",
    "FerroGlyph.Container",
    ".fgly",
]


def expected_values(p):
    """Every value register writes, by key: {key: {name: data}}; "" is the default value."""
    q = f'"{p}"'
    return {
        "*\\shell\\FerroGlyphEncrypt": {
            "": "Encrypt with FerroGlyph", "Icon": f"{q},0",
            "AppliesTo": 'NOT System.FileName:"*.fgly"'},
        "*\\shell\\FerroGlyphEncrypt\\command": {"": f'{q} -pause seal -in "%1" -to-self'},
        "FerroGlyph.Container\\shell\\open": {"": "Decrypt with FerroGlyph", "Icon": f"{q},1"},
        "FerroGlyph.Container\\shell\\open\\command": {"": f'{q} -pause open -in "%1"'},
        "Directory\\Background\\shell\\FerroGlyphIdentity": {
            "": "Create a FerroGlyph identity here", "Icon": f"{q},0"},
        "Directory\\Background\\shell\\FerroGlyphIdentity\\command": {
            "": f'{q} -pause keygen -out "%V\\identity.fglykey"'},
        "FerroGlyph.Container": {"": "FerroGlyph encrypted container"},
        "FerroGlyph.Container\\DefaultIcon": {"": f"{q},1"},
        ".fgly": {"": "FerroGlyph.Container"},
    }


class ShellRegistry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fg-wine-shell-")
        home = os.path.join(cls.dir, "home")
        os.makedirs(home)
        cls.env = dict(os.environ)
        cls.env.update({
            "WINEPREFIX": os.path.join(cls.dir, "wine"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "HOME": home,
            "TMPDIR": cls.dir,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "FERROGLYPH_HOME": os.path.join(home, "store"),
        })
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=cls.env)
        try:
            os.makedirs(cls.env["WINEPREFIX"])  # wineserver needs the prefix to exist
            subprocess.run(["wineserver", "-p"], check=True, timeout=120, **quiet)
            subprocess.run(["wine", "wineboot", "--init"], check=True, timeout=600, **quiet)
            cls.program = subprocess.run(["wine", "winepath", "-w", EXE], env=cls.env,
                                         stdin=subprocess.DEVNULL, capture_output=True,
                                         text=True, check=True, timeout=120).stdout.strip()
        except BaseException:
            cls.tearDownClass()  # unittest skips it when setUpClass fails
            raise

    @classmethod
    def tearDownClass(cls):
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=cls.env)
        subprocess.run(["wineserver", "-k"], timeout=120, **quiet)
        subprocess.run(["wineserver", "-w"], timeout=120, **quiet)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fg(self, *args):
        proc = subprocess.run([WINE_RUN, EXE, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300)
        out = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = proc.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return proc.returncode, out, err

    def query(self, key):
        """The values of one key as {name: data}, or None when the key does not exist."""
        proc = subprocess.run(["wine", "reg", "query", CLASSES + key], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if proc.returncode != 0:
            return None
        values = {}
        for line in proc.stdout.decode("utf-8", "replace").splitlines():
            m = re.match(r"^    (.*?)    (REG_\w+)    (.*)$", line.rstrip("\r"))
            if m:
                self.assertEqual(m.group(2), "REG_SZ", line)
                name = "" if m.group(1) == "(Default)" else m.group(1)
                values[name] = m.group(3)
        return values

    def test_register_status_unregister(self):
        p = self.program
        code, out, err = self.fg("shell", "unregister")
        self.assertEqual((code, out, err), (0, "Shell integration removed.\n", ""))
        code, out, err = self.fg("shell", "status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Shell integration is not registered.\n"
                              "Run 'ferroglyph shell register' to add it.\n")

        # Twice: the second run overwrites the same values.
        for _ in range(2):
            code, out, err = self.fg("shell", "register")
            self.assertEqual((code, err), (0, ""), out)
            self.assertTrue(out.startswith(f"Shell integration registered, pointing at:\n  {p}\n"),
                            out)
        for key, values in expected_values(p).items():
            with self.subTest(key=key):
                self.assertEqual(self.query(key), values)
        self.assertEqual(self.query("FerroGlyph.Container\\shell"), {})

        code, out, err = self.fg("shell", "status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "Shell integration is registered:\n"
                              f'  "{p}" -pause seal -in "%1" -to-self\n'
                              "\n  The program it points at exists.\n")

        code, out, err = self.fg("shell", "unregister")
        self.assertEqual((code, out, err), (0, "Shell integration removed.\n", ""))
        for key in KEYS:
            with self.subTest(key=key):
                self.assertIsNone(self.query(key))


if __name__ == "__main__":
    unittest.main()
