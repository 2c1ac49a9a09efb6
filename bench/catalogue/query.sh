#!/bin/sh
# Query latency (median and 99th percentile) of GetUserProductsList,
# GetInstalledBranchesList and GetFileList on the 400,000-file catalogue while
# a writer stores build-tree replies of 20,000 files, beside two references in
# the same run: no writer at all, and the same writer holding the write locks
# while it reads the reply. The machine may be shared: the modes take turns
# for three rounds and each figure is the best of its rounds. Builds the
# optimised configuration into build/release.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j6 --target catalogue_query_bench > "$root/build/release/query_bench_build.log" ||
  { cat "$root/build/release/query_bench_build.log"; exit 1; }
bench="$root/build/release/bench/catalogue/catalogue_query_bench"
seconds=${1:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
for round in 1 2 3; do
  for mode in none staged locked; do
    "$bench" "$mode" "$seconds" >> "$work/$mode.txt"
  done
done
# The smallest value of a field over the rounds.
v() { awk -v k="$2" -v f="$3" '$1 == k { print $f }' "$work/$1.txt" | sort -g | head -1; }
echo "== query latency, 400,000 files, one paced reader per query, ${seconds} s per run, best of 3 (microseconds)"
printf "  %-26s %21s %21s %21s\n" "" "no writer" "writer (library)" "writer holding locks"
printf "  %-26s %10s %10s %10s %10s %10s %10s\n" "query" p50 p99 p50 p99 p50 p99
for q in GetUserProductsList GetInstalledBranchesList GetFileList; do
  printf "  %-26s %10s %10s %10s %10s %10s %10s\n" "$q" "$(v none $q 2)" "$(v none $q 3)" \
    "$(v staged $q 2)" "$(v staged $q 3)" "$(v locked $q 2)" "$(v locked $q 3)"
done
echo "  write locks held per round (median): library $(v staged lock_hold_ms_p50 2) ms," \
  "holding locks $(v locked lock_hold_ms_p50 2) ms"
echo "  whole writer round (median): library $(v staged round_ms_p50 2) ms (reading $(v staged read_ms_p50 2) ms," \
  "freeing the replaced records $(v staged free_ms_p50 2) ms, both off the locks), holding locks $(v locked round_ms_p50 2) ms"
