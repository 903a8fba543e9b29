#!/usr/bin/env python3
"""Side-by-side figures for the browser interface's server.

  upload   a 512 MiB file sealed through POST /api/seal (noCompress=1): the server's peak resident
           memory (VmHWM) against the upload's size, and the time next to `ferroglyph seal
           -no-compress` on the same file.
  parallel 32 clients each sending 200 GET /api/profiles with the token: errors, refused
           connections and requests per second.

Usage: bench_webui.py [upload|parallel|all] (FERROGLYPH_BIN names the program; everything is
written under a temporary directory that is removed at the end).
"""
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from test_webui import Server, PASS  # noqa: E402
from fg import BIN  # noqa: E402

SIZE = 512 << 20


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def bench_upload(root):
    os.makedirs(root, exist_ok=True)
    path = os.path.join(root, "big.bin")
    piece = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(SIZE >> 20):
            f.write(piece)
    srv = Server(root)
    try:
        base = peak_rss_kib(srv.proc.pid)
        boundary = "benchboundary"
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\n"
                f"{PASS}\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"noCompress\""
                f"\r\n\r\n1\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"big.bin\"\r\n\r\n").encode()
        tail = f"\r\n--{boundary}--\r\n".encode()

        def body():
            yield head
            with open(path, "rb") as f:
                while True:
                    b = f.read(1 << 20)
                    if not b:
                        break
                    yield b
            yield tail

        start = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=3600)
        conn.putrequest("POST", "/api/seal", skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", srv.host)
        conn.putheader("X-FerroGlyph-Token", srv.token)
        conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
        conn.putheader("Content-Length", str(len(head) + SIZE + len(tail)))
        conn.endheaders()
        for b in body():
            conn.send(b)
        resp = conn.getresponse()
        got = 0
        while True:
            b = resp.read(1 << 20)
            if not b:
                break
            got += len(b)
        elapsed = time.monotonic() - start
        conn.close()
        peak = peak_rss_kib(srv.proc.pid)
    finally:
        srv.stop()
    out = os.path.join(root, "cli.fgly")
    env = dict(os.environ, FERROGLYPH_HOME=os.path.join(root, "store"), HOME=root, TMPDIR=root)
    start = time.monotonic()
    subprocess.run([BIN, "seal", "-in", path, "-out", out, "-no-compress", "-passphrase-env",
                    "FG_BENCH_PASS"], env=dict(env, FG_BENCH_PASS=PASS), check=True,
                   capture_output=True)
    cli = time.monotonic() - start
    print(f"upload: status {resp.status}, {got} bytes back")
    print(f"upload: server peak RSS {peak / 1024:.0f} MiB (at start {base / 1024:.0f} MiB), "
          f"{peak * 1024 / SIZE:.2f}x the 512 MiB upload")
    print(f"upload: POST /api/seal {elapsed:.1f} s, ferroglyph seal {cli:.1f} s")


def bench_parallel(root, clients=32, each=200):
    srv = Server(root)
    errors, refused, done = [], [], [0]
    lock = threading.Lock()

    def client():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
            for _ in range(each):
                conn.request("GET", "/api/profiles",
                             headers={"Host": srv.host, "X-FerroGlyph-Token": srv.token})
                r = conn.getresponse()
                r.read()
                with lock:
                    if r.status != 200:
                        errors.append(r.status)
                    done[0] += 1
            conn.close()
        except ConnectionRefusedError as e:
            refused.append(e)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    try:
        threads = [threading.Thread(target=client) for _ in range(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
    finally:
        srv.stop()
    print(f"parallel: {clients} clients x {each} GET /api/profiles: {done[0]} answered, "
          f"{len(errors)} errors, {len(refused)} refused, {done[0] / elapsed:.0f} requests/s")


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "all"
    root = tempfile.mkdtemp(prefix="fg-bench-webui-")
    try:
        if which in ("parallel", "all"):
            bench_parallel(os.path.join(root, "p"))
        if which in ("upload", "all"):
            bench_upload(os.path.join(root, "u"))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
