"""Memory limits: a command that runs short of memory fails cleanly, and a compressed body
needs memory in proportion to what it really holds."""
import mmap
import os
import resource
import subprocess
import threading
import unittest

import fg

KDF = ["-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"]
MIB = 1 << 20


def sanitised_build():
    # AddressSanitizer reserves terabytes of address space, so an address-space limit says
    # nothing about such a build.
    with open(fg.BIN, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0


@unittest.skipIf(sanitised_build(), "address-space limits do not apply under AddressSanitizer")
class MemoryLimits(fg.Case):
    ZEROS = 128 * MIB

    def setUp(self):
        super().setUp()
        self.env["TMPDIR"] = self.dir
        self.write("pw", "correct horse battery\n")
        with open(self.path("zeros.bin"), "wb") as f:
            f.truncate(self.ZEROS)
        r = self.run_fg("seal", "-in", "zeros.bin", "-out", "z.fgly", "-passphrase-file", "pw",
                        *KDF)
        self.assertEqual(r.code, 0, r)
        os.remove(self.path("zeros.bin"))
        # A few hundred KiB that inflate to 128 MiB.
        self.assertLess(os.path.getsize(self.path("z.fgly")), 1 * MIB)

    def run_limited(self, limit, *args):
        # One lane for the stream cipher, whatever the machine's cores: each lane's buffers
        # (about 10 MiB), its thread's stack (8 MiB) and the malloc arena a new thread reserves
        # (64 MiB of address space) would otherwise make the limit a count of cores. Opening
        # 128 MiB takes about 37 MiB of address space with one lane.
        env = dict(self.env, FERROGLYPH_THREADS="1")

        def cap():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        proc = subprocess.run([fg.BIN, *args], capture_output=True, env=env, cwd=self.dir,
                              preexec_fn=cap, timeout=600)
        return fg.Result(proc)

    def test_compressed_body_needs_memory_for_its_output_only(self):
        # The output itself plus a margin: well short of the output twice over, which growing
        # a buffer by doubling needs on the way.
        r = self.run_limited(self.ZEROS + 48 * MIB, "open", "-in", "z.fgly", "-out", "back.bin",
                             "-passphrase-file", "pw")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(os.path.getsize(self.path("back.bin")), self.ZEROS)
        with open(self.path("back.bin"), "rb") as f:
            self.assertEqual(f.read(MIB), bytes(MIB))

    def test_out_of_memory_is_an_error_that_leaves_nothing_behind(self):
        # An unsigned container is opened as a stream: a fraction of its output is enough.
        r = self.run_limited(64 * MIB, "open", "-in", "z.fgly", "-out", "back.bin",
                             "-passphrase-file", "pw")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(os.path.getsize(self.path("back.bin")), self.ZEROS)
        os.remove(self.path("back.bin"))
        # estimate packs a file as a stream too, with the same report as without a limit...
        with open(self.path("zeros.bin"), "wb") as f:
            f.truncate(self.ZEROS)
        free = self.run_fg("estimate", "-in", "zeros.bin")
        self.assertEqual(free.code, 0, free)
        r = self.run_limited(64 * MIB, "estimate", "-in", "zeros.bin")
        self.assertEqual((r.code, r.out), (0, free.out), r)
        # ... but a FIFO has no length to go by and is read whole, and there 64 MiB is too little.
        os.mkfifo(self.path("zeros.fifo"))
        before = sorted(os.listdir(self.dir))
        fed = []

        def feed():
            try:
                with open(self.path("zeros.fifo"), "wb") as f:
                    f.write(bytes(self.ZEROS))
            except OSError as e:
                fed.append(e)

        t = threading.Thread(target=feed, daemon=True)
        t.start()
        r = self.run_limited(64 * MIB, "estimate", "-in", "zeros.fifo")
        t.join(60)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out, "")
        self.assertEqual(
            r.err,
            "ferroglyph estimate: out of memory (the command needs more than the system would give it)\n")
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        self.assertEqual(os.listdir(self.tmp), [])

if __name__ == "__main__":
    unittest.main()
