"""The shell command in its desktop data directory form: a shared-mime-info type for *.fgly,
its icon and two desktop entries under a temporary XDG_DATA_HOME, each helper run from PATH
when it is there."""
import os
import shutil
import stat
import unittest

import fg

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")

NOT_REGISTERED = ("Shell integration is not registered.\n"
                  "Run 'ferroglyph shell register' to add it.\n")
AFTER_PATH = ("\n  Open a .fgly              Decrypt with FerroGlyph, the default action of its type\n"
              "  Open With, on any file    Encrypt with FerroGlyph, sealed for this machine\n"
              "\nThat path is recorded as it stands. Move or rename this program and the\n"
              "entries stop working; run 'ferroglyph shell register' again to repair them.\n")
ENCRYPT = "applications/ferroglyph-encrypt.desktop"
DECRYPT = "applications/ferroglyph-decrypt.desktop"
MIME = "mime/packages/ferroglyph.xml"
TYPE_ICON = "icons/hicolor/scalable/mimetypes/application-x-ferroglyph.svg"
APP_ICON = "icons/hicolor/scalable/apps/ferroglyph.svg"
INSTALLED = [ENCRYPT, DECRYPT, MIME, TYPE_ICON, APP_ICON]


def entry(name, comment, exec_line, mime):
    return ("[Desktop Entry]\nType=Application\n"
            f"Name={name}\nComment={comment}\nIcon=ferroglyph\nExec={exec_line}\n"
            f"Terminal=true\nNoDisplay=true\nMimeType={mime}\n")


class ShellTest(fg.Case):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.home, "data")
        self.config = os.path.join(self.home, "config")
        self.env.update({"XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config,
                         "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
                         "TMPDIR": self.dir})

    def installed(self, rel):
        return os.path.join(self.data, rel)

    def program_at(self, directory):
        """A copy of the program in `directory` (made inside the test's own directory)."""
        os.makedirs(directory, exist_ok=True)
        p = os.path.join(directory, "ferroglyph")
        shutil.copy(fg.BIN, p)
        os.chmod(p, 0o755)
        return p

    def run_copy(self, program, *args, env=None, cwd=None):
        saved = fg.BIN
        fg.BIN = program
        try:
            return self.run_fg(*args, env=env, cwd=cwd)
        finally:
            fg.BIN = saved

    def test_register_status_unregister(self):
        prog = self.program_at(self.path("bin"))
        r = self.run_copy(prog, "shell")
        self.assertEqual((r.code, r.out, r.err), (0, NOT_REGISTERED, ""), r)

        r = self.run_copy(prog, "shell", "register")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, f"Shell integration registered, pointing at:\n  {prog}\n" + AFTER_PATH)
        self.assertEqual(r.err, "")

        q = f'"{prog}"'
        with open(self.installed(ENCRYPT)) as f:
            self.assertEqual(f.read(), entry("Encrypt with FerroGlyph", "Seal the file for this machine",
                                             f"{q} -pause seal -in %f -to-self",
                                             "application/octet-stream;"))
        with open(self.installed(DECRYPT)) as f:
            self.assertEqual(f.read(), entry("Decrypt with FerroGlyph",
                                             "Decrypt a .fgly container back to the original file",
                                             f"{q} -pause open -in %f", "application/x-ferroglyph;"))
        with open(self.installed(MIME)) as f:
            mime = f.read()
        self.assertIn('<mime-type type="application/x-ferroglyph">', mime)
        self.assertIn('<glob pattern="*.fgly"/>', mime)
        self.assertIn('<icon name="application-x-ferroglyph"/>', mime)
        self.assertIn("<comment>FerroGlyph encrypted container</comment>", mime)
        for rel, source in [(TYPE_ICON, "container.svg"), (APP_ICON, "ferroglyph.svg")]:
            with open(self.installed(rel), "rb") as a, \
                    open(os.path.join(SOURCE, "res", "icons", source), "rb") as b:
                self.assertEqual(a.read(), b.read(), rel)

        # The helpers that Debian installs ran on the temporary directories.
        if shutil.which("update-mime-database"):
            with open(self.installed("mime/globs2")) as f:
                self.assertIn(":application/x-ferroglyph:*.fgly", f.read())
        if shutil.which("xdg-mime"):
            with open(os.path.join(self.config, "mimeapps.list")) as f:
                self.assertIn("application/x-ferroglyph=ferroglyph-decrypt.desktop", f.read())

        # A word after the action is refused, not ignored.
        r = self.run_copy(prog, "shell", "status", "extra")
        self.assertEqual((r.code, r.err), (2, "ferroglyph shell: unexpected argument \"extra\" "
                                              "(run 'ferroglyph shell -h' for its flags)\n"))
        r = self.run_copy(prog, "shell", "status")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, f"Shell integration is registered:\n  {q} -pause seal -in %f -to-self\n"
                                "\n  The program it points at exists.\n")

        r = self.run_copy(prog, "shell", "unregister")
        self.assertEqual((r.code, r.out, r.err), (0, "Shell integration removed.\n", ""), r)
        for rel in INSTALLED:
            self.assertFalse(os.path.lexists(self.installed(rel)), rel)
        if shutil.which("update-mime-database"):
            with open(self.installed("mime/globs2")) as f:
                self.assertNotIn("ferroglyph", f.read())
        r = self.run_copy(prog, "shell", "status")
        self.assertEqual((r.code, r.out), (0, NOT_REGISTERED), r)

    def test_exec_lines_quote_awkward_paths(self):
        cases = [
            ("spaces", "my tools", '"{d}/my tools/ferroglyph"'),
            ("quote and dollar", 'a"b$c', '"{d}/a\\\\"b\\\\$c/ferroglyph"'),
            ("backslash and backtick", "a\\b`c", '"{d}/a\\\\\\\\b\\\\`c/ferroglyph"'),
            ("percent", "100% sure", '"{d}/100%% sure/ferroglyph"'),
        ]
        for what, sub, quoted in cases:
            with self.subTest(what):
                shutil.rmtree(self.data, ignore_errors=True)
                prog = self.program_at(self.path(sub))
                r = self.run_copy(prog, "shell", "register")
                self.assertEqual(r.code, 0, r)
                self.assertIn(f"pointing at:\n  {prog}\n", r.out)
                exec_line = quoted.format(d=self.dir) + " -pause seal -in %f -to-self"
                with open(self.installed(ENCRYPT)) as f:
                    self.assertIn(f"\nExec={exec_line}\n", f.read())
                # Status reads the path back through both levels of escaping.
                r = self.run_copy(prog, "shell", "status")
                self.assertEqual(r.code, 0, r)
                self.assertTrue(r.out.endswith("\n  The program it points at exists.\n"), r)

    def test_status_of_a_moved_or_edited_program(self):
        prog = self.program_at(self.path("old place"))
        self.assertEqual(self.run_copy(prog, "shell", "register").code, 0)
        os.remove(prog)
        r = self.run_fg("shell", "status")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out,
                         f'Shell integration is registered:\n  "{prog}" -pause seal -in %f -to-self\n'
                         f"\n  WARNING: {prog} no longer exists.\n"
                         "  The menu entries will do nothing. Run 'ferroglyph shell register' to repair.\n")

        # Edited by hand without quotes: shown as it is, nothing more.
        with open(self.installed(ENCRYPT), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nExec=/usr/local/bin/fg seal -in %f\n")
        r = self.run_fg("shell", "status")
        self.assertEqual((r.code, r.out), (0, "Shell integration is registered:\n"
                                              "  /usr/local/bin/fg seal -in %f\n"), r)

        # Registering again repairs the entries.
        r = self.run_fg("shell", "register")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.run_fg("shell", "status").out.splitlines()[-1],
                         "  The program it points at exists.")

    def test_relative_start_records_an_absolute_path(self):
        prog = self.program_at(self.path("rel"))
        r = self.run_copy("./ferroglyph", "shell", "register", cwd=self.path("rel"))
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"pointing at:\n  {prog}\n", r.out)
        with open(self.installed(DECRYPT)) as f:
            self.assertIn(f'\nExec="{prog}" -pause open -in %f\n', f.read())

    def test_without_helpers_on_path(self):
        empty = self.path("empty-bin")
        os.makedirs(empty)
        r = self.run_fg("shell", "register", env={"PATH": empty})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "")
        for rel in INSTALLED:
            self.assertTrue(os.path.isfile(self.installed(rel)), rel)
        self.assertFalse(os.path.exists(self.installed("mime/mime.cache")))
        self.assertFalse(os.path.exists(self.config))
        r = self.run_fg("shell", "unregister", env={"PATH": empty})
        self.assertEqual((r.code, r.out, r.err), (0, "Shell integration removed.\n", ""), r)

    def test_a_failing_helper_is_reported_and_registering_goes_on(self):
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        for name in ["update-mime-database", "xdg-mime"]:
            p = os.path.join(bin_dir, name)
            with open(p, "w") as f:
                f.write(f"#!/bin/sh\necho '{name} broke' >&2\nexit 3\n")
            os.chmod(p, 0o755)
        r = self.run_fg("shell", "register", env={"PATH": bin_dir})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "  update-mime-database failed: exit status 3: update-mime-database broke\n"
                                "  xdg-mime failed: exit status 3: xdg-mime broke\n")
        self.assertTrue(os.path.isfile(self.installed(ENCRYPT)))

    def test_unregister_reports_what_it_cannot_remove(self):
        r = self.run_fg("shell", "unregister")
        self.assertEqual((r.code, r.out, r.err), (0, "Shell integration removed.\n", ""), r)
        self.assertFalse(os.path.exists(self.installed("mime")))

        self.assertEqual(self.run_fg("shell", "register").code, 0)
        os.remove(self.installed(DECRYPT))
        os.makedirs(os.path.join(self.installed(DECRYPT), "inside"))
        r = self.run_fg("shell", "unregister")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "Shell integration removed.\n")
        path = self.installed(DECRYPT)
        self.assertEqual(r.err, f"  could not remove {path}: remove {path}: Is a directory\n")
        self.assertFalse(os.path.exists(self.installed(ENCRYPT)))
        self.assertFalse(os.path.exists(self.installed(MIME)))

    def test_data_directory_choice(self):
        cases = [
            ("unset", None),
            ("empty", ""),
            ("relative, ignored", "rel/data"),
        ]
        for what, value in cases:
            with self.subTest(what):
                env = dict(self.env)
                env.pop("XDG_DATA_HOME")
                if value is not None:
                    env["XDG_DATA_HOME"] = value
                saved, self.env = self.env, env
                try:
                    r = self.run_fg("shell", "register")
                    self.assertEqual(r.code, 0, r)
                    default = os.path.join(self.home, ".local", "share", ENCRYPT)
                    self.assertTrue(os.path.isfile(default))
                    self.assertFalse(os.path.exists(self.path("rel")))
                    r = self.run_fg("shell", "unregister")
                    self.assertFalse(os.path.exists(default))
                finally:
                    self.env = saved

    def test_unknown_action(self):
        r = self.run_fg("shell", "Register")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out, "")
        self.assertEqual(r.err, "Usage: ferroglyph shell register | unregister | status\n\n"
                                'ferroglyph shell: unknown action "Register"\n')
        self.assertFalse(os.path.exists(self.data))


if __name__ == "__main__":
    unittest.main()
