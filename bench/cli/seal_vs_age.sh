#!/bin/sh
# seal -no-compress, seal (compression on) and open of one random file, against age encrypting
# and decrypting the same file to an X25519 recipient, whole commands through hyperfine; then the
# peak resident memory of each through /usr/bin/time -v. cat copying the file is the floor: the
# reading and writing every command does. Inputs and outputs live in a temporary directory on
# the same disk, removed at the end.
#   bench/cli/seal_vs_age.sh [BINARY] [SIZE_MIB]
set -eu
BIN=$(realpath "${1:-build/release/ferroglyph}")
MIB=${2:-256}
RUNS=${RUNS:-5}
DIR=$(mktemp -d "${TMPDIR:-/tmp}/fg-seal-bench-XXXXXX")
trap 'rm -rf "$DIR"' EXIT INT TERM
cd "$DIR"
export HOME="$DIR" FERROGLYPH_HOME="$DIR/store" TMPDIR="$DIR"

head -c "$((MIB * 1048576))" /dev/urandom > in.bin
age-keygen -o age.key 2>/dev/null
AGE_PUB=$(age-keygen -y age.key)
"$BIN" keygen -no-passphrase -out me.fglykey > /dev/null
PUB=me.fglypub
[ -f "$PUB" ] || PUB=$(ls ./*.fglypub | head -n 1)
"$BIN" seal -in in.bin -out in.fgly -to "$PUB" -no-compress > /dev/null
age -r "$AGE_PUB" -o in.age in.bin
mkdir -p out

hyperfine --runs "$RUNS" --warmup 1 --export-markdown results.md --export-json results.json \
  -n "seal -no-compress" "'$BIN' seal -in in.bin -out s.fgly -to $PUB -no-compress -force" \
  -n "seal (compression on)" "'$BIN' seal -in in.bin -out c.fgly -to $PUB -force" \
  -n "age -e" "age -r $AGE_PUB -o e.age in.bin" \
  -n "open" "'$BIN' open -in in.fgly -identity me.fglykey -out out/o.bin -force" \
  -n "age -d" "age -d -i age.key -o out/d.bin in.age" \
  -n "cat (read and write alone)" "cat in.bin > out/c.bin"
cat results.md
# Means are pulled about by the disk's write-back; the medians are steadier.
echo
echo "Medians:"
python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("  %-26s %.3f s" % (r["command"], r["median"]))
' results.json

peak() {  # the command's "Maximum resident set size", in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ { printf "%.1f MiB\n", $6 / 1024 }'
}
echo
echo "Peak resident memory, ${MIB} MiB input:"
echo "  seal -no-compress     $(peak "$BIN" seal -in in.bin -out s.fgly -to "$PUB" -no-compress -force)"
echo "  seal (compression on) $(peak "$BIN" seal -in in.bin -out c.fgly -to "$PUB" -force)"
echo "  open                  $(peak "$BIN" open -in in.fgly -identity me.fglykey -out out/o.bin -force)"
echo "  age -e                $(peak age -r "$AGE_PUB" -o e.age in.bin)"
echo "  age -d                $(peak age -d -i age.key -o out/d.bin in.age)"
cmp in.bin out/o.bin
