#!/usr/bin/env bash
# Side by side with the usual command-line tools, on the same data and parameters:
#   - Seal and Open of 256 MiB (default chunk size, to an identity) against age encrypting and
#     decrypting the same bytes to an X25519 recipient (MB/s, higher is better);
#   - one Argon2id derivation at the default costs (3 passes, 128 MiB, 4 lanes) against the
#     argon2 tool with the same parameters (time, lower is better);
#   - PackWith with gzip against gzip -9 and pigz -9 -p 2 on the same 200 MB of text
#     (MB/s, and the compressed size against gzip -9's).
# The tools and our side run in alternation and every figure is the best of its runs. Our side is also measured with the allocator asked to
# back large buffers with huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), since first-touch
# page faults dominate whole-buffer work on some virtual machines.
#
# Usage: bench/crypt/side_by_side.sh [build-dir]     (default: build/release)
# Needs: age, argon2 and pigz (Debian packages of those names), python3.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/crypt/bench_crypt
reps=${FG_BENCH_REPS:-5}
gzreps=${FG_BENCH_GZIP_REPS:-3}

for tool in age age-keygen argon2 gzip pigz python3; do
  command -v "$tool" >/dev/null || { echo "side_by_side: $tool is not installed" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "side_by_side: $bench is not built (ninja bench_crypt)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/fg-bench.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT

# best <runs> <command...>: the best wall time in seconds.
best() {
  python3 - "$@" <<'EOF'
import subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    t = time.perf_counter() - t
    best = t if best is None else min(best, t)
print(f"{best:.4f}")
EOF
}

# ours <filter> <env...>: "name seconds block_bytes" per benchmark, one run of each.
ours() {
  local filter=$1
  shift
  env "$@" "$bench" --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
best = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/")[0]
    t = b["real_time"] / {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]]
    if name not in best or t < best[name][0]:
        best[name] = (t, b.get("block_bytes", 0))
for name, (t, out) in best.items():
    print(name, t, int(out))'
}

# min <a> <b>: the smaller of two numbers, the first when the second is empty.
min() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:] if x]; print(min(v))" "$@"; }

echo "== data"
size=$((256 << 20))
head -c "$size" /dev/urandom >"$work/plain.bin"
age-keygen -o "$work/key.txt" 2>/dev/null
recipient=$(grep -o 'age1[0-9a-z]*' "$work/key.txt")
age -r "$recipient" -o "$work/sealed.age" "$work/plain.bin"

# 200 MB of text: the system's C and C++ headers, in a fixed order, repeated as needed.
text=$work/text.txt
find /usr/include -type f \( -name '*.h' -o -name '*.hpp' \) -print0 | sort -z |
  xargs -0 cat 2>/dev/null >"$work/headers.txt" || true
[ -s "$work/headers.txt" ] || yes "The quick brown fox jumps over the lazy dog, $RANDOM." | head -c 1000000 >"$work/headers.txt"
while [ "$(stat -c %s "$text" 2>/dev/null || echo 0)" -lt 200000000 ]; do cat "$work/headers.txt" >>"$text"; done
truncate -s 200000000 "$text"
rm -f "$work/headers.txt"
echo "256 MiB of random bytes, 200000000 bytes of text, best of $reps runs ($gzreps for gzip)"

mbps() { python3 -c "print(f'{$1 / $2 / 1e6:.1f}')"; }
ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }

# The tools and our side run in alternation, round by round, so that both meet the same load;
# each figure is the best of its rounds.
echo
echo "== Seal and Open, 256 MiB"
age_enc= age_dec= seal= open= seal_hp= open_hp=
for _ in $(seq "$reps"); do
  age_enc=$(min "$(best 1 age -r "$recipient" -o "$work/out.age" "$work/plain.bin")" "$age_enc")
  age_dec=$(min "$(best 1 age -d -i "$work/key.txt" -o "$work/out.bin" "$work/sealed.age")" "$age_dec")
  rm -f "$work/out.age" "$work/out.bin"
  while read -r name t _; do
    case $name in BM_Seal) seal=$(min "$t" "$seal") ;; BM_Open) open=$(min "$t" "$open") ;; esac
  done < <(ours 'BM_Seal|BM_Open')
  while read -r name t _; do
    case $name in BM_Seal) seal_hp=$(min "$t" "$seal_hp") ;; BM_Open) open_hp=$(min "$t" "$open_hp") ;; esac
  done < <(ours 'BM_Seal|BM_Open' GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
done
printf '%-44s %8s MB/s\n' "age -r (encrypt)" "$(mbps $size "$age_enc")"
printf '%-44s %8s MB/s\n' "age -d (decrypt)" "$(mbps $size "$age_dec")"
printf '%-44s %8s MB/s   ratio to age %s\n' "Seal (default allocator)" "$(mbps $size "$seal")" "$(ratio "$age_enc" "$seal")"
printf '%-44s %8s MB/s   ratio to age %s\n' "Open (default allocator)" "$(mbps $size "$open")" "$(ratio "$age_dec" "$open")"
printf '%-44s %8s MB/s   ratio to age %s\n' "Seal (huge-page allocator)" "$(mbps $size "$seal_hp")" "$(ratio "$age_enc" "$seal_hp")"
printf '%-44s %8s MB/s   ratio to age %s\n' "Open (huge-page allocator)" "$(mbps $size "$open_hp")" "$(ratio "$age_dec" "$open_hp")"

echo
echo "== Argon2id, 3 passes, 128 MiB, 4 lanes"
tool= mine=
for _ in $(seq "$reps"); do
  tool=$(min "$(best 1 sh -c 'printf password | argon2 saltsaltsaltsalt -id -t 3 -k 131072 -p 4 -l 32 -r')" "$tool")
  while read -r _ t _; do mine=$(min "$t" "$mine"); done < <(ours 'BM_Argon2idDefault')
done
printf '%-44s %8.4f s\n' "argon2 -id -t 3 -k 131072 -p 4" "$tool"
printf '%-44s %8.4f s   ratio to argon2 %s (time)\n' "passphraseMasterKey" "$mine" "$(ratio "$mine" "$tool")"

echo
echo "== gzip of 200 MB of text"
gz_t= pz_t= pack= block=0
for _ in $(seq "$gzreps"); do
  gz_t=$(min "$(best 1 sh -c "gzip -9 -c '$text' >'$work/t.gz'")" "$gz_t")
  pz_t=$(min "$(best 1 sh -c "pigz -9 -p 2 -c '$text' >'$work/t.pz'")" "$pz_t")
  while read -r _ t b; do pack=$(min "$t" "$pack"); block=$b; done < <(ours 'BM_PackGzip' FG_BENCH_TEXT="$text")
done
gz_s=$(stat -c %s "$work/t.gz")
pz_s=$(stat -c %s "$work/t.pz")
# The block adds 33 bytes of metadata and the 8-byte name "text.txt" to the gzip stream.
stream=$((block - 41))
printf '%-44s %8s MB/s   %d bytes\n' "gzip -9" "$(mbps 200000000 "$gz_t")" "$gz_s"
printf '%-44s %8s MB/s   %d bytes\n' "pigz -9 -p 2" "$(mbps 200000000 "$pz_t")" "$pz_s"
printf '%-44s %8s MB/s   %d bytes\n' "PackWith gzip" "$(mbps 200000000 "$pack")" "$stream"
printf '%-44s throughput %s, size against gzip -9 %s\n' "PackWith ratios: against pigz -9 -p 2" \
  "$(ratio "$pz_t" "$pack")" "$(ratio "$stream" "$gz_s")"
