"""Videos through the damage that platforms, players and screen recorders do to them: bars
around the picture, small crops and starved low renditions. Every damaged video must decode to
the original bytes. Inputs are small, so each video lasts a second or so."""
import os
import shutil
import subprocess

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
FFMPEG = shutil.which("ffmpeg")


def starved(size, kbps):
    """Scaled to size and held to kbps kilobits per second with a buffer of two seconds' worth."""
    return ["-vf", f"scale={size}", "-b:v", f"{kbps}k", "-maxrate", f"{kbps}k",
            "-bufsize", f"{2 * kbps}k"]


# (what, profile, input bytes, FFmpeg options between the input and the H.264 output)
LADDER = [
    ("pillarbox into 1920x1080, black bars", "social", 300,
     ["-vf", "scale=608:1080,pad=1920:1080:656:0:black"]),
    ("pillarbox into 1920x1080, mid-grey bars", "social", 300,
     ["-vf", "scale=608:1080,pad=1920:1080:656:0:0x808080"]),
    ("pillarbox into 1920x1080, black bars", "social-hd", 2000,
     ["-vf", "scale=608:1080,pad=1920:1080:656:0:black"]),
    ("letterbox into 4:3", "archive", 3000, ["-vf", "pad=1920:1440:0:180:black"]),
    ("bars on all four sides", "social", 300,
     ["-vf", "scale=540:960,pad=1280:1280:370:160:0x606060"]),
    ("crop 1% per side", "social", 300, ["-vf", "crop=iw*0.98:ih*0.98"]),
    ("crop 2% per side", "social", 300, ["-vf", "crop=iw*0.96:ih*0.96"]),
    ("crop 1% per side", "social-hd", 2000, ["-vf", "crop=iw*0.98:ih*0.98"]),
    ("crop 2% per side", "social-hd", 2000, ["-vf", "crop=iw*0.96:ih*0.96"]),
    # A platform's lowest renditions under a tight rate cap: the encoder shows most frames of
    # a short file's block as repeats of one picture.
    ("starved 144x256 at 80 kb/s", "social", 300, starved("144:256", 80)),
    ("starved 144x256 at 60 kb/s", "social", 300, starved("144:256", 60)),
    ("starved 480x854 at 250 kb/s", "social-hd", 2000, starved("480:854", 250)),
]

# A video starved once at 225 kb/s, where a fresh input survives only some of the time (the
# encoder drops a different share of pictures for each): decoded as committed, its outcome is
# fixed. How it was made: data/README.md.
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


# A platform's renditions: two passes at a target average rate with x264's "slow" preset, from
# an input whose blocks are full of its own bytes. (what, profile, input bytes, size, kb/s)
RENDITIONS = [
    ("bottom rung", "social", 20000, "144:256", 70),
    ("426p rung", "social-hd", 20000, "240:426", 200),
]


class Survival(fg.Case):
    def setUp(self):
        super().setUp()
        self.write("pass.txt", "survival passphrase")
        self.encoded = {}

    def encode(self, profile, size):
        """The input of `size` random bytes and its video, made once per test."""
        if profile not in self.encoded:
            body = os.urandom(size)
            self.write(f"{profile}.bin", body)
            r = self.run_fg("encode", "-in", f"{profile}.bin", "-profile", profile,
                            "-passphrase-file", "pass.txt", *KDF)
            self.assertEqual(r.code, 0, r)
            self.encoded[profile] = body
        return self.encoded[profile], f"{profile}.bin.mp4"

    def test_damage_ladder(self):
        for n, (what, profile, size, options) in enumerate(LADDER):
            with self.subTest(what=what, profile=profile):
                body, video = self.encode(profile, size)
                damaged = f"damaged{n}.mp4"
                subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-i",
                                self.path(video), *options, "-c:v", "libx264", "-preset", "veryfast",
                                "-pix_fmt", "yuv420p", self.path(damaged)], check=True)
                r = self.run_fg("decode", "-in", damaged, "-profile", profile, "-out", f"back{n}.bin",
                                "-passphrase-file", "pass.txt")
                self.assertEqual(r.code, 0, r)
                self.assertRegex(r.out, rf"^Read {damaged}: \d+x\d+, \d+ frames, \d+ unreadable\.\n")
                self.assertEqual(self.read(f"back{n}.bin"), body)

    def test_a_committed_starved_video(self):
        # The report counts what the reader made of the starved pictures: a reader that repairs
        # more of them changes it, one that repairs too few loses the file.
        shutil.copy(os.path.join(DATA, "starved-225k.mp4"), self.path("starved.mp4"))
        r = self.run_fg("decode", "-in", "starved.mp4", "-profile", "social-hd", "-out", "back.bin",
                        "-passphrase-file", "pass.txt")
        self.assertEqual((r.code, r.out, r.err), (0, (
            "Read starved.mp4: 480x854, 64 frames, 2 unreadable.\n"
            "  (encoded at 1080x1920, so this has been rescaled; check -profile if the decode fails)\n"
            "  36 further frames were located but could not be repaired, and were skipped.\n"
            "Recovered back.bin (2.0 KiB).\n"
            "  Not signed: nothing here proves who produced this container.\n"), ""), r)
        with open(os.path.join(DATA, "starved-225k.bin"), "rb") as f:
            self.assertEqual(self.read("back.bin"), f.read())

    def test_platform_renditions(self):
        for n, (what, profile, size, scale, kbps) in enumerate(RENDITIONS):
            with self.subTest(what=what, profile=profile):
                body = os.urandom(size)
                self.write(f"r{n}.bin", body)
                r = self.run_fg("encode", "-in", f"r{n}.bin", "-profile", profile,
                                "-passphrase-file", "pass.txt", *KDF)
                self.assertEqual(r.code, 0, r)
                rate = ["-vf", f"scale={scale}", "-c:v", "libx264", "-preset", "slow",
                        "-b:v", f"{kbps}k", "-passlogfile", self.path(f"r{n}-pass")]
                for npass, out in (("1", self.path(f"r{n}-pass1.mp4")), ("2", self.path(f"r{n}.mp4"))):
                    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-i",
                                    self.path(f"r{n}.bin.mp4"), *rate, "-pass", npass, out],
                                   check=True, stdin=subprocess.DEVNULL)
                r = self.run_fg("decode", "-in", f"r{n}.mp4", "-profile", profile, "-out",
                                f"back{n}.bin", "-passphrase-file", "pass.txt")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(self.read(f"back{n}.bin"), body)
