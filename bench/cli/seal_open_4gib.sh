#!/bin/sh
# A 4 GiB file sealed (to an identity, -no-compress: gzip at level 9 over 4 GiB of random bytes
# would take minutes and gain nothing) and opened back, compared byte for byte; each command's
# wall, user and system time and its peak resident memory are printed. The input is a random
# 64 MiB block repeated 64 times, which is quick to make and still takes every byte through the
# cipher. Everything lives in one temporary directory (about 12 GiB at the peak), removed at
# the end.
#   bench/cli/seal_open_4gib.sh [BINARY]
set -eu
BIN=$(realpath "${1:-build/release/ferroglyph}")
DIR=$(mktemp -d "${TMPDIR:-/tmp}/fg-4gib-XXXXXX")
trap 'rm -rf "$DIR"' EXIT INT TERM
cd "$DIR"
export HOME="$DIR" FERROGLYPH_HOME="$DIR/store" TMPDIR="$DIR"

head -c 67108864 /dev/urandom > block.bin
i=0
while [ "$i" -lt 64 ]; do cat block.bin; i=$((i + 1)); done > in.bin
rm block.bin
"$BIN" keygen -no-passphrase -out me.fglykey > /dev/null
PUB=me.fglypub
[ -f "$PUB" ] || PUB=$(ls ./*.fglypub | head -n 1)

timed() {  # label, then the command; its own output is dropped
  label=$1
  shift
  /usr/bin/time -f "$label %e s wall, %U s user, %S s system, peak %M KiB" "$@" > /dev/null
}
echo "Input: $(stat -c %s in.bin) bytes"
timed "seal -no-compress:" "$BIN" seal -in in.bin -out in.fgly -to "$PUB" -no-compress
echo "Container: $(stat -c %s in.fgly) bytes"
mkdir out
timed "open:             " "$BIN" open -in in.fgly -identity me.fglykey -out out/in.bin
cmp in.bin out/in.bin
echo "Opened back byte for byte."
