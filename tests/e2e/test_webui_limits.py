"""The page server's limits other than the upload's, each at its boundary over a raw socket: a
request's headers, a URL-encoded form, the install's multipart form, and how much of a refused
body the server reads and when it closes the connection."""
import json
import os
import shutil
import socket
import tempfile
import threading
import unittest

from test_webui import Server

MIB = 1 << 20
HEADER_LIMIT = 64 * 1024
URLENCODED_LIMIT = 10 * MIB
INSTALL_FORM_MEMORY = 2 * MIB
DRAIN_LIMIT = 64 * MIB


class Reader:
    """Reads HTTP/1.1 answers with a Content-Length off one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def answer(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed before an answer: {self.buf!r}")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.lower(): v for k, v in (line.split(": ", 1) for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed inside an answer")
            self.buf += chunk
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split(" ")[1]), headers, body

    def at_end(self):
        """True when the server has closed the connection with nothing more to read."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            # Closed with bytes of the request still unread on the server's side.
            return True


class LimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fg-webui-limits-")
        cls.srv = Server(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=120)
        self.addCleanup(sock.close)
        return sock, Reader(sock)

    def head(self, method, path, extra=b"", token=True):
        h = f"{method} {path} HTTP/1.1\r\nHost: {self.srv.host}\r\n".encode()
        if token:
            h += f"X-FerroGlyph-Token: {self.srv.token}\r\n".encode()
        return h + extra

    def post(self, path, ctype, body):
        """One POST of `body` on a new connection; the answer's status and JSON error."""
        sock, reader = self.connect()
        sock.sendall(self.head("POST", path, f"Content-Type: {ctype}\r\n"
                               f"Content-Length: {len(body)}\r\n\r\n".encode()) + body)
        status, headers, data = reader.answer()
        self.assertEqual(headers.get("content-type"), "application/json", data[:200])
        return status, json.loads(data)["error"]

    def test_request_headers_up_to_64_kib(self):
        # The whole head counts, request line to the blank line that ends it, when it arrives
        # in one piece with its first line the long one. (The parser counts from the first line
        # it has not parsed yet: lines it parsed out of an earlier read are not counted again.)
        for name, size, want in [("exactly 64 KiB", HEADER_LIMIT, 200),
                                 ("one byte more", HEADER_LIMIT + 1, 400)]:
            with self.subTest(name):
                rest = self.head("GET", "/api/profiles")[len("GET /api/profiles"):] + b"\r\n"
                pad = size - len("GET /api/profiles?pad=") - len(rest)
                request = b"GET /api/profiles?pad=" + b"a" * pad + rest
                self.assertEqual(len(request), size)
                sock, reader = self.connect()
                sock.sendall(request)
                status, headers, body = reader.answer()
                self.assertEqual(status, want, body[:200])
                if want == 400:
                    self.assertEqual(body, b"400 Bad Request")
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertTrue(reader.at_end())
                else:
                    self.assertIn("archive", [p["name"] for p in json.loads(body)])

    def test_urlencoded_install_form_up_to_10_mib(self):
        # Within the limit the form is read and its fields count: this short passphrase is
        # refused by name, and nothing is installed.
        field = b"passphrase=short12&pad="
        for name, size, want in [
                ("exactly 10 MiB", URLENCODED_LIMIT, "passphrase is 7 bytes, the minimum is 8"),
                ("one byte more", URLENCODED_LIMIT + 1, "http: POST too large")]:
            with self.subTest(name):
                body = field + b"x" * (size - len(field))
                status, error = self.post("/api/identity/install",
                                          "application/x-www-form-urlencoded", body)
                self.assertEqual((status, error), (400, want))
        self.assertFalse(os.path.exists(self.srv.store))

    def test_multipart_install_form_up_to_2_mib(self):
        # The install keeps at most 2 MiB of field values in memory; part headers and
        # boundaries do not count.
        boundary = "fgtestinstall"

        def form(pad):
            return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\n"
                    f"short12\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"pad\""
                    f"\r\n\r\n{'x' * pad}\r\n--{boundary}--\r\n").encode()

        for name, values, want in [
                ("exactly 2 MiB of values", INSTALL_FORM_MEMORY,
                 "passphrase is 7 bytes, the minimum is 8"),
                ("one byte more", INSTALL_FORM_MEMORY + 1, "multipart: message too large")]:
            with self.subTest(name):
                status, error = self.post("/api/identity/install",
                                          f"multipart/form-data; boundary={boundary}",
                                          form(values - len("short12")))
                self.assertEqual((status, error), (400, want))
        self.assertFalse(os.path.exists(self.srv.store))

    def test_refused_body_is_read_up_to_64_mib(self):
        # A request refused before its body is read (here by the guard: no token) has its body
        # read and dropped so that the answer is read; with 64 MiB unread that happens first and
        # the connection stays open for the next request, with more the answer goes out at once
        # and the connection is closed once the rest has been dropped.
        piece = b"\0" * MIB
        for name, size, kept in [("64 MiB unread", DRAIN_LIMIT, True),
                                 ("one byte more", DRAIN_LIMIT + 1, False)]:
            with self.subTest(name):
                sock, reader = self.connect()
                sock.sendall(self.head("POST", "/api/seal", f"Content-Length: {size}\r\n"
                                       "\r\n".encode(), token=False))

                def send_body():
                    # The whole body, as a client sends it before reading the answer; the
                    # server may stop reading before its end.
                    try:
                        for _ in range(size // MIB):
                            sock.sendall(piece)
                        sock.sendall(piece[:size % MIB])
                    except OSError:
                        pass

                sender = threading.Thread(target=send_body)
                sender.start()
                self.addCleanup(sender.join)
                status, headers, body = reader.answer()
                self.assertEqual((status, body), (401, b"missing or invalid token\n"))
                if kept:
                    sender.join()
                    self.assertNotEqual(headers.get("connection"), "close")
                    sock.sendall(self.head("GET", "/api/profiles", b"\r\n"))
                    self.assertEqual(reader.answer()[0], 200)
                else:
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertTrue(reader.at_end())


if __name__ == "__main__":
    unittest.main()
