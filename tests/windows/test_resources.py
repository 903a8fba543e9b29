"""The resources ferroglyph.exe carries: two icon groups, the version record and the manifest."""
import os
import re
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

EXE = os.environ["FG_EXE"]
WRESTOOL = os.environ.get("FG_WRESTOOL", "wrestool")
ICOTOOL = os.environ.get("FG_ICOTOOL", "icotool")
ICONS = os.path.join(os.path.dirname(EXE), "res", "icons")
SIZES = [256, 128, 64, 48, 32, 24, 16]


def wrestool(*args):
    return subprocess.run([WRESTOOL, *args, EXE], capture_output=True, check=True).stdout


def version_blocks(data, offset=0, end=None):
    """Parses VS_VERSIONINFO-style blocks into (key, value bytes, value type, children)."""
    end = len(data) if end is None else end
    blocks = []
    while offset + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            break
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = data[value_at:value_at + value_size]
        children_at = (value_at + value_size + 3) & ~3
        children = version_blocks(data, children_at, offset + length)
        blocks.append((key, value, kind, children))
        offset = (offset + length + 3) & ~3
    return blocks


class Resources(unittest.TestCase):
    def test_two_icon_groups_in_order_with_seven_sizes(self):
        listing = wrestool("-l").decode()
        self.assertEqual(re.findall(r"--type=14 --name=(\S+) ", listing), ["1", "2"], listing)
        # Group 1 (icon index 0) is the program's mark, group 2 (index 1) the container.
        groups = [("1", "ferroglyph", "container"), ("2", "container", "ferroglyph")]
        with tempfile.TemporaryDirectory() as tmp:
            for name, own, other in groups:
                with self.subTest(group=name):
                    ico = os.path.join(tmp, f"{name}.ico")
                    with open(ico, "wb") as f:
                        f.write(wrestool("-x", "--type=14", f"--name={name}"))
                    entries = subprocess.run([ICOTOOL, "-l", ico], capture_output=True, text=True,
                                             check=True).stdout
                    found = [(int(w), int(h), int(d)) for w, h, d in re.findall(
                        r"--width=(\d+) --height=(\d+) --bit-depth=(\d+)", entries)]
                    self.assertEqual(sorted(found, reverse=True), [(s, s, 32) for s in SIZES], entries)
                    # The 256-pixel image is kept as the PNG rendered from the group's own SVG.
                    with open(ico, "rb") as f:
                        data = f.read()
                    for svg, expected in ((own, True), (other, False)):
                        with open(os.path.join(ICONS, f"{svg}-256.png"), "rb") as f:
                            self.assertEqual(f.read() in data, expected, svg)

    def test_version_record(self):
        data = wrestool("-x", "--raw", "--type=16")
        (key, fixed, _, children), = version_blocks(data)
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls), (0x00000007, 0, 0x00000007, 0))
        strings = {}
        for child_key, _, _, tables in children:
            if child_key == "StringFileInfo":
                for _, _, _, pairs in tables:
                    for k, v, _, _ in pairs:
                        strings[k] = v.decode("utf-16-le").rstrip("\0")
        self.assertEqual((strings.get("FileVersion"), strings.get("ProductVersion"),
                          strings.get("ProductName")), ("0.7.0.0", "0.7.0.0", "FerroGlyph"), strings)

    def test_manifest(self):
        root = ET.fromstring(wrestool("-x", "--raw", "--type=24", "--name=1"))

        def text(tag):
            (e,) = [e for e in root.iter() if e.tag.endswith("}" + tag)]
            return e

        self.assertEqual(text("requestedExecutionLevel").get("level"), "asInvoker")
        self.assertEqual(text("longPathAware").text, "true")
        self.assertEqual(text("dpiAware").text, "true")
        self.assertEqual(text("dpiAwareness").text, "system")
        supported = {e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")}
        self.assertEqual(supported, {
            "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
            "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
            "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
        })


if __name__ == "__main__":
    unittest.main()
