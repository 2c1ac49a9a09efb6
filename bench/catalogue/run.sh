#!/bin/sh
# Install-state load and save of 200 products, 2,000 builds and 400,000
# files, beside RapidJSON reading and parsing the same text, in one run.
# Builds the optimised configuration into build/release.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j6 --target catalogue_bench > "$root/build/release/catalogue_bench_build.log" ||
  { cat "$root/build/release/catalogue_bench_build.log"; exit 1; }
bench="$root/build/release/bench/catalogue/catalogue_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
one="taskset -c 3"
command -v taskset >/dev/null || one=""

# The smallest value of a key over the rounds (the largest for sizes would
# differ little; the smallest is taken for every key alike).
num() { sed -n "s/^$1 //p" "$2" | sort -g | head -1; }

# The machine may be shared: the phases take turns, three rounds, and each
# figure is the best of its rounds.
$one "$bench" prepare "$work" > "$work/prepare.txt"
for round in 1 2 3; do
  $one "$bench" parse "$work" >> "$work/parse.txt"
  $one "$bench" load "$work" >> "$work/load.txt"
  $one "$bench" save "$work" >> "$work/save.txt"
  # The pack compresses its entries on several threads: also unpinned.
  "$bench" save "$work" >> "$work/save_all_cores.txt"
done

echo "== install state: $(num products "$work/prepare.txt") products, $(num builds "$work/prepare.txt") builds," \
  "$(num files "$work/prepare.txt") files, $(num text_MB "$work/prepare.txt") MB of JSON (best of 3, one core)"
awk -v parse="$(num parse_s "$work/parse.txt")" -v prss="$(num parse_peak_rss_MB "$work/parse.txt")" \
    -v load="$(num load_s "$work/load.txt")" -v lrss="$(num load_peak_rss_MB "$work/load.txt")" \
    -v lalloc="$(num load_peak_alloc_MB "$work/load.txt")" \
    -v save="$(num save_s "$work/save.txt")" -v srss="$(num save_peak_rss_MB "$work/save.txt")" \
    -v salloc="$(num save_peak_alloc_MB "$work/save.txt")" -v cat="$(num catalogue_alloc_MB "$work/load.txt")" \
    -v multi="$(num save_s "$work/save_all_cores.txt")" \
    -v one="$(num save_one_s "$work/save.txt")" -v deflate="$(num deflate_s "$work/parse.txt")" 'BEGIN {
  printf "  RapidJSON read + parse  %7.3f s   peak RSS %7.1f MB\n", parse, prss
  printf "  LoadConfigInfo          %7.3f s   peak RSS %7.1f MB   library peak %7.1f MB (the catalogue %.1f MB)\n", load, lrss, lalloc, cat
  printf "  SaveConfigInfo, all     %7.3f s   peak RSS %7.1f MB   library peak above the catalogue %6.1f MB\n", save, srss, salloc
  printf "  SaveConfigInfo, all     %7.3f s   (unpinned: the pack deflates its entries side by side)\n", multi
  printf "  (zlib deflate, level 5, of the same text alone: %.3f s)\n", deflate
  printf "  SaveConfigInfo, one     %7.3f s   (one product changed since the last save)\n", one
  printf "  load / bare parse       %7.2f  (goal <= 2)\n", load / parse
  printf "  save all / bare parse   %7.2f  (goal <= 2)\n", save / parse
  printf "  save all, unpinned / bare parse %5.2f  (goal <= 2)\n", multi / parse
  printf "  save one / bare parse   %7.2f  (goal <= 2)\n", one / parse
}'
