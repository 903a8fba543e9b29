#!/bin/sh
# What deciding whether to compress costs, and what it decides. First `seal` of random bytes
# with compression on (the default) against `seal -no-compress`, whole commands through
# hyperfine, on the disk that holds TMPDIR; then the container each input of a set seals into,
# with compression on and off. With BASE naming another build of the program, both are timed
# and sized side by side on the same inputs, so a change to the decision shows as a
# before/after. Inputs and outputs live in a temporary directory, removed at the end; SIZES=0
# leaves the sizes out.
#   [ROUNDS=5] [BASE=old/ferroglyph] [SIZES=0] bench/container/probe_cost.sh [BINARY] [SIZE_MIB]
set -eu
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(realpath "${1:-build/release/ferroglyph}")
MIB=${2:-256}
ROUNDS=${ROUNDS:-5}
BASE=${BASE:+$(realpath "$BASE")}
DIR=$(mktemp -d "${TMPDIR:-/tmp}/fg-probe-bench-XXXXXX")
trap 'rm -rf "$DIR"' EXIT INT TERM
cd "$DIR"
export HOME="$DIR" FERROGLYPH_HOME="$DIR/store" TMPDIR="$DIR"

head -c "$((MIB * 1048576))" /dev/urandom > rand.bin
"$BIN" keygen -no-passphrase -out me.fglykey > /dev/null
PUB=me.fglypub

# The disk's write-back comes and goes over seconds, so the commands take turns: ROUNDS short
# hyperfine sessions of 2 runs each, the order reversed every other round, and the medians
# taken over all runs. Each run starts with no output in place and nothing left to write back,
# so no run pays for freeing the last one's file or flushing its pages. Processor time (user
# and system) is steadier than the wall clock and is given beside it.
ROUNDS="$ROUNDS" BIN="$BIN" BASE="$BASE" PUB="$PUB" MIB="$MIB" python3 - <<'PY'
import json, os, statistics, subprocess
b, base, pub = os.environ["BIN"], os.environ["BASE"], os.environ["PUB"]
cmds = [("seal", f"'{b}' seal -in rand.bin -out c.fgly -to {pub} -force"),
        ("seal -no-compress", f"'{b}' seal -in rand.bin -out n.fgly -to {pub} -force -no-compress")]
if base:
    cmds += [("base: seal", f"'{base}' seal -in rand.bin -out c.fgly -to {pub} -force"),
             ("base: seal -no-compress",
              f"'{base}' seal -in rand.bin -out n.fgly -to {pub} -force -no-compress")]
wall = {n: [] for n, _ in cmds}
cpu = {n: [] for n, _ in cmds}
rounds = int(os.environ["ROUNDS"])
for r in range(rounds):
    args = ["hyperfine", "--runs", "2", "--prepare", "rm -f ./*.fgly; sync",
            "--export-json", "round.json"]
    if r == 0:
        args += ["--warmup", "1"]
    for n, c in (cmds if r % 2 == 0 else cmds[::-1]):
        args += ["-n", n, c]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for x in json.load(open("round.json"))["results"]:
        wall[x["command"]] += x["times"]
        cpu[x["command"]].append(x["user"] + x["system"])
print("Random bytes, %s MiB: hyperfine, %d rounds of 2 runs each, medians (outputs are fsynced "
      "before rename)" % (os.environ["MIB"], rounds))
med = statistics.median
for who in ("", "base: "):
    if who + "seal" not in wall:
        continue
    on, off = med(wall[who + "seal"]), med(wall[who + "seal -no-compress"])
    con, coff = med(cpu[who + "seal"]), med(cpu[who + "seal -no-compress"])
    print("  %-4s seal %.3f s  -no-compress %.3f s  ratio %.2f | processor time %.3f s and "
          "%.3f s, ratio %.2f" % (who[:-2] or "this", on, off, on / off, con, coff, con / coff))
PY
rm -f rand.bin ./*.fgly
[ "${SIZES:-1}" = 0 ] && exit 0

# Compressible inputs, and the kinds a probe could misjudge: random bytes that turn to text
# inside the probe's first 2 MiB and after them, text that turns to random bytes, a block of
# random bytes repeated (only matches find it), and the same block repeated beyond deflate's
# 32 KiB window (nothing finds it), bytes a little skewed throughout, and random bytes with
# the same few bytes of text in every 16 KiB (96 or 48 of them: near the screen's mark).
python3 - <<'EOF'
import os, random
rng = random.Random(20261217)
def noise(n):
    return rng.randbytes(n)
words = ("the of and to in is for on that with by this be are from at as or it an was which "
         "container seal open payload block stream chunk cipher identity key").split()
text = "".join(
    " ".join(rng.choice(words) for _ in range(rng.randrange(4, 16))) + ".\n"
    for _ in range(400000)).encode()[: 24 << 20]
lines = []
for i in range(300000):
    lines.append("2026-12-17T%02d:%02d:%02d.%03dZ %s worker-%d req=%08x path=/api/items/%d "
                 "status=%d took=%dms\n" % (i // 36000 % 24, i // 600 % 60, i // 10 % 60, i % 1000,
                 rng.choice(["INFO", "INFO", "WARN", "DEBUG"]), i % 8, rng.getrandbits(32),
                 rng.randrange(100000), rng.choice([200, 200, 200, 404, 500]), rng.randrange(900)))
logs = "".join(lines).encode()[: 24 << 20]
block = noise(16384)
far = noise(40000)
def sprinkled(n, k):
    b = bytearray(noise(n))
    for at in range(5000, n - k, 16384):
        b[at:at + k] = text[:k]
    return bytes(b)
inputs = {
    "text": text,
    "logs": logs,
    "random 1 MiB, then text": noise(1 << 20) + text[: 16 << 20],
    "random 2 MiB less 4 KiB, then text": noise((2 << 20) - 4096) + text[: 16 << 20],
    "random 2 MiB, then text": noise(2 << 20) + text[: 16 << 20],
    "text 1 MiB, then random": text[: 1 << 20] + noise(15 << 20),
    "16 KiB random, repeated": block * 1024,
    "40 KiB random, repeated": far * 420,
    "random bytes mod 240": bytes(c % 240 for c in noise(16 << 20)),
    "96 B of text per 16 KiB of random": sprinkled(16 << 20, 96),
    "48 B of text per 16 KiB of random": sprinkled(16 << 20, 48),
}
with open("inputs.txt", "w") as names:
    for i, (name, data) in enumerate(inputs.items()):
        open("in%d.bin" % i, "wb").write(data)
        names.write("in%d.bin\t%s\n" % (i, name))
EOF
tar cf src.tar -C "$REPO" src tests
printf 'src.tar\ttar of the source and test files\n' >> inputs.txt

echo
echo "Container sizes, bytes (seal -to an identity; -no-compress for the last column):"
if [ -n "$BASE" ]; then
  printf '  %-36s %10s %12s %12s %12s\n' input input seal "base: seal" -no-compress
else
  printf '  %-36s %10s %12s %12s\n' input input seal -no-compress
fi
while IFS="$(printf '\t')" read -r file name; do
  "$BIN" seal -in "$file" -out c.fgly -to "$PUB" -force > /dev/null
  "$BIN" seal -in "$file" -out n.fgly -to "$PUB" -force -no-compress > /dev/null
  if [ -n "$BASE" ]; then
    "$BASE" seal -in "$file" -out b.fgly -to "$PUB" -force > /dev/null
    printf '  %-36s %10d %12d %12d %12d\n' "$name" "$(wc -c < "$file")" "$(wc -c < c.fgly)" \
      "$(wc -c < b.fgly)" "$(wc -c < n.fgly)"
  else
    printf '  %-36s %10d %12d %12d\n' "$name" "$(wc -c < "$file")" "$(wc -c < c.fgly)" \
      "$(wc -c < n.fgly)"
  fi
done < inputs.txt
