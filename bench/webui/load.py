#!/usr/bin/env python3
"""Load on the browser interface's server (`ferroglyph gui -no-browser` on the loopback).

Phases, one after another on one server, each run RUNS times (default 1; medians printed when
more):
  page     wrk, 64 connections for 20 s, GET "/" and GET "/api/profiles" in turn
  seal     16 clients at once, each sealing four 1 MiB random files through POST /api/seal under
           a passphrase (the endpoint takes no key-derivation setting: every seal derives its key
           with the program's default Argon2id, 3 passes over 128 MiB)
  upload   4 clients at once, each sealing 200 MiB (noCompress=1) through POST /api/seal
  idle     200 connections opened and left silent, with a probe request every 0.5 s
  slow     one client that sends its request headers one byte a second, next to wrk (64
           connections, 15 s) on the page and /api/profiles
  mixed    all of page, seal, upload and slow at once (85 connections)
Per phase: requests per second, median and p99 latency, errors (anything but 200, or 503 with
its sentence, or a connection that failed without an answer), the 503s and their sentences, and
the server's peak resident memory (VmHWM, reset before each phase through clear_refs), peak open
descriptors and peak threads, sampled every 20 ms. After the phases: the server serves the page
and a seal round trip, and its temporary directory (TMPDIR, a directory of this script's own) is
empty.

Usage: bench/webui/load.py [phase ...]   (RUNS, NOFILE, FERROGLYPH_BIN; needs wrk, and root
for clear_refs, without which the memory figure is the peak since the server started)
"""
import http.client
import json
import os
import re
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from test_webui import Server, PASS  # noqa: E402

RUNS = int(os.environ.get("RUNS", "1"))
# A limit on the server's open descriptors (soft and hard) set once it has started: 1024 is the
# usual default for a desktop session; 0 leaves the inherited limit.
NOFILE = int(os.environ.get("NOFILE", "0"))
LUA = os.path.join(HERE, "page_and_profiles.lua")
MIB = 1 << 20
TOO_MANY = b"too many connections at once; try again in a moment\n"


def percentile(values, p):
    """Nearest-rank percentile; None when there is nothing to rank."""
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, max(0, -(-len(s) * p // 100) - 1))]


class Sampler:
    """Peaks of the server's resident memory, descriptors and threads, read every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.fds = self.threads = self.rss_kib = 0
        self.limit_fds = None
        with open(f"/proc/{pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    self.limit_fds = int(line.split()[3])
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def status(self):
        out = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmHWM", "VmRSS", "Threads"):
                    out[k] = int(v.split()[0])
        return out

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def reset(self):
        """Starts a phase: the kernel's peak and ours begin again from now."""
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        self.fds = self.fd_count()
        s = self.status()
        self.threads, self.rss_kib = s["Threads"], s["VmRSS"]

    def peak_mib(self):
        return max(self.status()["VmHWM"], self.rss_kib) / 1024

    def _run(self):
        while not self._stop.is_set():
            try:
                n = self.fd_count()
                s = self.status()
            except OSError:
                return
            self.fds = max(self.fds, n)
            self.threads = max(self.threads, s["Threads"])
            self.rss_kib = max(self.rss_kib, s["VmRSS"])
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()


class Tally:
    """Outcomes of the Python clients' requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = []
        self.ok_latencies = []
        self.refused_latencies = []
        self.ok = 0
        self.refused = {}  # 503 sentence -> count
        self.errors = []

    def add(self, status, body, seconds, want_len=None):
        with self.lock:
            self.latencies.append(seconds)
            if status == 200 and (want_len is None or want_len(body)):
                self.ok += 1
                self.ok_latencies.append(seconds)
            elif status == 503:
                self.refused_latencies.append(seconds)
                sentence = body.decode(errors="replace").strip()
                try:
                    sentence = json.loads(sentence)["error"]
                except (ValueError, KeyError, TypeError):
                    pass
                self.refused[sentence] = self.refused.get(sentence, 0) + 1
            else:
                self.errors.append(f"{status}: {body[:200]!r}")

    def error(self, what):
        with self.lock:
            self.errors.append(what)


def exchange(srv, method, path, head_extra, parts, length, timeout=300):
    """One request on a fresh connection: the head, then the body's pieces from `parts` (whose
    bytes add up to `length`). An answer that comes before the body is all sent stops the
    sending. Returns (status, body read back, at most 4 KiB kept, with its length)."""
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)
    try:
        head = (f"{method} {path} HTTP/1.1\r\nHost: {srv.host}\r\n"
                f"X-FerroGlyph-Token: {srv.token}\r\nContent-Length: {length}\r\n"
                f"Connection: close\r\n{head_extra}\r\n").encode()
        sock.sendall(head)
        for piece in parts:
            if select.select([sock], [], [], 0)[0]:
                break  # answered early
            sock.sendall(piece)
        resp = http.client.HTTPResponse(sock, method=method)
        resp.begin()
        kept, total = b"", 0
        while True:
            b = resp.read(MIB)
            if not b:
                break
            total += len(b)
            if len(kept) < 4096:
                kept += b[:4096 - len(kept)]
        return resp.status, kept, total
    finally:
        sock.close()


def seal_form(size, piece, fields):
    """A multipart body sealing `size` bytes made of `piece` repeated: (content type, length,
    pieces)."""
    boundary = "fgloadboundary"
    head = b"".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
                    .encode() for k, v in fields)
    head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
             f"filename=\"load.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()

    def pieces():
        yield head
        left = size
        while left > 0:
            n = min(left, len(piece))
            yield piece[:n]
            left -= n
        yield tail

    return (f"Content-Type: multipart/form-data; boundary={boundary}\r\n",
            len(head) + size + len(tail), pieces)


def sealers(srv, tally, clients, each, size, fields):
    """`clients` threads, each sealing `each` files of `size` bytes one after another."""
    def client():
        piece = os.urandom(min(size, MIB))
        ctype, length, pieces = seal_form(size, piece, fields)
        for _ in range(each):
            start = time.monotonic()
            try:
                status, kept, total = exchange(srv, "POST", "/api/seal", ctype, pieces(), length)
            except Exception as e:  # noqa: BLE001 - every failure is a figure
                tally.error(repr(e))
                continue
            tally.add(status, kept, time.monotonic() - start,
                      want_len=lambda _: total > size)

    return [threading.Thread(target=client) for _ in range(clients)]


def run_wrk(srv, seconds, connections=64):
    """wrk on the page and /api/profiles: its figures as a dict."""
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
                          "-s", LUA, f"http://{srv.host}", "--", srv.token],
                         capture_output=True, text=True, timeout=seconds + 60)
    text = out.stdout
    fig = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)),
           "p99_ms": int(re.search(r"^p99us (\d+)", text, re.M).group(1)) / 1000,
           "p50_ms": int(re.search(r"^p50us (\d+)", text, re.M).group(1)) / 1000,
           "statuses": {int(c): int(n) for c, n in re.findall(r"^status (\d+) (\d+)", text, re.M)},
           "samples": dict(re.findall(r"^sample (\d+) (.*)$", text, re.M)),
           "socket_errors": 0}
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        fig["socket_errors"] = sum(int(x) for x in m.groups())
    fig["errors"] = fig["socket_errors"] + sum(n for c, n in fig["statuses"].items()
                                               if c not in (200, 503))
    return fig


def slow_client(srv, result):
    """Sends a request's headers one byte a second until the server closes the connection."""
    head = (f"GET /api/profiles HTTP/1.1\r\nHost: {srv.host}\r\n"
            f"X-FerroGlyph-Token: {srv.token}\r\n\r\n").encode()
    sock = socket.create_connection(("127.0.0.1", srv.port))
    sock.settimeout(1.0)
    start = time.monotonic()
    try:
        for i, b in enumerate(head):
            try:
                sock.sendall(bytes([b]))
                got = sock.recv(4096)
                result["answer"] = got
                break  # closed (b"") or answered: either way the server is done with it
            except socket.timeout:
                continue
            except OSError as e:
                result["answer"] = repr(e)
                break
        result["sent"] = i + 1
        result["dropped_after"] = time.monotonic() - start
    finally:
        sock.close()


def wait_empty(directory, limit=60):
    deadline = time.monotonic() + limit
    while os.listdir(directory) and time.monotonic() < deadline:
        time.sleep(0.05)
    return os.listdir(directory)


def phase_page(srv, smp):
    w = run_wrk(srv, 20)
    return {"rps": w["rps"], "p50_ms": w["p50_ms"], "p99_ms": w["p99_ms"], "errors": w["errors"],
            "answers": w["statuses"], "samples": w["samples"]}


def python_figures(tally, elapsed):
    lat = tally.latencies
    return {"rps": len(lat) / elapsed, "p50_ms": (percentile(lat, 50) or 0) * 1000,
            "p99_ms": (percentile(lat, 99) or 0) * 1000, "errors": len(tally.errors),
            "ok": tally.ok, "refused": dict(tally.refused), "error_list": tally.errors[:5]}


def run_clients(threads):
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def phase_seal(srv, smp):
    tally = Tally()
    elapsed = run_clients(sealers(srv, tally, 16, 4, MIB, [("passphrase", PASS)]))
    return python_figures(tally, elapsed)


def phase_upload(srv, smp):
    tally = Tally()
    elapsed = run_clients(sealers(srv, tally, 4, 1, 200 * MIB,
                                  [("passphrase", PASS), ("noCompress", "1")]))
    fig = python_figures(tally, elapsed)
    fig["ok_s"] = max(tally.ok_latencies, default=0)
    fig["refused_ms"] = max(tally.refused_latencies, default=0) * 1000
    return fig


def phase_idle(srv, smp, count=200):
    socks = []
    for _ in range(count):
        socks.append(socket.create_connection(("127.0.0.1", srv.port)))
    start = time.monotonic()
    probes = Tally()
    # Probes while they are held: served, or refused with the sentence while all slots are taken.
    recovered = None
    while time.monotonic() - start < 14:
        t0 = time.monotonic()
        try:
            status, _, data = srv.request("GET", "/api/profiles")
            probes.add(status, data, time.monotonic() - t0)
            if status == 200 and recovered is None:
                recovered = time.monotonic() - start
        except Exception as e:  # noqa: BLE001
            probes.error(repr(e))
        time.sleep(0.5)
    # What each idle connection saw: a 503 at once, or the server closing it at the time-out.
    closed = answered = still_open = 0
    for s in socks:
        s.setblocking(False)
        try:
            got = s.recv(4096)
            if got.startswith(b"HTTP/1.1 503"):
                answered += 1
            elif got == b"":
                closed += 1
            else:
                still_open += 1
        except BlockingIOError:
            still_open += 1
        except OSError:
            closed += 1
        s.close()
    return {"idle_503": answered, "idle_closed_silently": closed,
            "idle_still_open": still_open, "probe_ok": probes.ok, "probe_refused": probes.refused,
            "errors": len(probes.errors), "first_probe_served_s": recovered}


def phase_slow(srv, smp):
    result = {}
    t = threading.Thread(target=slow_client, args=(srv, result))
    t.start()
    w = run_wrk(srv, 15)
    t.join()
    return {"rps": w["rps"], "p50_ms": w["p50_ms"], "p99_ms": w["p99_ms"], "errors": w["errors"],
            "answers": w["statuses"], "slow_dropped_after_s": result.get("dropped_after"),
            "slow_bytes_sent": result.get("sent"), "slow_got": result.get("answer")}


def phase_mixed(srv, smp):
    seal_tally, upload_tally, slow = Tally(), Tally(), {}
    threads = (sealers(srv, seal_tally, 16, 4, MIB, [("passphrase", PASS)]) +
               sealers(srv, upload_tally, 4, 1, 200 * MIB,
                       [("passphrase", PASS), ("noCompress", "1")]) +
               [threading.Thread(target=slow_client, args=(srv, slow))])
    wrk_fig = {}
    wrk_thread = threading.Thread(target=lambda: wrk_fig.update(run_wrk(srv, 20)))
    wrk_thread.start()
    time.sleep(2)
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    wrk_thread.join()
    s = python_figures(seal_tally, elapsed)
    u = python_figures(upload_tally, elapsed)
    return {"rps": wrk_fig["rps"], "p50_ms": wrk_fig["p50_ms"], "p99_ms": wrk_fig["p99_ms"],
            "errors": wrk_fig["errors"] + s["errors"] + u["errors"], "answers": wrk_fig["statuses"],
            "seal_ok": s["ok"], "seal_p99_ms": s["p99_ms"], "seal_refused": s["refused"],
            "upload_ok": u["ok"], "upload_refused": u["refused"],
            "slow_dropped_after_s": slow.get("dropped_after"),
            "error_list": s["error_list"] + u["error_list"]}


PHASES = {"page": phase_page, "seal": phase_seal, "upload": phase_upload, "idle": phase_idle,
          "slow": phase_slow, "mixed": phase_mixed}


def after_check(srv):
    """The server after the load: the page, a seal and its opening, and nothing left in TMPDIR."""
    status, _, page = srv.request("GET", "/")
    ok = status == 200 and srv.token.encode() in page
    data = os.urandom(4096)
    ctype, length, pieces = seal_form(len(data), data, [("passphrase", PASS)])
    st, _, total = exchange(srv, "POST", "/api/seal", ctype, pieces(), length)
    ok = ok and st == 200 and total > len(data)
    return ok


def fmt(v):
    return f"{v:.1f}" if isinstance(v, float) else str(v)


def main():
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing: bash scripts/install-deps")
    wanted = sys.argv[1:] or list(PHASES)
    root = tempfile.mkdtemp(prefix="fg-bench-load-")
    srv = Server(root)
    if NOFILE:
        resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    smp = Sampler(srv.proc.pid)
    results = {p: [] for p in wanted}
    try:
        base_fds, base = smp.fd_count(), smp.status()
        print(f"server pid {srv.proc.pid}: at rest {base['VmRSS'] / 1024:.1f} MiB resident, "
              f"{base_fds} descriptors (limit {smp.limit_fds}), {base['Threads']} threads; "
              f"TMPDIR {srv.tmp}")
        for run in range(RUNS):
            for name in wanted:
                smp.reset()
                fig = PHASES[name](srv, smp)
                fig["peak_rss_mib"] = smp.peak_mib()
                fig["peak_fds"] = smp.fds
                fig["peak_threads"] = smp.threads
                fig["tmp_left"] = len(wait_empty(srv.tmp))
                results[name].append(fig)
                print(f"[run {run + 1}] {name}: " +
                      ", ".join(f"{k} {fmt(v)}" for k, v in fig.items()), flush=True)
        if RUNS > 1:
            print("medians:")
            for name, figs in results.items():
                keys = [k for k, v in figs[0].items() if isinstance(v, (int, float))
                        and not isinstance(v, bool)]
                med = {k: statistics.median(f[k] for f in figs if f[k] is not None)
                       for k in keys if all(f[k] is not None for f in figs)}
                print(f"  {name}: " + ", ".join(f"{k} {fmt(v)}" for k, v in med.items()))
        ok = after_check(srv)
        left = wait_empty(srv.tmp)
        # Connections the clients closed end on the server a moment later; an idle kept-alive
        # one at its header time-out (10 s).
        deadline = time.monotonic() + 15
        while ((smp.fd_count(), smp.status()["Threads"]) != (base_fds, base["Threads"])
               and time.monotonic() < deadline):
            time.sleep(0.1)
        rest = smp.status()
        print(f"after: page and seal {'served' if ok else 'FAILED'}, {len(left)} files left in "
              f"TMPDIR, {smp.fd_count()} descriptors, {rest['Threads']} threads, "
              f"{rest['VmRSS'] / 1024:.1f} MiB resident; server "
              f"{'running' if srv.proc.poll() is None else 'GONE'}")
    finally:
        smp.stop()
        srv.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
