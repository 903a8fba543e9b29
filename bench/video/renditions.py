#!/usr/bin/env python3
"""How often a file carried as video survives the renditions a platform makes of it.

A platform re-encodes an upload once per rung of its ladder, to a target average rate, in two
passes. This script does the same with FFmpeg: for each row it seals fresh random bytes into a
video with `ferroglyph encode`, makes the rendition from that upload, decodes the rendition and
counts the runs that gave the file back byte for byte.

    bench/video/renditions.py [--bin build/release/ferroglyph] [--runs 10] [--rows NAME,...]
                              [--encode-args "-hold 2"] [--keep DIR]

A row is a profile, an input size and a rendition: codec (h264, vp9, av1, or h264-capped: one
`veryfast` pass held under the rate with two seconds of buffer, the starved renditions of
tests/e2e/test_survival.py), picture size and rate. `--rows` picks rows by name (see ROWS); the default runs all of them. The rows of one
profile share each run's input and upload, as a platform makes all its rungs from one upload.
Each failed run's last line of the decoder's message is shown under the row, and the median
rate the rendition really came out at beside it.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]

# name: (profile, input bytes, codec, "WxH", rate in kb/s)
ROWS = {
    "social-h264-144-70": ("social", 20000, "h264", "144x256", 70),
    "social-h264-144-100": ("social", 20000, "h264", "144x256", 100),
    "social-h264-240-150": ("social", 20000, "h264", "240x426", 150),
    "social-h264-480-400": ("social", 20000, "h264", "480x854", 400),
    "social-h264-720-800": ("social", 20000, "h264", "720x1280", 800),
    "social-vp9-144-80": ("social", 20000, "vp9", "144x256", 80),
    "social-av1-144-60": ("social", 20000, "av1", "144x256", 60),
    "hd-h264-240-200": ("social-hd", 60000, "h264", "240x426", 200),
    "hd-h264-360-350": ("social-hd", 60000, "h264", "360x640", 350),
    "hd-h264-720-1000": ("social-hd", 60000, "h264", "720x1280", 1000),
    "hd-h264-1080-2000": ("social-hd", 60000, "h264", "1080x1920", 2000),
    "hd-vp9-240-200": ("social-hd", 60000, "vp9", "240x426", 200),
    "hd-av1-240-150": ("social-hd", 60000, "av1", "240x426", 150),
    # At the edge: the survival test decodes one such video, committed, for a fixed outcome.
    "hd-capped-480-225": ("social-hd", 2000, "h264-capped", "480x854", 225),
    "hd-capped-480-250": ("social-hd", 2000, "h264-capped", "480x854", 250),
}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   stdin=subprocess.DEVNULL)


def rendition(src, dst, codec, size, kbps, work):
    """Two passes at an average rate, the way a platform makes one rung of its ladder."""
    w, h = size.split("x")
    scale = ["-vf", f"scale={w}:{h}"]
    rate = ["-b:v", f"{kbps}k"]
    log = os.path.join(work, "pass")
    if codec == "h264-capped":
        ffmpeg("-i", src, *scale, "-c:v", "libx264", "-preset", "veryfast", *rate,
               "-maxrate", f"{kbps}k", "-bufsize", f"{2 * kbps}k", "-pix_fmt", "yuv420p", "-an", dst)
        return
    if codec == "h264":
        enc = ["-c:v", "libx264", "-preset", "slow", *rate, "-passlogfile", log]
    elif codec == "vp9":
        enc = ["-c:v", "libvpx-vp9", "-deadline", "good", "-cpu-used", "4", *rate,
               "-passlogfile", log]
    elif codec == "av1":
        enc = ["-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1", *rate, "-passlogfile", log]
    else:
        raise ValueError(codec)
    null = os.path.join(work, "pass1" + (".webm" if codec != "h264" else ".mp4"))
    ffmpeg("-i", src, *scale, *enc, "-pass", "1", "-an", null)
    ffmpeg("-i", src, *scale, *enc, "-pass", "2", "-pix_fmt", "yuv420p", "-an", dst)
    os.remove(null)


def rate_of(path):
    """The rendition's average rate in kilobits per second."""
    seconds = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                    "-of", "csv=p=0", path], capture_output=True, text=True,
                                   check=True).stdout.strip())
    return os.path.getsize(path) * 8 / 1000 / seconds


def run_profile(fg, profile, size, rows, encode_args, work):
    """One fresh input and its upload, then every rendition of `rows` from that upload."""
    os.makedirs(work, exist_ok=True)
    body = os.urandom(size)
    with open(os.path.join(work, "in.bin"), "wb") as f:
        f.write(body)
    with open(os.path.join(work, "pass.txt"), "w") as f:
        f.write("rendition passphrase\n")
    env = dict(os.environ, TMPDIR=work)
    r = subprocess.run([fg, "encode", "-in", "in.bin", "-out", "up.mp4", "-profile", profile,
                        "-passphrase-file", "pass.txt", *KDF, *encode_args], cwd=work, env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        return {name: (False, "encode: " + r.stderr.strip(), 0) for name in rows}
    results = {}
    for name in rows:
        _, _, codec, dims, kbps = ROWS[name]
        out = os.path.join(work, f"{name}." + ("mp4" if codec.startswith("h264") else "webm"))
        rendition(os.path.join(work, "up.mp4"), out, codec, dims, kbps, work)
        real = rate_of(out)
        back = os.path.join(work, "back.bin")
        r = subprocess.run([fg, "decode", "-in", out, "-out", "back.bin", "-force", "-profile",
                            profile, "-passphrase-file", "pass.txt"], cwd=work, env=env,
                           capture_output=True, text=True)
        ok = r.returncode == 0 and open(back, "rb").read() == body
        why = (r.stderr.strip().splitlines() or ["bytes differ"])[-1] if not ok else ""
        results[name] = (ok, why, real)
        if os.path.exists(back):
            os.remove(back)
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "release", "ferroglyph"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--encode-args", default="")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep")
    a = ap.parse_args()
    fg = os.path.abspath(a.bin)
    top = a.keep or tempfile.mkdtemp(prefix="fg-renditions-")
    names = a.rows.split(",")
    try:
        # Rows of one profile and input size share each run's upload.
        groups = {}
        for name in names:
            groups.setdefault(ROWS[name][:2], []).append(name)
        for (profile, size), rows in groups.items():
            def one(i, profile=profile, size=size, rows=rows):
                work = os.path.join(top, f"{profile}-{size}-{i}")
                try:
                    return run_profile(fg, profile, size, rows, a.encode_args.split(), work)
                finally:
                    if not a.keep:
                        shutil.rmtree(work, ignore_errors=True)

            with ThreadPoolExecutor(a.jobs) as pool:
                runs = list(pool.map(one, range(a.runs)))
            for name in rows:
                row = ROWS[name]
                results = [run[name] for run in runs]
                good = sum(1 for r in results if r[0])
                rate = sorted(r[2] for r in results)[len(results) // 2]
                print(f"{name:22} {row[0]:9} {row[1]:>6} B  {row[2]:4} {row[3]:>9} {row[4]:>5} kb/s "
                      f"(median {rate:6.1f} kb/s out)  {good:>2} of {a.runs}", flush=True)
                for r in results:
                    if not r[0]:
                        print(f"    {r[1]}", flush=True)
    finally:
        if not a.keep:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
