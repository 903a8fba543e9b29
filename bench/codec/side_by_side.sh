#!/usr/bin/env bash
# Frame codec against FFmpeg on the same pictures, one thread each, per profile:
#   EncodeTo pictures/s       vs  libx264 (-preset medium -crf 18) encoding those pictures
#   Decoder::Add pictures/s   vs  FFmpeg decoding that MP4 back to raw grey
# plus Finish throughput. Rates are per CPU second (user + system) so that a busy machine
# does not skew one side; wall-clock rates are shown beside them.
#
# usage: bench/codec/side_by_side.sh [path/to/bench_codec] [profile ...]
# FFMPEG_THREADS (default 1) sets FFmpeg's thread count. FFmpeg works on whole blocks of
# pictures (140 for archive, 320 for the others); bench_codec on one block, repeatedly.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-}
if [[ -z "$bench" ]]; then
  for b in "$here"/../../build/*/bench/codec/bench_codec; do
    [[ -x "$b" ]] && bench=$b && break
  done
fi
[[ -x "$bench" ]] || { echo "bench_codec not found; pass its path" >&2; exit 2; }
shift || true
profiles=("$@")
[[ ${#profiles[@]} -gt 0 ]] || profiles=(archive social social-hd)
threads=${FFMPEG_THREADS:-1}
# Enough pictures that FFmpeg's start-up (about a quarter of a CPU second) weighs little.
declare -A pictures=([archive]=140 [social]=320 [social-hd]=320)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# timed <name> <command...>: runs the command and leaves "wall user sys" in $tmp/<name>.t
# (the child's own CPU times, from the operating system's resource accounting).
timed() {
  local name=$1
  shift
  python3 - "$tmp/$name.t" "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
status = subprocess.call(sys.argv[2:])
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write(f"{wall:.3f} {ru.ru_utime:.3f} {ru.ru_stime:.3f}\n")
sys.exit(status)
PY
}

rate() {  # rate <frames> <seconds>
  python3 -c 'import sys; f, s = float(sys.argv[1]), float(sys.argv[2]); print(f"{f / s:.1f}" if s > 0 else "inf")' "$1" "$2"
}

printf '%-10s %-22s %14s %14s\n' profile measure "per CPU s" "per wall s"
for p in "${profiles[@]}"; do
  read -r frames w h < <("$bench" dump "$p" "$tmp/$p.gray" "${pictures[$p]:-100}")

  timed enc ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt gray -s "${w}x${h}" -r 30 \
    -i "$tmp/$p.gray" -c:v libx264 -preset medium -crf 18 -threads "$threads" -pix_fmt yuv420p \
    -movflags +faststart "$tmp/$p.mp4"
  timed dec sh -c 'ffmpeg -hide_banner -loglevel error -threads "$1" -i "$2" -f rawvideo -pix_fmt gray - > /dev/null' \
    sh "$threads" "$tmp/$p.mp4"
  rm -f "$tmp/$p.gray"

  "$bench" --benchmark_filter="/$p/" --benchmark_format=json --benchmark_out="$tmp/$p.json" \
    --benchmark_out_format=json > /dev/null

  read -r ew eu es < "$tmp/enc.t"
  read -r dw du ds < "$tmp/dec.t"
  ffenc_cpu=$(rate "$frames" "$(python3 -c "print($eu + $es)")")
  ffenc_wall=$(rate "$frames" "$ew")
  ffdec_cpu=$(rate "$frames" "$(python3 -c "print($du + $ds)")")
  ffdec_wall=$(rate "$frames" "$dw")

  python3 - "$tmp/$p.json" "$p" "$frames" "$ffenc_cpu" "$ffenc_wall" "$ffdec_cpu" "$ffdec_wall" "$threads" <<'PY'
import json, sys
path, p, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
ffenc_cpu, ffenc_wall, ffdec_cpu, ffdec_wall = map(float, sys.argv[4:8])
threads = sys.argv[8]
runs = {b["name"].split("/")[0]: b for b in json.load(open(path))["benchmarks"]}

def per_wall(b, per_iter):
    # real_time is per iteration in the benchmark's time unit (ms here).
    return per_iter / (b["real_time"] / 1000.0)

enc, add, fin = runs["EncodeTo"], runs["DecoderAdd"], runs["Finish"]
enc_cpu = enc["pictures/s"]
enc_wall = per_wall(enc, enc["pictures/s"] * enc["cpu_time"] / 1000.0)  # pictures per iteration
add_cpu = add["pictures/s"]
add_wall = per_wall(add, 1)
fin_cpu = fin["bytes_per_second"] / 1e6

row = "{:<10} {:<22} {:>14.1f} {:>14.1f}"
print(row.format(p, "EncodeTo pictures/s", enc_cpu, enc_wall))
print(row.format(p, f"libx264 pictures/s", ffenc_cpu, ffenc_wall))
print(row.format(p, "Decoder::Add pictures/s", add_cpu, add_wall))
print(row.format(p, f"ffmpeg decode pict/s", ffdec_cpu, ffdec_wall))
print("{:<10} {:<22} {:>14.1f}".format(p, "Finish MB/s", fin_cpu))
ok_enc = enc_cpu >= 5 * ffenc_cpu
ok_add = add_cpu >= 1.5 * ffdec_cpu
print(f"{p:<10} EncodeTo / libx264 = {enc_cpu / ffenc_cpu:.1f}x (target 5x: {'met' if ok_enc else 'MISSED'}), "
      f"Add / ffmpeg decode = {add_cpu / ffdec_cpu:.2f}x (target 1.5x: {'met' if ok_add else 'MISSED'}); "
      f"{frames} pictures, ffmpeg threads {threads}")
PY
done
