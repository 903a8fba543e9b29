"""What `cmake --install` lays out, and the manual page and completions that go with it, held
against the program's own help so that they cannot drift apart."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import fg

BUILD = os.environ.get("FG_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MAN_PAGE = os.path.join(BUILD, "man", "ferroglyph.1.gz")
BASH_COMPLETION = os.path.join(SOURCE, "res", "linux", "ferroglyph.bash")
ZSH_COMPLETION = os.path.join(SOURCE, "res", "linux", "_ferroglyph")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def program_commands():
    """The commands the usage text lists, in its order."""
    out = run([fg.BIN, "-help"]).stdout
    listing = out.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in listing.splitlines() if line.strip()]


def program_flags(command):
    """The flags a command's -h lists."""
    err = run([fg.BIN, command, "-h"]).stderr
    return {m.group(1) for m in re.finditer(r"^  (-[a-z][a-z0-9-]*)", err, re.M)}


def program_profiles():
    out = run([fg.BIN, "profiles"]).stdout
    return {line for line in out.splitlines() if line and not line.startswith(" ")}


class ManualPage(unittest.TestCase):
    def render(self, *extra):
        env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")
        return run(["man", "--nh", "--nj", *extra, "-l", MAN_PAGE], env=env)

    def test_renders_without_warnings(self):
        r = self.render("--warnings")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertIn("NAME", r.stdout)

    def test_every_command_and_flag_is_described_under_its_command(self):
        text = self.render().stdout.replace("\u2010", "-").replace("\u2212", "-")
        commands_part = text.split("\nCOMMANDS\n", 1)[1]
        commands_part = re.split(r"\n[A-Z][A-Z ]+\n", commands_part, maxsplit=1)[0]
        # Each command's section starts with its name alone on a line, indented three spaces.
        sections = dict(re.findall(r"^   ([a-z]+)\n(.*?)(?=^   [a-z]+\n|\Z)", commands_part,
                                   re.M | re.S))
        commands = program_commands()
        self.assertEqual(len(commands), 12)
        self.assertEqual(sorted(sections), sorted(commands))
        for command in commands:
            for flag in program_flags(command):
                with self.subTest(command=command, flag=flag):
                    self.assertRegex(sections[command], re.escape(flag) + r"(?![a-z-])")
        # The variables and statuses a script relies on.
        for word in ("FERROGLYPH_HOME", "FERROGLYPH_IDENTITY", "EXIT STATUS", "EXAMPLES"):
            self.assertIn(word, text)


class BashCompletion(unittest.TestCase):
    def complete(self, *words):
        """What the completion offers for the last of words (the word being typed)."""
        script = (f"source {BASH_COMPLETION}\n"
                  "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                  "_ferroglyph\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        r = run(["bash", "--norc", "--noprofile", "-c", script, "bash", *words], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        return {w for w in r.stdout.splitlines() if w}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fg-completion-")
        self.addCleanup(shutil.rmtree, self.dir)
        for name in ("report.pdf", "report.pdf.fgly"):
            open(os.path.join(self.dir, name), "w").close()

    def test_words(self):
        cases = [
            (("ferroglyph", "se"), {"seal"}),
            (("ferroglyph", "-pause", "op"), {"open"}),
            (("ferroglyph", "decode", "-profile", ""), program_profiles()),
            (("ferroglyph", "shell", ""), {"register", "unregister", "status"}),
            (("ferroglyph", "open", "-in", "rep"), {"report.pdf", "report.pdf.fgly"}),
            (("ferroglyph", "seal", "-passphrase-env", "BASH_VERS"), {"BASH_VERSINFO",
                                                                      "BASH_VERSION"}),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), want)

    def test_every_commands_flags(self):
        commands = program_commands()
        self.assertEqual(self.complete("ferroglyph", ""), set(commands))
        for command in commands:
            flags = program_flags(command)
            if not flags:
                continue
            with self.subTest(command=command):
                self.assertEqual(self.complete("ferroglyph", command, "-"), flags)


class ZshCompletion(unittest.TestCase):
    def test_parses(self):
        r = run(["zsh", "-n", ZSH_COMPLETION])
        self.assertEqual(r.returncode, 0, r.stderr)

    def specs(self, command):
        """The _arguments specifications the completion gives for a command, with the
        completion system's functions replaced by ones that print what they are given."""
        script = ("_arguments() { print -rl -- \"$@\" }\n"
                  "_describe() { print -rl -- \"${(@P)3}\" }\n"
                  "_values() { shift; print -rl -- \"$@\" }\n"
                  "compadd() { }\n"
                  f"words=(ferroglyph {command} ''); CURRENT=3\n"
                  f"source {ZSH_COMPLETION}\n")
        r = run(["zsh", "-f", "-c", script])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def test_every_commands_flags_and_the_profiles(self):
        for command in program_commands():
            flags = program_flags(command)
            if not flags:
                continue
            with self.subTest(command=command):
                specs = self.specs(command)
                self.assertEqual({re.match(r"(-[a-z0-9-]+)\[", s).group(1) for s in specs},
                                 flags)
                profile = [s for s in specs if s.startswith("-profile[")]
                if profile:
                    names = re.search(r":\(([^)]*)\)$", profile[0]).group(1).split()
                    self.assertEqual(set(names), program_profiles())
        self.assertEqual(set(self.specs("shell")), {"register", "unregister", "status"})


class Install(unittest.TestCase):
    def test_destdir_install_lays_out_every_file_and_the_program_runs(self):
        root = tempfile.mkdtemp(prefix="fg-install-")
        self.addCleanup(shutil.rmtree, root)
        r = run(["cmake", "--install", BUILD, "--prefix", "/usr"],
                env=dict(os.environ, DESTDIR=root))
        self.assertEqual(r.returncode, 0, r.stderr)
        files = set()
        for d, _, names in os.walk(root):
            files.update(os.path.relpath(os.path.join(d, n), root) for n in names)
        want = {
            "usr/bin/ferroglyph",
            "usr/share/man/man1/ferroglyph.1.gz",
            "usr/share/bash-completion/completions/ferroglyph",
            "usr/share/zsh/vendor-completions/_ferroglyph",
            "usr/share/applications/ferroglyph.desktop",
            "usr/share/applications/ferroglyph-decrypt.desktop",
            "usr/share/mime/packages/ferroglyph.xml",
            "usr/share/icons/hicolor/scalable/apps/ferroglyph.svg",
            "usr/share/icons/hicolor/scalable/mimetypes/application-x-ferroglyph.svg",
            "usr/share/doc/ferroglyph/README.md",
            "usr/share/doc/ferroglyph/LICENSE",
        }
        for size in (16, 24, 32, 48, 64, 128, 256):
            want.add(f"usr/share/icons/hicolor/{size}x{size}/apps/ferroglyph.png")
            want.add(f"usr/share/icons/hicolor/{size}x{size}/mimetypes/"
                     "application-x-ferroglyph.png")
        self.assertEqual(files, want)
        with open(os.path.join(root, "usr/share/icons/hicolor/48x48/apps/ferroglyph.png"),
                  "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(int.from_bytes(png[16:20], "big"), 48)  # the IHDR width
        # The type installed is the one `shell register` writes for a user.
        data = os.path.join(root, "user-data")
        r = run([fg.BIN, "shell", "register"],
                env={"PATH": os.environ["PATH"], "HOME": root, "XDG_DATA_HOME": data})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(root, "usr/share/mime/packages/ferroglyph.xml"), "rb") as a, \
                open(os.path.join(data, "mime/packages/ferroglyph.xml"), "rb") as b:
            installed = a.read()
            self.assertEqual(installed, b.read())
        self.assertIn(b'<glob pattern="*.fgly"/>', installed)
        r = run([os.path.join(root, "usr/bin/ferroglyph"), "version"])
        self.assertEqual((r.returncode, r.stdout), (0, "0.7.0\n"))


if __name__ == "__main__":
    unittest.main()
