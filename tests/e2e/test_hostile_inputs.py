"""Inputs that try to steer the outside programs: option-like video paths, playlists."""
import os
import subprocess
import unittest

import fg


class VideoPaths(fg.Case):
    def setUp(self):
        super().setUp()
        self.env["TMPDIR"] = self.dir
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=64x64:rate=5", "-t", "1", "-pix_fmt", "yuv420p",
                        self.path("other.mp4")], check=True, timeout=120)

    def test_reading_stays_on_the_named_file(self):
        playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nother.mp4\n#EXT-X-ENDLIST\n"
        concat = "ffconcat version 1.0\nfile other.mp4\n"
        cases = [
            # name, file name, content (None: a copy of other.mp4), expected stderr
            ("playlist saved as mp4", "download.mp4", playlist,
             "ferroglyph decode: video: download.mp4 is a hls file, which refers to other "
             "files; only a video file is read\n"),
            ("concat list", "list.mp4", concat,
             "ferroglyph decode: video: list.mp4 is a concat file, which refers to other "
             "files; only a video file is read\n"),
            ("path that looks like an option", "-report", None,
             "ferroglyph decode: codec: no profile's layout reads the first 5 pictures of this "
             "video (tried archive, social, social-hd)\n"),
        ]
        for name, fname, content, want in cases:
            with self.subTest(name):
                if content is None:
                    with open(self.path("other.mp4"), "rb") as f:
                        self.write(fname, f.read())
                else:
                    self.write(fname, content)
                r = self.run_fg("decode", "-in", fname, "-passphrase-env", "FG_PW",
                                env={"FG_PW": "correct horse"})
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err, want)
                # ffprobe and FFmpeg took the path as a file: no report log appeared
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".log")], [])


class ChildEnvironment(fg.Case):
    def test_outside_programs_do_not_inherit_passphrase_variables(self):
        bindir = self.path("bin")
        os.makedirs(bindir)
        # Stand-ins that record their environment, then fail.
        for tool in ("ffmpeg", "ffprobe", "yt-dlp"):
            with open(os.path.join(bindir, tool), "w") as f:
                f.write(f"#!/bin/sh\nenv > '{self.path(tool + '.env')}'\nexit 1\n")
            os.chmod(os.path.join(bindir, tool), 0o755)
        self.write("f.txt", "some text")
        self.write("id-pass", "x")
        env = {"PATH": bindir + ":" + self.env["PATH"], "TMPDIR": self.dir,
               "FG_PW": "correct horse battery", "FG_ID_PW": "identity secret",
               "FG_OTHER": "kept"}
        cases = [
            ("encode", "ffmpeg", ["encode", "-in", "f.txt", "-passphrase-env", "FG_PW",
                                  "-identity-passphrase-env", "FG_ID_PW"], ["FG_PW", "FG_ID_PW"]),
            ("decode -url", "yt-dlp", ["decode", "-url", "https://93.184.216.34/v",
                                       "-passphrase-env", "FG_PW"], ["FG_PW"]),
            ("decode -in", "ffprobe", ["decode", "-in", "f.txt", "-identity-passphrase-env",
                                       "FG_ID_PW"], ["FG_ID_PW"]),
        ]
        for name, tool, args, withheld in cases:
            with self.subTest(name):
                r = self.run_fg(*args, env=env)
                self.assertEqual(r.code, 1, r)
                with open(self.path(tool + ".env")) as f:
                    names = {line.split("=", 1)[0] for line in f.read().splitlines()}
                self.assertIn("FG_OTHER", names)
                for var in withheld:
                    self.assertNotIn(var, names)


if __name__ == "__main__":
    unittest.main()
