"""encode, decode and simulate through real FFmpeg, with the damage a video channel does."""
import glob
import os
import re
import shutil
import subprocess

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
PASS = "video passphrase"
FFMPEG = shutil.which("ffmpeg")


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


class Video(fg.Case):
    def setUp(self):
        super().setUp()
        self.write("pass.txt", PASS)

    def encode(self, name, profile, *extra):
        return self.run_fg("encode", "-in", name, "-profile", profile, "-passphrase-file", "pass.txt",
                           *KDF, *extra)

    def decode(self, video, profile, out, *extra):
        return self.run_fg("decode", "-in", video, "-profile", profile, "-out", out,
                           "-passphrase-file", "pass.txt", *extra)

    def test_round_trips_for_every_profile(self):
        for profile, size in (("archive", 40000), ("social", 300), ("social-hd", 3000)):
            with self.subTest(profile=profile):
                body = os.urandom(size)
                self.write(f"{profile}.bin", body)
                r = self.encode(f"{profile}.bin", profile)
                self.assertEqual(r.code, 0, r)
                m = re.fullmatch(
                    rf"Encoding {profile}\.bin \(.+ sealed\) with the {profile} profile\.\n"
                    r"  (\d+) frames, \d+ s of video at (\d+)x(\d+), 30 fps\n"
                    rf"Wrote {profile}\.bin\.mp4: (\d+) frames, .+, in \d+s\.\n", r.out)
                self.assertIsNotNone(m, r.out)
                self.assertEqual(m.group(1), m.group(4))  # every planned frame was written
                frames, w, h = m.group(1), m.group(2), m.group(3)
                r = self.decode(f"{profile}.bin.mp4", profile, "back.bin")
                self.assertEqual(r.code, 0, r)
                # A picture held for several frames is read from each of them; a copy that fails
                # its repair is skipped while another copy serves, so the line of skipped frames
                # may show for held profiles (never for archive, whose pictures are shown once).
                skipped = "" if profile == "archive" else \
                    r"(  \d+ further frames were located but could not be repaired, and were skipped\.\n)?"
                self.assertRegex(r.out, "^" + re.escape(f"Read {profile}.bin.mp4: {w}x{h}, {frames} frames, "
                                                        "0 unreadable.\n")
                                 + skipped + re.escape(f"Recovered back.bin ({fg.human(size)}).\n"
                                                       "  Not signed: nothing here proves who produced this "
                                                       "container.\n") + "$")
                self.assertEqual(self.read("back.bin"), body)
                os.remove(self.path("back.bin"))

    def test_hold_shows_each_picture_for_that_many_frames(self):
        self.write("h.bin", os.urandom(300))
        for hold, frames in (("1", 64), ("2", 128)):  # the lead-in and the one block
            with self.subTest(hold=hold):
                r = self.encode("h.bin", "social", "-hold", hold, "-force")
                self.assertEqual(r.code, 0, r)
                self.assertIn(f"\n  {frames} frames, ", r.out)
                self.assertIn(f"Wrote h.bin.mp4: {frames} frames, ", r.out)
                r = self.decode("h.bin.mp4", "social", "back.bin", "-force")
                self.assertEqual(r.code, 0, r)
                self.assertIn(f", {frames} frames, 0 unreadable.\n", r.out)
        os.remove(self.path("h.bin.mp4"))
        r = self.encode("h.bin", "social", "-hold", "9")
        self.assertEqual((r.code, r.err), (1, 'ferroglyph encode: profile "social": each picture must '
                                              'be held for 1 to 8 frames, not 9\n'))
        self.assertFalse(os.path.exists(self.path("h.bin.mp4")))

    def test_crf_zero_means_18_and_existing_output(self):
        self.write("a.bin", os.urandom(100))
        r = self.encode("a.bin", "social", "-crf", "0")
        self.assertEqual(r.code, 0, r)
        self.assertIn(b"crf=18.0", self.read("a.bin.mp4"))  # x264 records its settings
        r = self.encode("a.bin", "social")
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph encode: a.bin.mp4 already exists; pass -force to overwrite it\n"))

    def test_signed_video(self):
        self.assertEqual(self.run_fg("keygen", "-no-passphrase", "-out", "me.fglykey", *KDF).code, 0)
        self.write("s.bin", b"signed through video")
        r = self.encode("s.bin", "social", "-sign", "me.fglykey")
        self.assertEqual(r.code, 0, r)
        r = self.decode("s.bin.mp4", "social", "o.bin", "-from", "me.fglypub")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"\n  Signature verified, signed by [0-9a-f]{4}(-[0-9a-f]{4}){3}\n$")

    def test_survives_reencoding_and_lost_parity_frames(self):
        body = os.urandom(30000)
        self.write("a.bin", body)
        self.assertEqual(self.encode("a.bin", "archive").code, 0)
        # Re-encoded at CRF 23; and with frames 64..69 of the block (its parity frames) removed.
        ffmpeg("-i", self.path("a.bin.mp4"), "-c:v", "libx264", "-crf", "23", "-pix_fmt", "yuv420p",
               self.path("crf23.mp4"))
        ffmpeg("-i", self.path("a.bin.mp4"), "-vf", "select='lt(n\\,64)',setpts=N/FRAME_RATE/TB",
               "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", self.path("cut.mp4"))
        for video in ("crf23.mp4", "cut.mp4"):
            with self.subTest(video=video):
                r = self.decode(video, "archive", "back.bin", "-force")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(self.read("back.bin"), body)
        self.assertIn(", 64 frames, 0 unreadable.", r.out)

    def test_survives_platform_style_downscale(self):
        body = os.urandom(2000)
        self.write("hd.bin", body)
        self.assertEqual(self.encode("hd.bin", "social-hd").code, 0)
        ffmpeg("-i", self.path("hd.bin.mp4"), "-vf", "scale=720:1280", "-c:v", "libx264", "-crf", "30",
               "-pix_fmt", "yuv420p", self.path("small.mp4"))
        r = self.decode("small.mp4", "social-hd", "back.bin")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Read small.mp4: 720x1280, ", r.out)
        self.assertIn("  (encoded at 1080x1920, so this has been rescaled; check -profile if the "
                      "decode fails)\n", r.out)
        self.assertEqual(self.read("back.bin"), body)

    def test_video_without_a_container(self):
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "1", "-pix_fmt", "yuv420p",
               self.path("plain.mp4"))
        r = self.decode("plain.mp4", "archive", "out.bin")
        self.assertEqual(r.code, 1)
        self.assertEqual(r.err, "ferroglyph decode: codec: none of the 30 frames seen were readable\n")
        self.assertFalse(os.path.exists(self.path("out.bin")))

    def test_decode_finds_the_profile_from_the_video(self):
        # One block of each profile, every picture shown once.
        for profile, size in (("archive", 3000), ("social", 300), ("social-hd", 1000)):
            with self.subTest(profile=profile):
                body = os.urandom(size)
                self.write(f"{profile}.bin", body)
                r = self.encode(f"{profile}.bin", profile, "-hold", "1", "-preset", "ultrafast")
                self.assertEqual(r.code, 0, r)
                r = self.run_fg("decode", "-in", f"{profile}.bin.mp4", "-out", f"{profile}.back",
                                "-passphrase-file", "pass.txt")
                self.assertEqual(r.code, 0, r)
                self.assertTrue(r.out.startswith(f"Profile: {profile} (found from the first pictures).\n"
                                                 f"Read {profile}.bin.mp4: "), r.out)
                self.assertIn(f"\nRecovered {profile}.back ({fg.human(size)}).\n", r.out)
                self.assertEqual(self.read(f"{profile}.back"), body)
        # An explicit profile is used as given, even the wrong one: no line, the decode fails.
        r = self.decode("social-hd.bin.mp4", "archive", "wrong.bin")
        self.assertEqual((r.code, r.err), (1, "ferroglyph decode: fec: no readable frames\n"), r)
        self.assertTrue(r.out.startswith("Read social-hd.bin.mp4: 1080x1920, 64 frames, 0 unreadable.\n"
                                         "  (encoded at 1920x1080, so this has been rescaled; check "
                                         "-profile if the decode fails)\n"), r.out)
        self.assertFalse(os.path.exists(self.path("wrong.bin")))
        # A video that no profile made: every profile is named, nothing is written.
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "1", "-pix_fmt", "yuv420p",
               self.path("plain.mp4"))
        r = self.run_fg("decode", "-in", "plain.mp4", "-out", "plain.bin", "-passphrase-file",
                        "pass.txt")
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertEqual(r.err, "ferroglyph decode: codec: no profile's layout reads the first 30 "
                                "pictures of this video (tried archive, social, social-hd)\n")
        self.assertFalse(os.path.exists(self.path("plain.bin")))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_decode_usage_errors(self):
        cases = [
            (["-in", "a", "-url", "b"], "ferroglyph decode: give -in or -url, not both\n"),
            ([], "ferroglyph decode: -in or -url is required\n"),
            (["-in", "a", "-profile", "hd"],
             'ferroglyph decode: unknown profile "hd", available: archive, social, social-hd\n'),
        ]
        for args, tail in cases:
            r = self.run_fg("decode", *args)
            self.assertEqual(r.code, 1)
            self.assertTrue(r.err.endswith(tail), r.err)

    def test_decode_url_through_a_stand_in_downloader(self):
        body = os.urandom(500)
        self.write("u.bin", body)
        self.assertEqual(self.encode("u.bin", "social").code, 0)
        bindir = self.path("bin")
        os.makedirs(bindir)
        tmp = self.path("tmp")
        os.makedirs(tmp)
        # Writes the video as download.mp4 (and a smaller download.webm) into the --paths directory.
        stub = os.path.join(bindir, "yt-dlp")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\n"
                    "while [ $# -gt 0 ]; do case \"$1\" in --paths) dir=$2; shift;; esac; shift; done\n"
                    f"cp '{self.path('u.bin.mp4')}' \"$dir/download.mp4\"\n"
                    "printf x > \"$dir/download.webm\"\n")
        os.chmod(stub, 0o755)
        env = {"PATH": bindir + ":" + self.env["PATH"], "TMPDIR": tmp}
        size = os.path.getsize(self.path("u.bin.mp4"))
        r = self.run_fg("decode", "-url", "https://93.184.216.34/watch?v=x", "-profile", "social",
                        "-out", "back.bin", "-passphrase-file", "pass.txt", env=env)
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(f"Downloading with {stub}...\nDownloaded download.mp4 ({size} bytes).\n"
                                         "Read "), r.out)
        self.assertEqual(self.read("back.bin"), body)
        self.assertEqual(os.listdir(tmp), [])
        # Without -profile, the downloaded video settles it before the decode.
        r = self.run_fg("decode", "-url", "https://93.184.216.34/watch?v=x", "-out", "again.bin",
                        "-passphrase-file", "pass.txt", env=env)
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(f"Downloading with {stub}...\nDownloaded download.mp4 ({size} bytes).\n"
                                         "Profile: social (found from the first pictures).\nRead "), r.out)
        self.assertEqual(self.read("again.bin"), body)
        self.assertEqual(os.listdir(tmp), [])
        # An address that fails the checks: nothing downloaded, nothing left behind.
        r = self.run_fg("decode", "-url", "https://127.0.0.1/v", "-profile", "social",
                        "-passphrase-file", "pass.txt", env=env)
        self.assertEqual(r.code, 1)
        self.assertTrue(r.err.startswith("ferroglyph decode: "), r.err)
        self.assertEqual(os.listdir(tmp), [])


class Simulate(fg.Case):
    def test_social_survives_two_qualities(self):
        r = self.run_fg("simulate", "-profile", "social", "-crf", "20,30", "-keep", "kept")
        self.assertEqual(r.code, 0, r)
        lines = r.out.splitlines()
        # One block, shown after its lead-in, every picture held for 3 frames.
        self.assertEqual(lines[1], "social: 3.8 KiB payload, 192 frames at 1080x1920, 30 px cells, 2 levels")
        self.assertRegex(lines[2], r"^  1920p CRF 20  cell 30\.0 px +\S+ \S+ +ok       0 of 192 frames unreadable$")
        self.assertRegex(lines[3], r"^  1920p CRF 30  cell 30\.0 px +\S+ \S+ +ok       0 of 192 frames unreadable$")
        self.assertIn("\nVideos left in kept\n", r.out)
        self.assertTrue(r.out.endswith("\nThese are local re-encodes, not a platform. A platform also rescales,\n"
                                       "changes the frame rate and crops; treat this as a lower bound on the damage.\n"))
        self.assertEqual(sorted(os.listdir(self.path("kept"))),
                         ["social-h1920-crf20.mp4", "social-h1920-crf30.mp4", "social-master.mp4"])

    def test_rates_made_as_a_platform_makes_them(self):
        r = self.run_fg("simulate", "-profile", "social", "-rates", "70k", "-heights", "256",
                        "-keep", "kept")
        self.assertEqual(r.code, 0, r)
        # Given without -crf, the rates alone: two passes at 70 kb/s of the 144x256 rendition.
        self.assertRegex(r.out, r"\n  256p 70 kb/s cell  4\.0 px +\S+ \S+ +ok       \d+ of 192 frames "
                                r"unreadable\n\nVideos left in kept\n")
        self.assertNotIn("CRF", r.out)
        self.assertEqual(sorted(os.listdir(self.path("kept"))),
                         ["social-h256-70k.mp4", "social-master.mp4"])
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", self.path("kept", "social-h256-70k.mp4")],
                               capture_output=True, text=True, check=True)
        self.assertEqual(probe.stdout.strip(), "144,256")

    def test_archive_at_720p(self):
        r = self.run_fg("simulate", "-profile", "archive", "-crf", "20", "-heights", "720", "-keep", "k")
        self.assertEqual(r.code, 0, r)
        # 2.7 px cells may or may not survive the rescale; a decode that yields other bytes never passes.
        self.assertRegex(r.out, r"\n  720p CRF 20  cell  2\.7 px +[0-9.]+ [KM]iB +(ok|FAILED) ")
        self.assertNotIn("WRONG", r.out)
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", self.path("k", "archive-h720-crf20.mp4")],
                               capture_output=True, text=True, check=True)
        self.assertEqual(probe.stdout.strip(), "1280,720")

    def test_refusals(self):
        cases = [
            (["-cell", "8"], "ferroglyph simulate: geometry overrides need a single -profile to start from\n"),
            (["-crf", "20,x"], 'ferroglyph simulate: -crf: "x" is not a number\n'),
            (["-rates", "70kb"], 'ferroglyph simulate: -rates: "70kb" is not a rate\n'),
            (["-crf", ""], "ferroglyph simulate: -crf: no values given\n"),
            (["-profile", "social", "-levels", "3"],
             'ferroglyph simulate: profile "social-candidate": 3 amplitude levels, expected 2, 4 or 16\n'),
        ]
        for args, err in cases:
            r = self.run_fg("simulate", *args)
            self.assertEqual((r.code, r.err), (1, err))



if __name__ == "__main__":
    import unittest
    unittest.main()
