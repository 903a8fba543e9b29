"""seal and open of inputs that are pipes, of containers that span several batches of chunks,
and what a failed or interrupted open leaves behind (nothing)."""
import os
import re
import signal
import subprocess
import threading
import time

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
PASS = "correct horse battery"
CHUNK = 65536
MIB = 1 << 20


class Streaming(fg.Case):
    def setUp(self):
        super().setUp()
        self.write("pass.txt", PASS + "\n")
        # Three batches of chunks: random (stored as it is) and text (compressed).
        self.random = os.urandom(9 * MIB + 12345)
        self.text = b"".join(b"line %d of the report\n" % i for i in range(400000))

    def entries(self):
        return sorted(e for e in os.listdir(self.dir) if e not in ("home", "tmpdir")) + \
            sorted(os.listdir(self.tmp))

    def seal(self, src, out, *extra):
        return self.run_fg("seal", "-in", src, "-out", out, "-passphrase-file", "pass.txt",
                           *KDF, *extra)

    def test_fifo_input_is_sealed_as_read(self):
        for name, body, extra in [("random", self.random, ["-no-compress"]),
                                  ("text", self.text, []),
                                  ("empty", b"", [])]:
            with self.subTest(name=name):
                fifo = self.path("in.fifo")
                os.mkfifo(fifo)

                def feed():
                    with open(fifo, "wb") as f:
                        f.write(body)

                t = threading.Thread(target=feed)
                t.start()
                r = self.seal("in.fifo", name + ".fgly", *extra)
                t.join()
                self.assertEqual(r.code, 0, r)
                size = os.path.getsize(self.path(name + ".fgly"))
                self.assertTrue(r.out.startswith(
                    f"Sealed in.fifo ({fg.human(len(body))}) into {name}.fgly ({fg.human(size)}).\n"), r.out)
                os.remove(fifo)
                r = self.run_fg("open", "-in", name + ".fgly", "-passphrase-file", "pass.txt")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(self.read("in.fifo"), body)
                os.remove(self.path("in.fifo"))
                self.assertEqual(self.entries(), sorted(["pass.txt", name + ".fgly"]))
                os.remove(self.path(name + ".fgly"))

    def test_signed_seal_and_open_of_a_file_and_a_fifo(self):
        for who in ("alice", "eve"):
            r = self.run_fg("keygen", *KDF, "-no-passphrase", "-out", who + ".fglykey")
            self.assertEqual(r.code, 0, r)
        alice = re.search(r"Fingerprint: (\S+)",
                          self.run_fg("identity", "-identity", "alice.fglykey").out).group(1)
        body = self.text[:3 * MIB] + self.random[:2 * MIB + 777]
        self.write("report.bin", body)
        keys = ["alice.fglykey", "eve.fglykey", "alice.fglypub", "eve.fglypub"]
        for source in ("file", "fifo"):
            for extra in ([], ["-no-compress"]):
                with self.subTest(source=source, compress=not extra):
                    src = "report.bin"
                    if source == "fifo":
                        src = "in.fifo"
                        os.mkfifo(self.path(src))

                        def feed():
                            with open(self.path(src), "wb") as f:
                                f.write(body)

                        t = threading.Thread(target=feed)
                        t.start()
                    r = self.seal(src, "signed.fgly", "-sign", "alice.fglykey", *extra)
                    if source == "fifo":
                        t.join()
                        os.remove(self.path(src))
                    self.assertEqual(r.code, 0, r)
                    size = os.path.getsize(self.path("signed.fgly"))
                    self.assertTrue(r.out.startswith(
                        f"Sealed {src} ({fg.human(len(body))}) into signed.fgly ({fg.human(size)}).\n"), r.out)
                    self.assertEqual(self.entries(), sorted(["pass.txt", "report.bin", "signed.fgly", *keys]))

                    # Another signer expected: refused after the check, and nothing is left.
                    r = self.run_fg("open", "-in", "signed.fgly", "-out", "back.bin", "-passphrase-file",
                                    "pass.txt", "-from", "eve.fglypub")
                    self.assertEqual((r.code, r.err),
                                     (1, "ferroglyph open: crypt: container is signed by a different identity\n"))
                    self.assertEqual(self.entries(), sorted(["pass.txt", "report.bin", "signed.fgly", *keys]))

                    r = self.run_fg("open", "-in", "signed.fgly", "-out", "back.bin", "-passphrase-file",
                                    "pass.txt", "-from", "alice.fglypub")
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(r.out, f"Recovered back.bin ({fg.human(len(body))}) from signed.fgly.\n"
                                            f"  Signature verified, signed by {alice}\n")
                    self.assertEqual(self.read("back.bin"), body)
                    os.remove(self.path("back.bin"))
                    os.remove(self.path("signed.fgly"))

    def test_existing_outputs_are_kept_without_force(self):
        self.write("big.bin", self.random)
        self.write("kept.fgly", b"keep me")
        r = self.seal("big.bin", "kept.fgly", "-no-compress")
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph seal: kept.fgly already exists; pass -force to overwrite it\n"))
        self.assertEqual(self.read("kept.fgly"), b"keep me")
        self.assertEqual(self.seal("big.bin", "big.fgly").code, 0)
        self.write("kept.bin", b"old")
        r = self.run_fg("open", "-in", "big.fgly", "-out", "kept.bin", "-passphrase-file", "pass.txt")
        self.assertEqual((r.code, r.err),
                         (1, "ferroglyph open: kept.bin already exists; pass -force to overwrite it\n"
                             + fg.ADVICE["existing"]))
        self.assertEqual(self.read("kept.bin"), b"old")
        self.assertEqual(self.entries(), sorted(["pass.txt", "big.bin", "big.fgly", "kept.fgly", "kept.bin"]))
        r = self.run_fg("open", "-in", "big.fgly", "-out", "kept.bin", "-passphrase-file", "pass.txt",
                        "-force")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.read("kept.bin"), self.random)

    def test_a_failed_open_leaves_nothing(self):
        self.write("big.bin", self.random)
        self.assertEqual(self.seal("big.bin", "big.fgly", "-no-compress").code, 0)
        good = self.read("big.fgly")
        plain = len(self.random) + 33 + len("big.bin")  # the payload block
        chunks = -(-plain // CHUNK)
        header = len(good) - plain - 20 * chunks
        self.assertEqual(header, 56)
        last = chunks - 1  # the final chunk's index

        def chunk_at(i):
            return header + i * (CHUNK + 20)

        def flip(at):
            b = bytearray(good)
            b[at] ^= 1
            return bytes(b)

        damaged, cut = fg.ADVICE["damaged"], fg.ADVICE["cut"]
        cases = [
            ("a chunk of the last batch flipped", flip(chunk_at(last - 1) + 100),
             f"crypt: authentication failed: chunk {last - 1}\n" + damaged),
            ("the final chunk flipped", flip(len(good) - 1),
             f"crypt: authentication failed: chunk {last}\n" + damaged),
            ("cut after a chunk", good[:chunk_at(last)],
             "crypt: stream ends without an end-of-stream marker\n" + cut),
            ("a byte appended", good + b"\0",
             "crypt: authentication failed: 1 bytes follow the end-of-stream chunk\n" + damaged),
        ]
        for name, data, msg in cases:
            with self.subTest(name=name):
                self.write("bad.fgly", data)
                before = self.entries()
                r = self.run_fg("open", "-in", "bad.fgly", "-passphrase-file", "pass.txt")
                self.assertEqual((r.code, r.err), (1, f"ferroglyph open: {msg}"))
                self.assertEqual(self.entries(), before)

    def test_an_interrupted_open_leaves_nothing(self):
        r = self.run_fg("keygen", *KDF, "-no-passphrase", "-out", "alice.fglykey")
        self.assertEqual(r.code, 0, r)
        keys = ["alice.fglykey", "alice.fglypub"]
        # A signed block's compressed body is also kept beside the output as it arrives, for the
        # signature: that copy goes too.
        for name, body, extra, temps in [("unsigned", self.random, ["-no-compress"], 1),
                                         ("signed", self.text + self.random, ["-sign", "alice.fglykey"], 2)]:
            with self.subTest(name):
                self.write("big.bin", body)
                self.assertEqual(self.seal("big.bin", "big.fgly", *extra).code, 0)
                container = self.read("big.fgly")
                fifo = self.path("slow.fifo")
                os.mkfifo(fifo)
                env = dict(self.env)
                proc = subprocess.Popen([fg.BIN, "open", "-in", "slow.fifo", "-passphrase-file", "pass.txt"],
                                        cwd=self.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    with open(fifo, "wb") as f:
                        # Half the container, then wait until the output is being written, then stop it.
                        f.write(container[:len(container) // 2])
                        f.flush()
                        deadline = time.monotonic() + 60
                        while sum(e.startswith(".fg-") for e in os.listdir(self.dir)) < temps:
                            self.assertLess(time.monotonic(), deadline, "no temporary output appeared")
                            time.sleep(0.02)
                        proc.send_signal(signal.SIGTERM)
                        _, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 143, err)
                self.assertEqual(self.entries(), sorted(["pass.txt", "big.bin", "big.fgly", "slow.fifo", *keys]))
                os.remove(fifo)
                os.remove(self.path("big.fgly"))
