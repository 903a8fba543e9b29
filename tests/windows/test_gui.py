"""`ferroglyph.exe gui -no-browser` under Wine: the address it prints, the page and its token
cookie, API answers over loopback with the cookie alone, an identity store whose path is not
ASCII, and Ctrl-C ending the server with nothing left holding its output pipes."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

BIN = os.environ["FERROGLYPH_BIN"]
BANNER = re.compile(r"\AFerroGlyph interface on 127\.0\.0\.1:(\d+)\n"
                    r"  Loopback only, not reachable from the network\.\n"
                    r"  Stop it with Ctrl-C\.\n"
                    r"\n"
                    r"  (http://127\.0\.0\.1:\1/\?token=([0-9a-f]{32}))\n\Z")
# Wine starts a program in a few seconds here; the first lines come well within this.
START_TIMEOUT = 120


def read_lines(stream, count, timeout):
    """The first `count` lines of a pipe, or fewer when the time runs out or the pipe ends."""
    lines = []

    def reader():
        for _ in range(count):
            line = stream.readline()
            if not line:
                break
            lines.append(line.decode("utf-8", "replace"))

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    t.join(timeout)
    return list(lines)


class Gui(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fg-wine-gui-")
        # A store directory whose name lies outside every single-byte code page.
        self.store = os.path.join(self.root, "störe-身份")
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "TMPDIR": os.path.join(self.root, "tmp"),
            "FERROGLYPH_HOME": self.store,
            "LANG": "C.UTF-8",
        }
        os.makedirs(env["TMPDIR"])
        self.proc = subprocess.Popen([BIN, "gui", "-no-browser"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     cwd=self.root)
        self.banner = "".join(read_lines(self.proc.stdout, 5, START_TIMEOUT))
        m = BANNER.match(self.banner)
        if not m:
            self.stop(signal.SIGKILL)
            self.fail(f"unexpected output: {self.banner!r}")
        self.port, self.url, self.token = int(m.group(1)), m.group(2), m.group(3)

    def tearDown(self):
        if self.proc.poll() is None:
            self.stop(signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)

    def stop(self, sig):
        """Sends `sig`, then waits for the exit and for both pipes to end; gives the status and
        what was left on the pipes."""
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, out, err

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            h = {"Host": f"127.0.0.1:{self.port}"}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def test_page_cookie_api_and_ctrl_c(self):
        # The printed address opens the page, which hands the token over as a cookie.
        path = self.url[len(f"http://127.0.0.1:{self.port}"):]
        status, h, data = self.request("GET", path)
        self.assertEqual(status, 200, data)
        self.assertEqual(h["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(h.get_all("Set-Cookie"),
                         [f"ferroglyph_token={self.token}; Path=/; HttpOnly; SameSite=Strict"])
        page = data.decode()
        self.assertIn(f'data-token="{self.token}"', page)
        self.assertIn("Version 0.7.0", page)
        cookie = {"Cookie": f"ferroglyph_token={self.token}"}

        # With the cookie alone the API answers; without any token it refuses.
        status, h, data = self.request("GET", "/api/profiles", cookie)
        self.assertEqual((status, h["Content-Type"]), (200, "application/json"), data)
        self.assertEqual([p["name"] for p in json.loads(data)], ["archive", "social", "social-hd"])
        status, _, data = self.request("GET", "/api/profiles")
        self.assertEqual((status, data), (401, b"missing or invalid token\n"))

        # An identity installed into, and read back from, a store whose path is not ASCII.
        status, _, data = self.request("GET", "/api/identity", cookie)
        self.assertEqual(status, 200, data)
        self.assertFalse(json.loads(data)["exists"])
        # What changes something also carries the header the page's script sends.
        form = {"Content-Type": "application/x-www-form-urlencoded", **cookie,
                "X-FerroGlyph-Token": self.token}
        body = urllib.parse.urlencode({"noPassphrase": "1"})
        status, _, data = self.request("POST", "/api/identity/install", form, body)
        self.assertEqual(status, 200, data)
        installed = json.loads(data)
        # The program joins the store and the file name with the Windows separator.
        key = self.store + "\\identity.fglykey"
        self.assertEqual(installed["path"], key)
        with open(os.path.join(self.store, "identity.fglykey")) as f:
            self.assertTrue(f.read().startswith("ferroglyph-secret-v1:"))
        status, _, data = self.request("GET", "/api/identity", cookie)
        shown = json.loads(data)
        self.assertEqual((status, shown["exists"], shown["path"], shown["fingerprint"]),
                         (200, True, key, installed["fingerprint"]), data)
        status, _, data = self.request("POST", "/api/identity/install", form, body)
        self.assertEqual(status, 409, data)
        self.assertEqual(json.loads(data)["error"],
                         f"an identity already exists at {key}. Replacing it destroys access to "
                         "everything encrypted to it")

        # Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event) ends the server with the
        # interrupted status, and no Wine process keeps the output pipes open after it.
        code, out, err = self.stop(signal.SIGINT)
        self.assertEqual(code, 130, (out, err))
        with self.assertRaises(ConnectionRefusedError):
            self.request("GET", "/api/profiles", cookie)


if __name__ == "__main__":
    unittest.main()
