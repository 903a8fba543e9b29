"""The front door: usage, version, help, unknown commands and the closing pause."""
import fg

USAGE = """ferroglyph 0.7.0

Post-quantum encrypted containers, on their way to becoming video.

Usage:
  ferroglyph <command> [flags]

Commands:
  encode    encrypt a file and carry it as video
  decode    recover a file from a video
  keygen    generate a hybrid X25519 + ML-KEM-768 identity
  identity  show the identity on this machine: its public half and fingerprint
  seal      encrypt a file into a .fgly container, without the video step
  open      decrypt a .fgly container back to the original file
  estimate  report the video cost of encoding a file, before encoding it
  simulate  measure which re-encoding qualities a profile survives
  gui       open the graphical interface in your browser
  shell     add or remove the right-click and double-click integration (Windows)
  profiles  list the available channel profiles
  version   print the version

Run 'ferroglyph <command> -h' for the flags of a command.
Add -version for the version, -help for this text.

encode, decode and simulate need FFmpeg on the system; nothing else does.
"""

PROFILES = """archive
  dense, for channels that do not re-encode (disk, object storage, USB, torrent)
  1920x1080 at 30 fps, 4 px cells, 4 levels, 17% parity
  25.8 KiB per frame, 773.2 KiB/s
  measured: local (H.264 to CRF 23)

social
  toughest, for platforms, readable even from the bottom of the rendition ladder
  1080x1920 at 30 fps, 30 px cells, 2 levels, 114% parity
  123 B per picture, held for 3 frames: 1.2 KiB/s
  its first block is shown twice, the first time as a lead-in
  measured: platform (YouTube, 9 renditions)

social-hd
  denser, for platforms, when you can retrieve at 426p or better
  1080x1920 at 30 fps, 15 px cells, 2 levels, 86% parity
  567 B per picture, held for 6 frames: 2.8 KiB/s
  its first block is shown twice, the first time as a lead-in
  measured: platform (YouTube, 10 renditions)

"""


class Dispatch(fg.Case):
    def test_transcripts(self):
        cases = [
            # args, exit, stdout, stderr
            ((), 2, "", USAGE),
            (("help",), 0, USAGE, ""),
            (("-h",), 0, USAGE, ""),
            (("-help",), 0, USAGE, ""),
            (("--help",), 0, USAGE, ""),
            (("-v",), 0, "0.7.0\n", ""),
            (("-version",), 0, "0.7.0\n", ""),
            (("--version",), 0, "0.7.0\n", ""),
            (("version",), 0, "0.7.0\n", ""),
            # An argument no command takes is refused as misuse, never ignored.
            (("version", "extra", "args"), 2, "",
             "ferroglyph version: unexpected argument \"extra\" (run 'ferroglyph version -h' for its flags)\n"),
            (("-pause",), 2, "", USAGE),
            (("Version",), 2, "", 'ferroglyph: unknown command "Version"\n\n' + USAGE),
            (("profiles", "-h"), 2, "", "Usage: ferroglyph profiles \n\n"),
            (("version", "-x"), 1, "",
             "flag provided but not defined: -x\nUsage: ferroglyph version \n\n"
             "ferroglyph version: flag provided but not defined: -x\n"),
            (("profiles",), 0, PROFILES, ""),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = self.run_fg(*args)
                self.assertEqual((r.code, r.out, r.err), (code, out, err))

    def test_pause_waits_after_the_command(self):
        r = self.run_fg("-pause", "version", stdin="\n")
        self.assertEqual((r.code, r.out, r.err),
                         (0, "0.7.0\n\nPress Enter to close this window. ", ""))
        # The pause also follows a failure and an unknown command.
        r = self.run_fg("-pause", "nosuch", stdin="")
        self.assertEqual(r.code, 2)
        self.assertTrue(r.out.endswith("\nPress Enter to close this window. "))
        self.assertTrue(r.err.startswith('ferroglyph: unknown command "nosuch"'))


if __name__ == "__main__":
    import unittest
    unittest.main()
