#!/usr/bin/env bash
# Argon2id at the default costs (3 passes, 128 MiB, 4 lanes, 32-byte tag) side by side with the
# argon2 command-line tool on the same password, salt and costs. The two run in alternation,
# round by round, so that both meet the same load; each figure is the best of its rounds (wall
# time, lower is better). Also prints the time of each of our compression cores.
#
# Usage: bench/crypt/argon2id_side_by_side.sh [build-dir]     (default: build/release)
# Needs: argon2 (the Debian package of that name), python3.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/crypt/bench_crypt
reps=${FG_BENCH_REPS:-7}

for tool in argon2 python3; do
  command -v "$tool" >/dev/null || { echo "argon2id_side_by_side: $tool is not installed" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "argon2id_side_by_side: $bench is not built (ninja bench_crypt)" >&2; exit 1; }

# tool_once: the argon2 tool's wall time for one derivation, in seconds.
tool_once() {
  python3 - <<'PY'
import subprocess, time
t = time.perf_counter()
subprocess.run(["argon2", "saltsaltsaltsalt", "-id", "-t", "3", "-k", "131072", "-p", "4",
                "-l", "32", "-r"], input=b"password", check=True, stdout=subprocess.DEVNULL)
print(f"{time.perf_counter() - t:.4f}")
PY
}

# ours_once <filter>: "name seconds" per benchmark, the best iteration of one short run each.
ours_once() {
  "$bench" --benchmark_filter="$1" --benchmark_min_time=0 --benchmark_repetitions=1 \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") != "iteration" or b.get("error_occurred"):
        continue
    t = b["real_time"] / {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]]
    print(b["run_name"].replace("/min_time:2.000", "").replace("/real_time", ""), f"{t:.4f}")'
}

min() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:] if x]; print(min(v))" "$@"; }

declare -A best
tool=
for _ in $(seq "$reps"); do
  tool=$(min "$(tool_once)" "$tool")
  while read -r name t; do best[$name]=$(min "$t" "${best[$name]:-}"); done \
    < <(ours_once 'BM_Argon2idCore')
done

echo "== Argon2id, 3 passes, 128 MiB, 4 lanes: best of $reps rounds ($(nproc) processors)"
printf '%-48s %8.4f s\n' "argon2 -id -t 3 -k 131072 -p 4" "$tool"
for name in $(printf '%s\n' "${!best[@]}" | sort); do
  printf '%-48s %8.4f s   ratio to argon2 %s (time)\n' "$name" "${best[$name]}" \
    "$(python3 -c "print(f'{${best[$name]} / $tool:.3f}')")"
done
