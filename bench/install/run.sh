#!/usr/bin/env bash
# The install task (kept patch checked, VCDIFF decoded against the installed
# older file, result hashed and compared, staging folder committed, state
# saved) on a build whose every file is patched, beside `xdelta3 -d` applying
# the same deltas (made by `xdelta3 -e -9 -S none -A`), in the same run, on the
# real version pairs of bench/vcdiff (fetch_pairs.sh).
# Time x is ours / xdelta3 per round, shown as min/median/max.
#   bench/install/run.sh     environment: RUNS (rounds, 5), CASES (pair names)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
command -v xdelta3 >/dev/null || { echo "xdelta3 is not installed (scripts/setup)"; exit 1; }
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j4 --target install_bench >/dev/null
pairs="$top/build/vcdiff-pairs"
bench/vcdiff/fetch_pairs.sh "$pairs"
cases=${CASES:-$(awk '{print $1}' "$pairs/pairs.txt" | tr '\n' ' ')}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# shellcheck disable=SC2086
"$top/build/release/bench/install/install_bench" "$pairs" "${RUNS:-5}" $cases >"$out"

stats() { sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.2f/%.2f/%.2f", v[1], m, v[NR] }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib=$(awk '$1 == "bytes" { printf "%.1f", $2 / 1048576 }' "$out")
timex=$(awk '$1 == "round" { print $2 / $3 }' "$out" | stats)
m=$(awk '$1 == "round" { print $2 / $3 }' "$out" | median)
secs="$(awk '$1 == "round" { print $2 }' "$out" | median)/$(awk '$1 == "round" { print $3 }' "$out" | median)"
echo "files: $cases"
printf '%-9s | %-15s | %s\n' MiB "time x" "seconds ours/xdelta3 -d (median)"
printf '%-9s | %-15s | %s\n' "$mib" "$timex" "$secs"
awk -v x="$m" 'BEGIN { exit !(x > 1.2) }' && { echo "install over 1.2x xdelta3 -d"; exit 1; }
exit 0
