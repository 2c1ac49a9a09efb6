#!/usr/bin/env bash
# File-delta creation (CreateFileDelta: chunks read from a zlib+AES store,
# both contents checked against the catalogue's SHA-224, the delta encoded,
# decoded back and checked, then compressed, encrypted and written) beside
# `xdelta3 -e -9 -S none -A -n` on the same plain files, in the same run, on
# the real version pairs of bench/vcdiff (fetch_pairs.sh). Each pair's block
# is decoded by `xdelta3 -d` and compared with the target first.
# Time x is ours / xdelta3 per round, shown as min/median/max; size x is our
# VCDIFF block (before the chunk codec) over xdelta3's delta.
#   bench/deltas/run.sh     environment: RUNS (rounds, 5), CASES (pair names)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
command -v xdelta3 >/dev/null || { echo "xdelta3 is not installed (scripts/setup)"; exit 1; }
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j4 --target delta_bench >/dev/null
tool="$top/build/release/bench/deltas/delta_bench"
pairs="$top/build/vcdiff-pairs"
bench/vcdiff/fetch_pairs.sh "$pairs"
cases=${CASES:-$(awk '{print $1}' "$pairs/pairs.txt" | tr '\n' ' ')}
runs=${RUNS:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

stats() { sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.2f/%.2f/%.2f", v[1], m, v[NR] }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

status=0
printf '%-10s %7s | %-22s %-6s | %-9s | %-15s %-17s | %s\n' case MiB "vcdiff bytes ours/xd" "size x" stored \
  "time x" "seconds ours/xd" "xdelta3 -d"
for c in $cases; do
  "$tool" "$pairs/$c.from" "$pairs/$c.to" "$runs" >"$out" || status=1
  v() { awk -v k="$1" '$1 == k { print $2 }' "$out"; }
  so=$(v ours) sx=$(v xdelta3)
  sizex=$(awk -v a="$so" -v b="$sx" 'BEGIN { printf "%.3f", a / b }')
  timex=$(awk '$1 == "round" { print $2 / $3 }' "$out" | stats)
  m=$(awk '$1 == "round" { print $2 / $3 }' "$out" | median)
  secs="$(awk '$1 == "round" { print $2 }' "$out" | median)/$(awk '$1 == "round" { print $3 }' "$out" | median)"
  ok=$([ "$(v xdelta3_rebuilds)" = 1 ] && echo ok || echo WRONG)
  printf '%-10s %7.1f | %-22s %-6s | %-9s | %-15s %-17s | %s\n' "$c" \
    "$(awk -v n="$(v target)" 'BEGIN { print n / 1048576 }')" "$so/$sx" "$sizex" "$(v stored)" "$timex" "$secs" "$ok"
  [ "$ok" = ok ] || status=1
  awk -v x="$sizex" 'BEGIN { exit !(x > 1.05) }' && { echo "  $c: delta over 1.05x"; status=1; }
  awk -v x="$m" 'BEGIN { exit !(x > 2) }' && { echo "  $c: creation over 2x"; status=1; }
done
echo
echo "pairs (package: older -> newer version):"
while read -r name pkg old new; do
  [[ " $cases " == *" $name "* ]] && echo "  $name: $pkg $old -> $new"
done <"$pairs/pairs.txt"
exit $status
