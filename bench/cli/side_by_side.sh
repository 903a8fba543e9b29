#!/usr/bin/env bash
# ferroglyph encode and decode next to FFmpeg alone on the same pictures, and their peak memory.
#
#   bench/cli/side_by_side.sh [build-dir]        (default build/release)
#
# encode: `ferroglyph encode` (sealing, FEC, rendering, x264) against
#   `ffmpeg -f rawvideo ... -c:v libx264 -preset medium -crf 18` fed the codec's own pictures.
# decode: `ferroglyph decode` against `ffmpeg -i video.mp4 -f rawvideo -pix_fmt gray -`.
# Small Argon2id costs keep the passphrase derivation out of the picture.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build/release}")
fg="$build/ferroglyph"
raw="$build/bench/cli/bench_render_raw"
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'bench passphrase\n' > pass.txt
kdf=(-kdf-time 1 -kdf-memory 8192 -kdf-lanes 1)

median() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$@"; }

bench_profile() {
  local profile=$1 bytes=$2 w=$3 h=$4
  head -c "$bytes" /dev/urandom > in.bin
  "$fg" encode -in in.bin -out ref.mp4 -profile "$profile" -passphrase-file pass.txt "${kdf[@]}" >/dev/null
  "$fg" seal -in in.bin -out in.fgly -force -passphrase-file pass.txt "${kdf[@]}" >/dev/null
  local sealed; sealed=$(stat -c %s in.fgly)
  "$raw" "$profile" "$sealed" > frames.gray
  local frames=$(( $(stat -c %s frames.gray) / (w * h) ))
  echo "== $profile: $(numfmt --to=iec "$bytes") input, $frames frames of ${w}x${h}"
  hyperfine --runs "$runs" --export-json enc.json --style basic \
    -n "ferroglyph encode" "$fg encode -in in.bin -out out.mp4 -force -profile $profile -passphrase-file pass.txt ${kdf[*]}" \
    -n "ffmpeg x264 alone" "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt gray -s ${w}x${h} -r 30 -i frames.gray -c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p alone.mp4"
  local e1 e2; e1=$(median enc.json 0); e2=$(median enc.json 1)
  hyperfine --runs "$runs" --export-json dec.json --style basic \
    -n "ferroglyph decode" "$fg decode -in ref.mp4 -out back.bin -force -profile $profile -passphrase-file pass.txt" \
    -n "ffmpeg decode alone" "ffmpeg -hide_banner -loglevel error -i ref.mp4 -f rawvideo -pix_fmt gray -y /dev/null"
  local d1 d2; d1=$(median dec.json 0); d2=$(median dec.json 1)
  python3 -c "import sys; e1,e2,d1,d2=map(float,sys.argv[1:]); print(f'RESULT $profile encode {e1:.2f} s vs ffmpeg {e2:.2f} s: ratio {e1/e2:.2f}; decode {d1:.2f} s vs ffmpeg {d2:.2f} s: ratio {d1/d2:.2f}')" "$e1" "$e2" "$d1" "$d2"
}

bench_memory() {
  local bytes=$1
  head -c "$bytes" /dev/urandom > mem.bin
  local enc dec
  enc=$( { /usr/bin/time -f '%M' "$fg" encode -in mem.bin -out mem.mp4 -force -passphrase-file pass.txt "${kdf[@]}" >/dev/null; } 2>&1 | tail -1)
  dec=$( { /usr/bin/time -f '%M' "$fg" decode -in mem.mp4 -out mem.back -force -passphrase-file pass.txt >/dev/null; } 2>&1 | tail -1)
  python3 -c "import sys; b,e,d=map(int,sys.argv[1:]); m=b/1048576; print(f'RESULT peak memory on {m:.0f} MiB input: encode {e/1024:.0f} MiB ({e*1024/b:.1f}x input), decode {d/1024:.0f} MiB ({d*1024/b:.1f}x input)')" "$bytes" "$enc" "$dec"
}

# PARTS picks what to run (default: all three). social-hd carries 17 KiB a second, so its input is
# kept to 512 KiB (about 930 pictures) rather than 16 MiB (half an hour of video per run).
for part in ${PARTS:-archive social-hd memory}; do
  case $part in
    archive) bench_profile archive $((16 << 20)) 1920 1080 ;;
    social-hd) bench_profile social-hd ${SOCIAL_HD_BYTES:-$((512 << 10))} 1080 1920 ;;
    memory) bench_memory ${MEMORY_BYTES:-$((64 << 20))} ;;
  esac
done
