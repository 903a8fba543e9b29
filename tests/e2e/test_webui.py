"""The browser interface's server over real HTTP: the guard, the router, and every endpoint."""
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from fg import BIN, sanitized

ADDRESS_LINE = re.compile(r"^  (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))\n$")
SECURITY_HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Content-Security-Policy": "default-src 'self'; frame-ancestors 'none'",
    "Referrer-Policy": "no-referrer",
}
PASS = "correct horse"
BOTH_KEYS = ("give a passphrase or a recipient, not both: a container is locked by one key, so "
             "empty the passphrase to seal to the recipient, or the recipient to seal under the "
             "passphrase")


class Server:
    """A running `ferroglyph gui -no-browser` whose temporary, home and store directories all
    lie inside `root`."""

    def __init__(self, root):
        self.root = root
        self.tmp = os.path.join(root, "tmp")
        self.home = os.path.join(root, "home")
        self.store = os.path.join(root, "store")
        for d in (self.tmp, self.home):
            os.makedirs(d, exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "FERROGLYPH_HOME": self.store,
            "XDG_CONFIG_HOME": os.path.join(root, "xdg"),
            "LANG": "C.UTF-8",
        }
        self.proc = subprocess.Popen([BIN, "gui", "-no-browser"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=root)
        lines = [self.proc.stdout.readline().decode() for _ in range(5)]
        self.banner = "".join(lines)
        m = ADDRESS_LINE.match(lines[4])
        if not m:
            self.stop()
            raise AssertionError(f"unexpected output: {self.banner!r}")
        self.url, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        self.host = f"127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def request(self, method, path, body=None, headers=None, host=None, token=True):
        """Sends one request; host=None uses the listener's address, host="" sends none."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            h = dict(headers or {})
            if token and "X-FerroGlyph-Token" not in h:
                h["X-FerroGlyph-Token"] = self.token
            if host is None:
                host = self.host
            if host != "":
                conn.putheader("Host", host)
            if body is not None and "Content-Length" not in h:
                h["Content-Length"] = str(len(body))
            for k, v in h.items():
                conn.putheader(k, v)
            conn.endheaders()
            if body is not None:
                if isinstance(body, (bytes, bytearray)):
                    conn.send(body)
                else:
                    for piece in body:
                        conn.send(piece)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.headers, data
        finally:
            conn.close()

    def post_form(self, path, fields=(), files=(), headers=None):
        body, ctype = multipart(fields, files)
        h = {"Content-Type": ctype}
        h.update(headers or {})
        return self.request("POST", path, body=body, headers=h)

    def json(self, method, path, **kw):
        status, headers, data = self.request(method, path, **kw)
        return status, headers, json.loads(data, object_pairs_hook=list)

    def children(self, name):
        """The server's child processes called `name`."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == self.proc.pid and comm == name:
                found.append(int(pid))
        return found


def multipart(fields=(), files=()):
    """A multipart/form-data body: fields are (name, value), files (name, filename, bytes)."""
    boundary = "fgtest" + uuid.uuid4().hex
    out = bytearray()
    for name, value in fields:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode()
        out += value.encode() if isinstance(value, str) else value
        out += b"\r\n"
    for name, filename, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
        out += data
        out += b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


def wait_empty(test, directory):
    """Waits until directory is empty: files are removed just after the answer was sent."""
    deadline = time.monotonic() + 60
    while os.listdir(directory):
        test.assertLess(time.monotonic(), deadline, f"left behind: {os.listdir(directory)}")
        time.sleep(0.02)


def error_of(data):
    return json.loads(data)["error"]


class ServerCase(unittest.TestCase):
    """One server per test class, in a temporary directory of its own."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="fg-webui-")
        cls.srv = Server(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.root, ignore_errors=True)


class GuardTest(ServerCase):
    def test_no_browser_output(self):
        self.assertRegex(
            self.srv.banner,
            r"\AFerroGlyph interface on 127\.0\.0\.1:(\d+)\n"
            r"  Loopback only, not reachable from the network\.\n"
            r"  Stop it with Ctrl-C\.\n"
            r"\n"
            r"  http://127\.0\.0\.1:\1/\?token=[0-9a-f]{32}\n\Z")

    def test_host_header(self):
        p = self.srv.port
        cases = [
            ("listener address", f"127.0.0.1:{p}", 200),
            ("localhost with port", f"localhost:{p}", 200),
            ("localhost without port", "localhost", 403),
            ("upper-case name", f"LOCALHOST:{p}", 403),
            ("IPv6 loopback", f"[::1]:{p}", 403),
            ("other port", f"127.0.0.1:{p + 1 if p < 65535 else p - 1}", 403),
            ("address without port", "127.0.0.1", 403),
            ("other site", "example.com", 403),
            ("no Host header", "", 403),
        ]
        for name, host, want in cases:
            with self.subTest(name):
                status, headers, data = self.srv.request("GET", "/api/profiles", host=host)
                self.assertEqual(status, want, data)
                if want == 403:
                    self.assertEqual(data, b"unexpected Host header\n")
                    self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_origin_header(self):
        p = self.srv.port
        cases = [
            ("listener origin", f"http://127.0.0.1:{p}", 200),
            ("localhost origin", f"http://localhost:{p}", 200),
            ("secure scheme", f"https://127.0.0.1:{p}", 403),
            ("scheme in capitals", f"HTTP://127.0.0.1:{p}", 403),
            ("null", "null", 403),
            ("trailing slash", f"http://127.0.0.1:{p}/", 403),
            ("other site", "http://evil.example", 403),
            ("other port", f"http://127.0.0.1:{p + 1 if p < 65535 else p - 1}", 403),
        ]
        for name, origin, want in cases:
            with self.subTest(name):
                status, _, data = self.srv.request("GET", "/api/profiles",
                                                   headers={"Origin": origin})
                self.assertEqual(status, want, data)
                if want == 403:
                    self.assertEqual(data, b"cross-origin request refused\n")
        status, _, _ = self.srv.request("GET", "/api/profiles")
        self.assertEqual(status, 200, "no Origin header passes")

    def test_token_carriers(self):
        t = self.srv.token
        cookie = {"Cookie": f"ferroglyph_token={t}"}
        cases = [
            ("header", "GET", "/api/profiles", {"X-FerroGlyph-Token": t}, 200),
            ("header name in other case", "GET", "/api/profiles", {"x-ferroglyph-token": t}, 200),
            ("cookie", "GET", "/api/profiles", cookie, 200),
            ("cookie among others", "GET", "/api/profiles",
             {"Cookie": f"a=b; ferroglyph_token={t}; c=d"}, 200),
            ("wrong cookie, right header", "GET", "/api/profiles",
             {"Cookie": "ferroglyph_token=" + "0" * 32, "X-FerroGlyph-Token": t}, 200),
            ("wrong header, right query", "GET", f"/api/profiles?token={t}",
             {"X-FerroGlyph-Token": "x"}, 200),
            ("query on the root", "GET", f"/?token={t}", {}, 200),
            ("query on an asset", "GET", f"/app.css?x=1&token={t}", {}, 200),
            ("31 characters", "GET", "/api/profiles", {"X-FerroGlyph-Token": t[:31]}, 401),
            ("33 characters", "GET", "/api/profiles", {"X-FerroGlyph-Token": t + "0"}, 401),
            ("upper case", "GET", "/api/profiles", {"X-FerroGlyph-Token": t.upper()}, 401),
            ("wrong cookie only", "GET", "/api/profiles",
             {"Cookie": "ferroglyph_token=" + "0" * 32}, 401),
            ("cookie of another name", "GET", "/api/profiles", {"Cookie": f"token={t}"}, 401),
            ("none", "GET", "/api/profiles", {}, 401),
            ("none, unknown path", "GET", "/no/such/path", {}, 401),
            ("none, POST to the root", "POST", "/", {}, 401),
            # What changes something needs the page's header: the cookie or the address alone
            # do not do.
            ("POST with the header", "POST", "/api/keygen", {"X-FerroGlyph-Token": t}, 200),
            ("POST with the cookie alone", "POST", "/api/keygen", cookie, 403),
            ("POST with the query alone", "POST", f"/api/keygen?token={t}", {}, 403),
            ("POST with the cookie and a wrong header", "POST", "/api/identity/install",
             {**cookie, "X-FerroGlyph-Token": "0" * 32}, 403),
        ]
        for name, method, path, headers, want in cases:
            with self.subTest(name):
                status, h, data = self.srv.request(method, path, headers=headers, token=False)
                self.assertEqual(status, want, data)
                if want == 401:
                    self.assertEqual(data, b"missing or invalid token\n")
                    self.assertEqual(h["Content-Type"], "text/plain; charset=utf-8")
                if want == 403:
                    self.assertEqual(data, b"this request must carry the X-FerroGlyph-Token "
                                           b"header the page sends\n")

    def test_first_refusal_wins(self):
        cases = [
            ("bad host, bad origin, no token", "nowhere:1", "http://evil", 403,
             b"unexpected Host header\n"),
            ("bad origin, no token", None, "http://evil", 403, b"cross-origin request refused\n"),
        ]
        for name, host, origin, want, body in cases:
            with self.subTest(name):
                status, _, data = self.srv.request("GET", "/x", headers={"Origin": origin},
                                                   host=host, token=False)
                self.assertEqual((status, data), (want, body))

    def test_security_headers_on_every_answer(self):
        cases = [
            ("page", "GET", "/", {}, None, True, 200),
            ("api", "GET", "/api/profiles", {}, None, True, 200),
            ("401", "GET", "/api/profiles", {}, None, False, 401),
            ("403 host", "GET", "/", {}, "evil:80", True, 403),
            ("403 origin", "GET", "/", {"Origin": "null"}, None, True, 403),
            ("404", "GET", "/index.html", {}, None, True, 404),
            ("405", "POST", "/", {}, None, True, 405),
            ("400 json", "POST", "/api/seal", {}, None, True, 400),
        ]
        for name, method, path, headers, host, token, want in cases:
            with self.subTest(name):
                status, h, _ = self.srv.request(method, path, headers=headers, host=host,
                                                token=token, body=b"" if method == "POST" else None)
                self.assertEqual(status, want)
                for k, v in SECURITY_HEADERS.items():
                    self.assertEqual(h[k], v, k)

    def test_unparsable_request_answer(self):
        # A request Beast cannot parse is answered before any handler runs: 400, closed, and
        # the same security headers as every other answer.
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=30) as sock:
            sock.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 400 Bad Request")
        h = dict(line.split(": ", 1) for line in lines[1:])
        for k, v in SECURITY_HEADERS.items():
            self.assertEqual(h.get(k), v, k)
        self.assertEqual(h.get("Connection"), "close")
        self.assertEqual(body, b"400 Bad Request")

    def test_page_cookie_and_placeholders(self):
        status, h, data = self.srv.request("GET", "/", token=False,
                                           headers={"Cookie": "x=1"}, body=None)
        self.assertEqual(status, 401)
        status, h, data = self.srv.request("GET", f"/?token={self.srv.token}", token=False)
        self.assertEqual(status, 200)
        self.assertEqual(h["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(h.get_all("Set-Cookie"),
                         [f"ferroglyph_token={self.srv.token}; Path=/; HttpOnly; SameSite=Strict"])
        page = data.decode()
        self.assertIn(f'data-token="{self.srv.token}"', page)
        self.assertIn("Version 0.7.0", page)
        self.assertNotIn("{{TOKEN}}", page)
        self.assertNotIn("{{VERSION}}", page)

    def test_router(self):
        cases = [
            ("HEAD of the page", "HEAD", "/", 200, None, b""),
            ("HEAD of an API route", "HEAD", "/api/profiles", 200, None, b""),
            ("not a route", "GET", "/index.html", 404, None, b"404 page not found\n"),
            ("no prefix match", "GET", "/api/profiles/x", 404, None, b"404 page not found\n"),
            ("POST to a GET route", "POST", "/", 405, "GET, HEAD", None),
            ("GET of a POST route", "GET", "/api/seal", 405, "POST", None),
            ("DELETE of an API route", "DELETE", "/api/tools", 405, "GET, HEAD", None),
            ("query plays no part", "GET", "/api/tools?profile=x", 200, None, None),
        ]
        for name, method, path, want, allow, body in cases:
            with self.subTest(name):
                status, h, data = self.srv.request(method, path)
                self.assertEqual(status, want, data)
                if allow is not None:
                    self.assertEqual(h["Allow"], allow)
                if body is not None:
                    self.assertEqual(data, body)
        status, h, data = self.srv.request("HEAD", "/app.js")
        self.assertEqual(int(h["Content-Length"]), len(self.srv.request("GET", "/app.js")[2]))
        self.assertEqual(h["Content-Type"], "text/javascript; charset=utf-8")
        self.assertEqual(self.srv.request("GET", "/app.css")[1]["Content-Type"],
                         "text/css; charset=utf-8")

    def test_many_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=60)
        try:
            for _ in range(5):
                conn.request("GET", "/api/profiles",
                             headers={"Host": self.srv.host, "X-FerroGlyph-Token": self.srv.token})
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                resp.read()
        finally:
            conn.close()


class BrowserTest(unittest.TestCase):
    def test_the_browser_is_opened_on_a_private_page_not_on_the_token(self):
        root = tempfile.mkdtemp(prefix="fg-webui-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        tmp, bindir, seen = (os.path.join(root, d) for d in ("tmp", "bin", "seen"))
        for d in (tmp, bindir, seen):
            os.makedirs(d)
        # The stand-in browser records its arguments, and the page it was given as it found it.
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s\\n' \"$@\" > '{seen}/args.tmp'\n"
                    "page=$(printf '%s' \"$1\" | sed 's|^file://||')\n"
                    f"cp \"$page\" '{seen}/page'\n"
                    f"stat -c '%a' \"$page\" \"$(dirname \"$page\")\" > '{seen}/modes'\n"
                    f"mv '{seen}/args.tmp' '{seen}/args'\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        env = {"PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": root, "TMPDIR": tmp, "FERROGLYPH_HOME": os.path.join(root, "store"),
               "LANG": "C.UTF-8"}
        proc = subprocess.Popen([BIN, "gui"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, cwd=root)
        try:
            port = int(re.search(rb"127\.0\.0\.1:(\d+)", proc.stdout.readline()).group(1))
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(seen, "args")):
                self.assertLess(time.monotonic(), deadline, "the browser was never started")
                time.sleep(0.05)
            with open(os.path.join(seen, "args")) as f:
                args = f.read().splitlines()
            self.assertEqual(len(args), 1, args)
            self.assertRegex(args[0], r"^file://" + re.escape(tmp) + r"/ferroglyph-open-")
            self.assertNotIn("token", args[0])
            with open(os.path.join(seen, "modes")) as f:
                self.assertEqual(f.read().split(), ["600", "700"])
            with open(os.path.join(seen, "page")) as f:
                page = f.read()
            url = re.search(r'content="0;url=(http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]{32})"',
                            page)
            self.assertIsNotNone(url, page)
            self.assertEqual(int(url.group(2)), port)
            # The address in the page is the one that lets the browser in.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", url.group(1)[len(f"http://127.0.0.1:{port}"):])
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=60)
        # Stopped, the server leaves nothing behind, the page with the token least of all.
        self.assertEqual(os.listdir(tmp), [])


class UsageTest(unittest.TestCase):
    def test_help(self):
        proc = subprocess.run([BIN, "gui", "-h"], capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr.decode(),
                         "Usage: ferroglyph gui [-no-browser]\n\n"
                         "  -no-browser\n"
                         "    \tprint the address instead of opening a browser\n")


class ProfilesAndKeysTest(ServerCase):
    def test_profiles(self):
        status, h, data = self.srv.json("GET", "/api/profiles")
        self.assertEqual(status, 200)
        self.assertEqual([dict(e)["name"] for e in data], ["archive", "social", "social-hd"])
        for e in data:
            self.assertEqual([k for k, _ in e], ["name", "summary", "perFrame", "overhead",
                                                 "evidence", "evidenceNote", "bytesPerSecond", "hold"])
            d = dict(e)
            self.assertIn(d["evidence"], ("local", "platform", "unmeasured"))
            self.assertGreater(d["perFrame"], 0)
            # Each picture carries perFrame bytes and is shown for `hold` of the 30 frames a second.
            self.assertEqual(d["bytesPerSecond"] * d["hold"], d["perFrame"] * 30)
        self.assertEqual([dict(e)["hold"] for e in data], [1, 3, 6])

    def test_keygen(self):
        status, h, data = self.srv.json("POST", "/api/keygen", body=b"")
        self.assertEqual(status, 200)
        self.assertEqual([k for k, _ in data], ["private", "public", "short"])
        d = dict(data)
        self.assertTrue(d["private"].startswith("ferroglyph-secret-v1:"))
        self.assertTrue(d["public"].startswith("ferroglyph-public-v1:"))
        self.assertRegex(d["short"], r"^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$")
        other = dict(self.srv.json("POST", "/api/keygen", body=b"")[2])
        self.assertNotEqual(other["private"], d["private"])
        self.assertFalse(os.path.exists(self.srv.store), "keygen writes nothing")

    def test_tools(self):
        status, h, data = self.srv.json("GET", "/api/tools")
        self.assertEqual(status, 200)
        keys = [k for k, _ in data]
        self.assertEqual(keys, sorted(keys))
        d = dict(data)
        self.assertIs(d["ffmpeg"], True)
        self.assertTrue(os.path.isabs(d["ffmpegPath"]))
        self.assertIn("ytdlp", d)


class IdentityTest(ServerCase):
    def test_install_and_show(self):
        path = os.path.join(self.srv.store, "identity.fglykey")
        status, _, data = self.srv.json("GET", "/api/identity")
        self.assertEqual(status, 200)
        self.assertEqual(data, [("exists", False), ("locked", False), ("path", path),
                                ("fingerprint", ""), ("publicPath", ""),
                                ("publicMissing", False)])
        steps = [
            ("no passphrase", [], 400,
             "a passphrase is required, or tick the box to store the identity unprotected"),
            ("short passphrase", [("passphrase", "1234567")], 400,
             "passphrase is 7 bytes, the minimum is 8"),
            ("short in bytes", [("passphrase", "ééé")], 400,
             "passphrase is 6 bytes, the minimum is 8"),
            ("unprotected", [("noPassphrase", "1")], 200, None),
            ("exists", [("noPassphrase", "1")], 409,
             f"an identity already exists at {path}. Replacing it destroys access to "
             "everything encrypted to it"),
            ("force not 1", [("noPassphrase", "1"), ("force", "true")], 409, None),
        ]
        for name, fields, want, message in steps:
            with self.subTest(name):
                resp = self.srv.post_form("/api/identity/install", fields)
                self.assertEqual(resp[0], want, resp[2])
                if message is not None and want != 200:
                    self.assertEqual(error_of(resp[2]), message)
        with open(path) as f:
            first = f.read()
        self.assertTrue(first.startswith("ferroglyph-secret-v1:"))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

        # Replaced with force, locked this time, through a URL-encoded form.
        status, _, data = self.srv.json(
            "POST", "/api/identity/install",
            body=f"passphrase={PASS.replace(' ', '+')}&force=1".encode(),
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200, data)
        self.assertEqual([k for k, _ in data],
                         ["fingerprint", "path", "protected", "publicPath", "public"])
        d = dict(data)
        self.assertEqual(d["path"], path)
        self.assertIs(d["protected"], True)
        self.assertEqual(d["publicPath"], os.path.join(self.srv.store, "identity.fglypub"))
        # The public half as written beside it, for the page to offer.
        with open(d["publicPath"]) as f:
            self.assertEqual(d["public"], f.read().strip())
        with open(path) as f:
            self.assertTrue(f.read().startswith("ferroglyph-locked-v1:"))

        status, _, shown = self.srv.json("GET", "/api/identity")
        self.assertEqual(dict(shown), {"exists": True, "locked": True, "path": path,
                                       "fingerprint": d["fingerprint"],
                                       "publicPath": d["publicPath"], "publicMissing": False})
        os.remove(d["publicPath"])
        self.assertIs(dict(self.srv.json("GET", "/api/identity")[2])["publicMissing"], True)


class SealOpenTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recipient = dict(cls.srv.json("POST", "/api/keygen", body=b"")[2])
        cls.signer = dict(cls.srv.json("POST", "/api/keygen", body=b"")[2])

    def seal(self, fields, data=b"hello, interface\n" * 10, name="report.pdf"):
        return self.srv.post_form("/api/seal", fields, [("file", name, data)])

    def open(self, sealed, fields):
        return self.srv.post_form("/api/open", fields, [("file", "x.fgly", sealed)])

    def test_seal_errors(self):
        body, ctype = multipart([("passphrase", PASS)], [])
        cases = [
            ("no file", self.srv.post_form("/api/seal", [("passphrase", PASS)]), 400,
             "no file submitted: the form has no file part named \"file\""),
            ("not multipart", self.srv.request("POST", "/api/seal", body=b"a=b",
                                               headers={"Content-Type": "text/plain"}), 400,
             "reading the form: request Content-Type isn't multipart/form-data"),
            ("cut short", self.srv.request("POST", "/api/seal", body=body[:-10],
                                           headers={"Content-Type": ctype}), 400,
             "reading the form: multipart: unexpected end of the body"),
            ("no passphrase", self.seal([]), 400, "supply a passphrase or a recipient"),
            ("7 bytes", self.seal([("passphrase", "1234567")]), 400,
             "passphrase is 7 bytes, the minimum for sealing is 8"),
            ("3 two-byte characters", self.seal([("passphrase", "ééé")]), 400,
             "passphrase is 6 bytes, the minimum for sealing is 8"),
            ("locked signer without passphrase",
             self.seal([("passphrase", PASS), ("sign", "ferroglyph-locked-v1:AAAA")]), 400,
             "this identity is protected; supply its passphrase"),
            ("file and address", self.seal([("passphrase", PASS), ("url", "https://x.test/v")]),
             400, "give a file or an address, not both"),
            # One key locks a container: neither is dropped in silence.
            ("passphrase and recipient",
             self.seal([("passphrase", PASS), ("to", self.recipient["public"])]), 400,
             BOTH_KEYS),
            ("estimate with passphrase and recipient", self.srv.post_form(
                "/api/estimate", [("passphrase", PASS), ("to", self.recipient["public"]),
                                  ("profile", "archive")], [("file", "a.bin", b"abc")]), 400,
             BOTH_KEYS),
            ("identity given and this machine's", self.seal(
                [("passphrase", PASS), ("sign", self.signer["private"]), ("signStored", "1")]),
             400, "sign with the identity given or with this machine's, not both: empty the "
             "identity field to sign as this machine, or leave this machine's identity out"),
        ]
        for name, resp, want, message in cases:
            with self.subTest(name):
                self.assertEqual(resp[0], want, resp[2])
                self.assertEqual(resp[1]["Content-Type"], "application/json")
                self.assertEqual(error_of(resp[2]), message)
        status, _, data = self.seal([("to", "ferroglyph-public-v1:nope")])
        self.assertEqual(status, 400)
        self.assertTrue(error_of(data).startswith("crypt: malformed identity"), data)

    def test_passphrase_round_trip(self):
        original = os.urandom(3000)
        status, h, sealed = self.seal([("passphrase", PASS)], original, "dir\\sub/report.pdf")
        self.assertEqual(status, 200, sealed)
        self.assertEqual(h["Content-Type"], "application/octet-stream")
        self.assertEqual(h["Content-Disposition"], 'attachment; filename="report.pdf.fgly"')
        status, h, opened = self.open(sealed, [("passphrase", PASS)])
        self.assertEqual(status, 200, opened)
        self.assertEqual(opened, original)
        self.assertEqual(h["Content-Disposition"], 'attachment; filename="report.pdf"')
        self.assertEqual(h["X-FerroGlyph-Signer"], "")
        cases = [
            ("no passphrase", [], "this container needs a passphrase"),
            ("one wrong character", [("passphrase", "x")], None),
            ("signature required", [("passphrase", PASS), ("requireSignature", "1")],
             "a signature was required and this container carries none; nothing proves who "
             "produced it"),
            ("expected signer", [("passphrase", PASS), ("from", self.signer["public"])],
             "a signature was required and this container carries none; nothing proves who "
             "produced it"),
        ]
        for name, fields, message in cases:
            with self.subTest(name):
                status, _, data = self.open(sealed, fields)
                self.assertEqual(status, 400, data)
                if message is not None:
                    self.assertEqual(error_of(data), message)
                else:
                    self.assertTrue(error_of(data).startswith("crypt: authentication failed"),
                                    data)
        status, _, data = self.open(sealed, [("passphrase", PASS), ("requireSignature", "yes")])
        self.assertEqual(status, 200, "only \"1\" demands a signature")
        status, _, data = self.open(b"not a container at all", [("passphrase", PASS)])
        self.assertEqual(status, 400)
        self.assertTrue(error_of(data).startswith("crypt: "), data)

    def test_identity_round_trip_signed(self):
        original = b"to an identity\n" * 50
        status, _, sealed = self.seal([("to", self.recipient["public"]),
                                       ("sign", self.signer["private"])], original, "notes.txt")
        self.assertEqual(status, 200, sealed)
        rp, sp = self.recipient["public"], self.signer["public"]
        cases = [
            ("both signature fields empty", [("sign", self.recipient["private"])], 200, None),
            ("expected signer matches",
             [("sign", self.recipient["private"]), ("from", sp), ("requireSignature", "1")],
             200, None),
            ("passphrase given instead", [("passphrase", "ignored!")], 400,
             "this container is sealed to an identity; supply the private identity"),
            ("wrong identity", [("sign", self.signer["private"])], 400, None),
            ("other signer expected", [("sign", self.recipient["private"]), ("from", rp)], 400,
             f"signed by {self.signer['short']}, but {self.recipient['short']} was required"),
            ("expected signer unparsable",
             [("sign", self.recipient["private"]), ("from", "nonsense")], 400, None),
        ]
        for name, fields, want, message in cases:
            with self.subTest(name):
                status, h, data = self.open(sealed, fields)
                self.assertEqual(status, want, data)
                if want == 200:
                    self.assertEqual(data, original)
                    self.assertEqual(h["X-FerroGlyph-Signer"], self.signer["short"])
                    self.assertEqual(h["Content-Disposition"], 'attachment; filename="notes.txt"')
                elif message is not None:
                    self.assertEqual(error_of(data), message)
        self.assertTrue(error_of(self.open(
            sealed, [("sign", self.recipient["private"]), ("from", "nonsense")])[2])
            .startswith("expected signer: "))

    def test_locked_signer(self):
        # A locked identity made by the program itself, through the install endpoint's sibling:
        # the command line's keygen is not involved; the locked text comes from the store.
        resp = self.srv.post_form("/api/identity/install", [("passphrase", PASS), ("force", "1")])
        self.assertEqual(resp[0], 200, resp[2])
        with open(os.path.join(self.srv.store, "identity.fglykey")) as f:
            locked = f.read().strip()
        with open(os.path.join(self.srv.store, "identity.fglypub")) as f:
            pub = f.read().strip()
        cases = [
            ("no identity passphrase", [("passphrase", PASS), ("sign", locked)], 400,
             "this identity is protected; supply its passphrase"),
            ("right identity passphrase",
             [("passphrase", PASS), ("sign", locked), ("identityPassphrase", PASS)], 200, None),
        ]
        for name, fields, want, message in cases:
            with self.subTest(name):
                status, _, data = self.seal(fields)
                self.assertEqual(status, want, data)
                if message:
                    self.assertEqual(error_of(data), message)
                else:
                    status, h, _ = self.open(data, [("passphrase", PASS), ("from", pub)])
                    self.assertEqual(status, 200)

    def test_no_compress_only_for_1(self):
        zeros = bytes(20000)
        sizes = {}
        for value in ("1", "true", ""):
            status, _, sealed = self.seal([("passphrase", PASS), ("noCompress", value)], zeros)
            self.assertEqual(status, 200)
            sizes[value] = len(sealed)
        self.assertGreater(sizes["1"], 20000)
        self.assertLess(sizes["true"], 2000)
        self.assertEqual(sizes["true"], sizes[""])

    def test_estimate(self):
        status, _, data = self.srv.post_form(
            "/api/estimate", [("passphrase", PASS), ("profile", "archive")],
            [("file", "a.bin", os.urandom(5000))])
        self.assertEqual(status, 200, data)
        est = json.loads(data, object_pairs_hook=list)
        self.assertEqual([k for k, _ in est], ["evidence", "fps", "frames", "height", "hold",
                                               "profile", "sealed", "seconds", "width"])
        d = dict(est)
        self.assertEqual((d["profile"], d["width"], d["height"], d["fps"]),
                         ("archive", 1920, 1080, 30))
        self.assertGreater(d["sealed"], 5000)
        self.assertAlmostEqual(d["seconds"], d["frames"] / d["fps"])
        # A hold of the form's: one block and its lead-in, every picture shown twice.
        status, _, data = self.srv.post_form(
            "/api/estimate", [("passphrase", PASS), ("profile", "social"), ("hold", "2")],
            [("file", "a.bin", os.urandom(500))])
        self.assertEqual(status, 200, data)
        self.assertEqual((json.loads(data)["frames"], json.loads(data)["hold"]), (128, 2))
        cases = [
            ("7-byte passphrase", [("passphrase", "1234567"), ("profile", "archive")],
             "passphrase is 7 bytes, the minimum for sealing is 8"),
            ("unknown profile", [("passphrase", PASS), ("profile", "nope")], None),
            ("hold not a number", [("passphrase", PASS), ("profile", "social"), ("hold", "2x")],
             'hold: "2x" is not a number of frames'),
            ("hold too long", [("passphrase", PASS), ("profile", "social"), ("hold", "9")],
             'profile "social": each picture must be held for 1 to 8 frames, not 9'),
        ]
        for name, fields, message in cases:
            with self.subTest(name):
                status, _, data = self.srv.post_form("/api/estimate", fields,
                                                     [("file", "a.bin", b"abc")])
                self.assertEqual(status, 400, data)
                if message:
                    self.assertEqual(error_of(data), message)


class CostlyDerivationTest(ServerCase):
    def peak_resident_mib(self):
        with open(f"/proc/{self.srv.proc.pid}/status") as f:
            line = next(l for l in f if l.startswith("VmHWM:"))
        return int(line.split()[1]) / 1024

    def test_costly_derivations_run_one_at_a_time(self):
        # A container whose header asks for 512 MiB of Argon2id, opened by two clients at once:
        # the server derives one key after the other, so it never holds two such areas.
        data = os.urandom(1000)
        path = os.path.join(self.root, "costly.bin")
        with open(path, "wb") as f:
            f.write(data)
        env = dict(os.environ, P=PASS, HOME=self.srv.home, TMPDIR=self.srv.tmp)
        r = subprocess.run([BIN, "seal", "-in", path, "-passphrase-env", "P", "-kdf-time", "1",
                            "-kdf-memory", "524288", "-kdf-lanes", "4"], env=env,
                           capture_output=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path + ".fgly", "rb") as f:
            sealed = f.read()
        self.assertLess(self.peak_resident_mib(), 256)

        answers = []

        def open_it():
            answers.append(self.srv.post_form("/api/open", [("passphrase", PASS)],
                                              [("file", "costly.bin.fgly", sealed)]))

        clients = [threading.Thread(target=open_it) for _ in range(2)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(timeout=600)
        self.assertEqual([(a[0], a[2]) for a in answers], [(200, data)] * 2)
        peak = self.peak_resident_mib()
        self.assertGreater(peak, 512)
        self.assertLess(peak, 512 + 256)


class VideoTest(ServerCase):
    def test_encode_decode_round_trip(self):
        original = os.urandom(2000)
        status, h, video = self.srv.post_form(
            "/api/encode", [("passphrase", PASS), ("profile", "archive")],
            [("file", "small.bin", original)])
        self.assertEqual(status, 200, video[:200])
        self.assertEqual(h["Content-Type"], "video/mp4")
        self.assertEqual(h["Content-Disposition"], 'attachment; filename="small.bin.mp4"')
        self.assertEqual(int(h["Content-Length"]), len(video))
        self.assertEqual(video[4:8], b"ftyp")
        status, h, data = self.srv.post_form(
            "/api/decode", [("passphrase", PASS), ("profile", "archive")],
            [("file", "CLIP.MP4", video)])
        self.assertEqual(status, 200, data)
        self.assertEqual(data, original)
        self.assertEqual(h["Content-Disposition"], 'attachment; filename="small.bin"')
        self.assertGreater(int(h["X-FerroGlyph-Frames"]), 0)
        self.assertEqual(h["X-FerroGlyph-Unreadable"], "0")
        self.assertEqual(h["X-FerroGlyph-Discarded"], "0")
        self.assertEqual(h["X-FerroGlyph-Signer"], "")
        wait_empty(self, self.srv.tmp)

    def test_video_errors(self):
        cases = [
            ("decode with both", "/api/decode",
             [("passphrase", PASS), ("profile", "archive"), ("url", "https://x.test/v")],
             [("file", "a.mp4", b"x")], 400, "give a file or an address, not both"),
            ("decode with neither", "/api/decode", [("passphrase", PASS), ("profile", "archive")],
             [], 400, "no file submitted: the form has no file part named \"file\""),
            ("encode without a file", "/api/encode", [("profile", "archive")], [], 400,
             "no file submitted: the form has no file part named \"file\""),
            ("encode, unknown profile", "/api/encode", [("passphrase", PASS), ("profile", "x")],
             [("file", "a", b"x")], 400, None),
            ("encode, short passphrase", "/api/encode",
             [("passphrase", "short"), ("profile", "archive")], [("file", "a", b"x")], 400,
             "passphrase is 5 bytes, the minimum for sealing is 8"),
            ("encode, passphrase and recipient", "/api/encode",
             [("passphrase", PASS), ("to", "ferroglyph-public-v1:x"), ("profile", "archive")],
             [("file", "a", b"x")], 400, BOTH_KEYS),
            ("decode of something that is no video", "/api/decode",
             [("passphrase", PASS), ("profile", "archive")], [("file", "CLIP.MOV", b"junk")],
             400, None),
        ]
        for name, path, fields, files, want, message in cases:
            with self.subTest(name):
                status, _, data = self.srv.post_form(path, fields, files)
                self.assertEqual(status, want, data)
                if message:
                    self.assertEqual(error_of(data), message)
        wait_empty(self, self.srv.tmp)

    def test_decode_address_refused(self):
        # The address checks run before yt-dlp is started; the download directory goes too.
        cases = [
            ("plain http", "http://127.0.0.1/v", "https"),
            ("loopback host", "https://127.0.0.1/v", "not a public address"),
        ]
        for name, url, fragment in cases:
            with self.subTest(name):
                status, _, data = self.srv.post_form(
                    "/api/decode", [("passphrase", PASS), ("profile", "archive"), ("url", url)])
                self.assertEqual(status, 400, data)
                self.assertIn(fragment, error_of(data))
                wait_empty(self, self.srv.tmp)

    def test_client_gone_during_encode(self):
        body, ctype = multipart([("passphrase", PASS), ("profile", "archive")],
                                [("file", "big.bin", os.urandom(200000))])
        sock = socket.create_connection(("127.0.0.1", self.srv.port))
        head = (f"POST /api/encode HTTP/1.1\r\nHost: {self.srv.host}\r\n"
                f"X-FerroGlyph-Token: {self.srv.token}\r\nContent-Type: {ctype}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        sock.sendall(head + body)
        deadline = time.monotonic() + 120
        while not self.srv.children("ffmpeg"):
            self.assertLess(time.monotonic(), deadline, "FFmpeg never started")
            time.sleep(0.05)
        self.assertTrue(any(n.endswith(".mp4") for n in os.listdir(self.srv.tmp)))
        sock.close()
        deadline = time.monotonic() + 120
        while self.srv.children("ffmpeg") or os.listdir(self.srv.tmp):
            self.assertLess(time.monotonic(), deadline,
                            f"left behind: {self.srv.children('ffmpeg')} {os.listdir(self.srv.tmp)}")
            time.sleep(0.05)
        # The server goes on serving.
        self.assertEqual(self.srv.request("GET", "/api/profiles")[0], 200)


class StoredIdentityTest(ServerCase):
    """An empty identity field stands for this machine's identity: opening uses it, and
    signStored=1 signs with it; a locked one needs identityPassphrase."""

    def install(self, fields):
        body, ctype = multipart(fields)
        status, _, data = self.srv.json("POST", "/api/identity/install", body=body,
                                         headers={"Content-Type": ctype})
        return status, dict(data) if status == 200 else data

    def post(self, path, fields, data, name):
        return self.srv.post_form(path, fields, [("file", name, data)])

    def test_open_and_sign_with_the_stored_identity(self):
        key_path = os.path.join(self.srv.store, "identity.fglykey")
        original = os.urandom(1500)
        status, plain = self.install([("noPassphrase", "1")])
        self.assertEqual(status, 200, plain)
        with open(os.path.join(self.srv.store, "identity.fglypub")) as f:
            self.assertEqual(plain["public"], f.read().strip())

        status, _, sealed = self.post("/api/seal", [("to", plain["public"]), ("signStored", "1")],
                                      original, "mine.bin")
        self.assertEqual(status, 200, sealed)
        for name, fields in [("fields empty", []),
                             ("signature demanded", [("requireSignature", "1"),
                                                     ("from", plain["public"])]),
                             ("stray identity passphrase", [("identityPassphrase", "x")])]:
            with self.subTest(name):
                status, h, data = self.post("/api/open", fields, sealed, "mine.bin.fgly")
                self.assertEqual(status, 200, data)
                self.assertEqual(data, original)
                self.assertEqual(h["X-FerroGlyph-Signer"], plain["fingerprint"])
        # Without signStored, nothing signs: the field left empty stays anonymous for the API.
        status, _, unsigned = self.post("/api/seal", [("to", plain["public"])], original, "u.bin")
        self.assertEqual(status, 200, unsigned)
        self.assertEqual(self.post("/api/open", [], unsigned, "u.bin.fgly")[1]["X-FerroGlyph-Signer"],
                         "")

        # Replaced by a locked identity: it asks for its passphrase, and the old container is
        # not addressed to it.
        status, locked = self.install([("passphrase", PASS), ("force", "1")])
        self.assertEqual(status, 200, locked)
        status, _, sealed2 = self.post("/api/seal", [("to", locked["public"])], original, "l.bin")
        self.assertEqual(status, 200, sealed2)
        protected = "this machine's identity is protected; supply its passphrase"
        cases = [
            ("open, no passphrase", "/api/open", sealed2, [], 400, protected),
            ("open, container passphrase only", "/api/open", sealed2, [("passphrase", PASS)], 400,
             protected),
            ("open, wrong passphrase", "/api/open", sealed2,
             [("identityPassphrase", "not the passphrase")], 400,
             f"this machine's identity at {key_path}: "),
            ("open, right passphrase", "/api/open", sealed2, [("identityPassphrase", PASS)], 200,
             None),
            ("open, sealed to the identity replaced", "/api/open", sealed,
             [("identityPassphrase", PASS)], 400,
             "crypt: container is not addressed to this identity (tried this machine's identity, "
             f"{locked['fingerprint']})"),
            ("sign, no passphrase", "/api/seal", original, [("passphrase", PASS),
                                                            ("signStored", "1")], 400, protected),
            ("sign, right passphrase", "/api/seal", original,
             [("passphrase", PASS), ("signStored", "1"), ("identityPassphrase", PASS)], 200, None),
            # Passphrase sealing never needs the stored identity.
            ("passphrase seal", "/api/seal", original, [("passphrase", PASS)], 200, None),
        ]
        for name, path, data, fields, want, message in cases:
            with self.subTest(name):
                status, h, answer = self.post(path, fields, data, "l.bin")
                self.assertEqual(status, want, answer)
                if want == 200 and path == "/api/open":
                    self.assertEqual(answer, original)
                    self.assertEqual(h["X-FerroGlyph-Signer"], "")
                elif message:
                    self.assertTrue(error_of(answer).startswith(message), error_of(answer))

    def test_without_a_stored_identity(self):
        # (A class of its own would start another server: the store is emptied instead.)
        shutil.rmtree(self.srv.store, ignore_errors=True)
        other = dict(self.srv.json("POST", "/api/keygen", body=b"")[2])
        status, _, sealed = self.post("/api/seal", [("to", other["public"])], b"x" * 100, "o.bin")
        self.assertEqual(status, 200)
        status, _, data = self.post("/api/open", [], sealed, "o.bin.fgly")
        self.assertEqual((status, error_of(data)),
                         (400, "this container is sealed to an identity; supply the private "
                               "identity"))
        status, _, data = self.post("/api/seal", [("passphrase", PASS), ("signStored", "1")],
                                    b"x", "o.bin")
        self.assertEqual((status, error_of(data)),
                         (400, "there is no identity on this machine to sign with; give one, or "
                               "leave the container unsigned"))


class TaskTest(ServerCase):
    """Encode and decode as tasks: followed by GET /api/progress, stopped by POST /api/cancel."""

    def start(self, path, fields, files):
        """Sends a request's head and returns the socket and the body still to send."""
        body, ctype = multipart(fields, files)
        sock = socket.create_connection(("127.0.0.1", self.srv.port))
        self.addCleanup(sock.close)
        sock.sendall((f"POST {path} HTTP/1.1\r\nHost: {self.srv.host}\r\n"
                      f"X-FerroGlyph-Token: {self.srv.token}\r\nContent-Type: {ctype}\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n").encode())
        return sock, body

    def answer(self, sock):
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        return resp.status, resp.read()

    def progress(self, task):
        status, _, data = self.srv.request("GET", f"/api/progress?task={task}")
        return status, json.loads(data, object_pairs_hook=list)

    def wait_for(self, what, condition):
        deadline = time.monotonic() + 120
        while not (got := condition()):
            self.assertLess(time.monotonic(), deadline, f"never seen: {what}")
            time.sleep(0.05)
        return got

    def test_unknown_and_malformed_ids(self):
        cases = [
            ("progress of an unknown id", "GET", "/api/progress?task=nosuchtask", 404,
             'no task "nosuchtask" is running'),
            ("cancel of an unknown id", "POST", "/api/cancel?task=nosuchtask", 404,
             'no task "nosuchtask" is running'),
            ("progress without an id", "GET", "/api/progress", 404, 'no task "" is running'),
        ]
        for name, method, path, want, message in cases:
            with self.subTest(name):
                status, _, data = self.srv.request(method, path, body=b"" if method == "POST" else None)
                self.assertEqual((status, error_of(data)), (want, message))
        for path in ("/api/encode?task=short", "/api/decode?task=a/b/c/d/e"):
            with self.subTest(path):
                status, _, data = self.srv.post_form(path, [("passphrase", PASS)],
                                                     [("file", "a", b"x")])
                self.assertEqual(status, 400, data)
                self.assertTrue(error_of(data).startswith(
                    'a task id is 8 to 64 letters, digits, "-" or "_", not '), data)

    def test_progress_then_cancel_during_an_encode(self):
        task = "encode-task-0001"
        sock, body = self.start(f"/api/encode?task={task}",
                                [("passphrase", PASS), ("profile", "archive")],
                                [("file", "big.bin", os.urandom(200000))])
        sock.sendall(body)
        first = self.wait_for("frames going to FFmpeg", lambda: (
            (p := self.progress(task))[0] == 200 and dict(p[1])["stage"] == "encoding"
            and dict(p[1])["done"] > 0 and p[1]))
        self.assertEqual([k for k, _ in first], ["stage", "done", "total", "seconds"])
        self.assertGreater(dict(first)["total"], dict(first)["done"])
        self.assertTrue(self.srv.children("ffmpeg"))
        # Its id is taken while it runs.
        status, _, data = self.srv.post_form(f"/api/encode?task={task}", [("passphrase", PASS)],
                                             [("file", "a", b"x")])
        self.assertEqual((status, error_of(data)),
                         (409, "a task with this id is already running; give each task an id of "
                               "its own"))

        status, _, data = self.srv.request("POST", f"/api/cancel?task={task}", body=b"")
        self.assertEqual((status, json.loads(data)), (200, {"cancelled": True}))
        status, data = self.answer(sock)
        self.assertEqual((status, error_of(data)),
                         (409, "cancelled at your request; nothing was written"))
        # FFmpeg was stopped and waited for, and the video removed, before the answer.
        self.assertEqual(self.srv.children("ffmpeg"), [])
        self.assertEqual(os.listdir(self.srv.tmp), [])
        self.assertEqual(self.progress(task)[0], 404)
        self.assertEqual(self.srv.request("GET", "/api/profiles")[0], 200)

    def test_cancel_before_the_work_begins(self):
        # Stopped while its upload is still arriving: the request ends once the form is read,
        # and no video is made or read.
        cases = [
            ("encode", "/api/encode", [("passphrase", PASS), ("profile", "archive")],
             [("file", "a.bin", os.urandom(50000))]),
            ("decode", "/api/decode", [("passphrase", PASS), ("profile", "archive")],
             [("file", "clip.mp4", os.urandom(50000))]),
        ]
        for name, path, fields, files in cases:
            with self.subTest(name):
                task = f"early-{name}-1"
                sock, body = self.start(f"{path}?task={task}", fields, files)
                sock.sendall(body[:1000])
                status, p = self.wait_for("the task", lambda: (
                    (got := self.progress(task))[0] == 200 and got))
                self.assertEqual(dict(p)["stage"], "starting")
                self.assertEqual(self.srv.request("POST", f"/api/cancel?task={task}",
                                                  body=b"")[0], 200)
                sock.sendall(body[1000:])
                status, data = self.answer(sock)
                self.assertEqual((status, error_of(data)),
                                 (409, "cancelled at your request; nothing was written"))
                self.assertEqual(os.listdir(self.srv.tmp), [])
                self.assertEqual(self.srv.children("ffmpeg") + self.srv.children("ffprobe"), [])

    def test_a_task_that_ends_is_dropped(self):
        task = "round-trip-01"
        original = os.urandom(800)
        status, _, video = self.srv.post_form(f"/api/encode?task={task}",
                                              [("passphrase", PASS), ("profile", "archive")],
                                              [("file", "s.bin", original)])
        self.assertEqual(status, 200, video[:200])
        self.assertEqual(self.progress(task)[0], 404)
        status, _, data = self.srv.post_form(f"/api/decode?task={task}",
                                             [("passphrase", PASS), ("profile", "archive")],
                                             [("file", "s.mp4", video)])
        self.assertEqual((status, data), (200, original))
        self.assertEqual(self.progress(task)[0], 404)
        self.assertEqual(self.srv.request("POST", f"/api/cancel?task={task}", body=b"")[0], 404)


class InterruptTest(unittest.TestCase):
    """Ctrl-C of the server while requests are under way leaves none of their files."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fg-webui-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.srv = Server(self.root)
        self.addCleanup(self.srv.stop)

    def start(self, path, fields, name, size, sent):
        """Sends a request's head and the first `sent` bytes of a file part of `size` bytes."""
        body, ctype = multipart(fields, [("file", name, b"\0" * size)])
        sock = socket.create_connection(("127.0.0.1", self.srv.port))
        self.addCleanup(sock.close)
        sock.sendall((f"POST {path} HTTP/1.1\r\nHost: {self.srv.host}\r\n"
                      f"X-FerroGlyph-Token: {self.srv.token}\r\nContent-Type: {ctype}\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n").encode())
        sock.sendall(body[:sent])
        return sock

    def wait_for(self, what, condition):
        deadline = time.monotonic() + 120
        while not condition():
            self.assertLess(time.monotonic(), deadline, f"never seen: {what}")
            time.sleep(0.05)

    def interrupt(self):
        self.srv.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.srv.proc.wait(timeout=60), 130)
        self.assertEqual(os.listdir(self.srv.tmp), [])

    def test_during_a_spooled_upload(self):
        # Past the form's memory allowance the upload goes to a file: plaintext on disk.
        self.start("/api/seal", [("passphrase", PASS)], "secret.bin", 40 << 20, 36 << 20)
        self.wait_for("the spooled upload", lambda: os.listdir(self.srv.tmp))
        self.interrupt()

    def test_during_a_video_encode(self):
        self.start("/api/encode", [("passphrase", PASS), ("profile", "archive")], "big.bin",
                   200000, 10 ** 9)
        self.wait_for("FFmpeg", lambda: self.srv.children("ffmpeg"))
        ffmpeg = self.srv.children("ffmpeg")
        self.assertTrue(any(n.endswith(".mp4") for n in os.listdir(self.srv.tmp)))
        self.interrupt()
        for pid in ffmpeg:
            self.assertFalse(os.path.exists(f"/proc/{pid}/cmdline") and
                             open(f"/proc/{pid}/cmdline", "rb").read().startswith(b"ffmpeg"),
                             "FFmpeg outlived the server")


class ConnectionLimitTest(ServerCase):
    MAX_CONNECTIONS = 128

    def half_sent(self):
        sock = socket.create_connection(("127.0.0.1", self.srv.port))
        self.addCleanup(sock.close)
        sock.sendall(b"GET /api/profiles HTTP/1.1\r\n")
        return sock

    def test_connections_beyond_the_bound_are_refused_and_the_server_recovers(self):
        held = [self.half_sent() for _ in range(self.MAX_CONNECTIONS)]
        # Each has a thread of its own by now; the next connection is turned away with 503.
        deadline = time.monotonic() + 60
        while True:
            status, _, data = self.srv.request("GET", "/api/profiles")
            if status == 503 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual((status, data),
                         (503, b"too many connections at once; try again in a moment\n"))
        for sock in held:
            sock.close()
        deadline = time.monotonic() + 60
        while self.srv.request("GET", "/api/profiles")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "the server never recovered")
            time.sleep(0.05)

    def test_a_client_that_trickles_its_headers_is_dropped(self):
        slow = socket.create_connection(("127.0.0.1", self.srv.port))
        self.addCleanup(slow.close)
        slow.settimeout(0.5)
        head = b"GET /api/profiles HTTP/1.1\r\nHost: " + self.srv.host.encode() + b"\r\n" + \
            b"X-Padding: " + b"x" * 200 + b"\r\n\r\n"
        start = time.monotonic()
        closed = False
        for b in head:
            try:
                slow.sendall(bytes([b]))
                if slow.recv(1) == b"":
                    closed = True
                    break
            except socket.timeout:
                pass  # nothing yet: the server is still waiting for the headers
            except OSError:
                closed = True
                break
            # The others are served meanwhile.
            if time.monotonic() - start > 2 and time.monotonic() - start < 3:
                self.assertEqual(self.srv.request("GET", "/api/profiles")[0], 200)
        self.assertTrue(closed, "the slow client was never dropped")
        self.assertLess(time.monotonic() - start, 60)
        self.assertEqual(self.srv.request("GET", "/api/profiles")[0], 200)


class DescriptorLimitTest(ServerCase):
    @unittest.skipIf(sanitized(BIN), "a sanitizer build's runtime needs descriptors of its own "
                                     "under the tight limit")
    def test_out_of_descriptors_the_server_refuses_and_goes_on(self):
        # Each connection takes four descriptors (its socket and its event loop's three): under a
        # limit of 64 the server runs out long before its bound on connections. It refuses the
        # clients it has no descriptors for, and serves again once they are given back.
        resource.prlimit(self.srv.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
        held = []
        for _ in range(20):
            sock = socket.create_connection(("127.0.0.1", self.srv.port))
            self.addCleanup(sock.close)
            sock.sendall(b"GET /api/profiles HTTP/1.1\r\n")
            held.append(sock)
        deadline = time.monotonic() + 60
        while True:
            status, _, data = self.srv.request("GET", "/api/profiles")
            if status == 503 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual((status, data), (503, b"the server cannot take another connection now; "
                                                b"try again in a moment\n"))
        self.assertIsNone(self.srv.proc.poll())
        for sock in held:
            sock.close()
        deadline = time.monotonic() + 60
        while self.srv.request("GET", "/api/profiles")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "the server never recovered")
            time.sleep(0.05)


class UploadLimitTest(unittest.TestCase):
    """A server for each test: the budget an accepted upload held is counted out only after its
    answer is written, which can be just after the client has read it, so an upload sent at once
    by the next test could find it still counted."""
    LIMIT = 536870912

    def setUp(self):
        root = tempfile.mkdtemp(prefix="fg-webui-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        self.srv = Server(root)
        self.addCleanup(self.srv.stop)

    def upload(self, size):
        boundary = "fgtestlimit"
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\n"
                f"{PASS}\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"noCompress\""
                f"\r\n\r\n1\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"profile\""
                f"\r\n\r\narchive\r\n--{boundary}\r\nContent-Disposition: form-data; "
                f"name=\"file\"; filename=\"big.bin\"\r\n\r\n").encode()
        tail = f"\r\n--{boundary}--\r\n".encode()
        piece = bytes(range(256)) * 4096  # 1 MiB

        def body():
            yield head
            left = size
            while left > 0:
                n = min(left, len(piece))
                yield piece[:n]
                left -= n
            yield tail

        length = len(head) + size + len(tail)
        return self.srv.request("POST", "/api/estimate", body=body(), headers={
            "Content-Type": f"multipart/form-data; boundary={boundary}",
            "Content-Length": str(length)})

    def test_exactly_512_mib_is_accepted(self):
        status, _, data = self.upload(self.LIMIT)
        self.assertEqual(status, 200, data)
        self.assertGreater(json.loads(data)["sealed"], self.LIMIT)
        wait_empty(self, self.srv.tmp)

    def test_one_byte_more_is_refused(self):
        status, _, data = self.upload(self.LIMIT + 1)
        self.assertEqual(status, 400)
        self.assertEqual(error_of(data), "file exceeds the 512 MiB limit of the interface")
        wait_empty(self, self.srv.tmp)


class UploadBudgetTest(ServerCase):
    """Uploads served at once are bounded by their declared bytes: one form of the largest size
    (a 512 MiB file and 32 MiB of other fields) or several smaller ones. The bodies here are
    declared in full and barely sent."""
    BUDGET = (512 + 32) << 20
    BUSY = "the server is already receiving other large files; try again when they have finished"
    NOT_A_FORM = "reading the form: request Content-Type isn't multipart/form-data"

    def send_head(self, length_line, ctype="text/plain", body=b""):
        sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=60)
        self.addCleanup(sock.close)
        sock.sendall((f"POST /api/seal HTTP/1.1\r\nHost: {self.srv.host}\r\n"
                      f"X-FerroGlyph-Token: {self.srv.token}\r\nContent-Type: {ctype}\r\n"
                      f"{length_line}\r\n\r\n").encode() + body)
        return sock

    def answer(self, sock):
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        data = resp.read()
        sock.close()
        return resp.status, error_of(data)

    def probe(self, length_line):
        """A body that is no form: taken in, it fails at once with 400 and gives its place back;
        refused, it gets 503."""
        return self.answer(self.send_head(length_line))

    def upload(self, size, sent):
        """A seal whose form declares a file of `size` bytes, of which `sent` are sent: the
        socket, and the body's declared length."""
        boundary = "fgtestbudget"
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\n"
                f"{PASS}\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"big.bin\"\r\n\r\n").encode()
        tail = f"\r\n--{boundary}--\r\n".encode()
        length = len(head) + size + len(tail)
        return self.send_head(f"Content-Length: {length}",
                              f"multipart/form-data; boundary={boundary}",
                              head + b"\0" * sent), length

    def test_uploads_share_a_budget(self):
        held_size = 300 << 20
        # Past the form's 32 MiB in memory the upload goes to a file: by then it holds its place.
        held, held_length = self.upload(held_size, 33 << 20)
        deadline = time.monotonic() + 60
        while not os.listdir(self.srv.tmp):
            self.assertLess(time.monotonic(), deadline, "the held upload never spooled")
            time.sleep(0.02)
        rest = self.BUDGET - held_length
        cases = [
            ("past the rest of the budget", f"Content-Length: {rest + 1}", 503, self.BUSY),
            ("of unknown length", "Transfer-Encoding: chunked", 503, self.BUSY),
            ("past the whole budget", f"Content-Length: {self.BUDGET + 1}", 400,
             "file exceeds the 512 MiB limit of the interface"),
            ("within the rest of the budget", f"Content-Length: {rest}", 400, self.NOT_A_FORM),
        ]
        for name, length_line, status, message in cases:
            with self.subTest(name):
                self.assertEqual(self.probe(length_line), (status, message))
        # Small requests go on meanwhile: keys, and a seal of a small file.
        self.assertEqual(self.srv.request("POST", "/api/keygen", body=b"")[0], 200)
        data = os.urandom(100000)
        status, _, sealed = self.srv.post_form("/api/seal", [("passphrase", PASS)],
                                               [("file", "small.bin", data)])
        self.assertEqual(status, 200, sealed)
        # A refused client that goes on sending before it reads still finds the answer.
        refused, _ = self.upload(held_size, 8 << 20)
        self.assertEqual(self.answer(refused), (503, self.BUSY))
        # The held upload's client goes away: its place comes back.
        held.close()
        deadline = time.monotonic() + 60
        while True:
            got = self.probe(f"Content-Length: {self.BUDGET}")
            if got != (503, self.BUSY) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(got, (400, self.NOT_A_FORM))
        wait_empty(self, self.srv.tmp)


class DerivationLimitTest(ServerCase):
    def peak_resident_mib(self):
        with open(f"/proc/{self.srv.proc.pid}/status") as f:
            line = next(l for l in f if l.startswith("VmHWM:"))
        return int(line.split()[1]) / 1024

    def test_ordinary_derivations_take_turns(self):
        # Every passphrase seal and open derives its key over 128 MiB; eight at once derive two
        # at a time, so the server never holds eight such areas (over 1 GiB).
        data = os.urandom(1000)
        status, _, sealed = self.srv.post_form("/api/seal", [("passphrase", PASS)],
                                               [("file", "a.bin", data)])
        self.assertEqual(status, 200, sealed)
        start = threading.Barrier(8)
        answers = {}

        def client(i):
            start.wait()
            if i % 2:
                answers[i] = self.srv.post_form("/api/open", [("passphrase", PASS)],
                                                [("file", "a.bin.fgly", sealed)])
            else:
                answers[i] = self.srv.post_form("/api/seal", [("passphrase", PASS)],
                                                [("file", "a.bin", data)])

        clients = [threading.Thread(target=client, args=(i,)) for i in range(8)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(timeout=600)
        self.assertEqual(sorted(answers), list(range(8)))
        for i, (status, _, body) in answers.items():
            self.assertEqual(status, 200, body)
            if i % 2:
                self.assertEqual(body, data)
            else:
                self.assertGreater(len(body), len(data))
        peak = self.peak_resident_mib()
        self.assertGreater(peak, 128)
        self.assertLess(peak, 4 * 128)


if __name__ == "__main__":
    unittest.main()
