#!/usr/bin/env bash
# The verify task over an installed build (every file read and checked
# against its SHA-224, nothing damaged) beside `sha224sum` over the same
# files, in the same run, the page cache warm for both. Rounds alternate and
# each figure is the best of its rounds; the task runs with one hashing
# thread and with the machine's default. `openssl dgst -sha224` over the same
# files is shown too: coreutils hashes without the processor's SHA
# instructions, OpenSSL (which the library uses) with them.
#   bench/verify/run.sh     environment: MIB (2048), FILES (2000), RUNS (3)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j4 --target verify_bench >/dev/null
tool="$top/build/release/bench/verify/verify_bench"
mib=${MIB:-2048}
files=${FILES:-2000}
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$tool" prepare "$work" "$mib" "$files" > "$work/prepare.txt"
default=$(nproc); [ "$default" -gt 8 ] && default=8
now() { date +%s.%N; }
best() { sort -g | head -1; }
: > "$work/ref"; : > "$work/ossl"; : > "$work/one"; : > "$work/all"
# Warm the cache once, then alternate.
(cd "$work/game" && find . -type f -print0 | xargs -0 cat > /dev/null)
for round in $(seq "$runs"); do
  t0=$(now)
  (cd "$work/game" && find . -type f -print0 | sort -z | xargs -0 sha224sum > /dev/null)
  t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$work/ref"
  t0=$(now)
  (cd "$work/game" && find . -type f -print0 | sort -z | xargs -0 openssl dgst -sha224 > /dev/null)
  t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$work/ossl"
  "$tool" verify "$work" 1 | sed -n 's/^verify_s //p' >> "$work/one"
  "$tool" verify "$work" "$default" | sed -n 's/^verify_s //p' >> "$work/all"
done
bytes=$(sed -n 's/^bytes //p' "$work/prepare.txt")
awk -v bytes="$bytes" -v files="$files" -v threads="$default" -v runs="$runs" \
    -v ref="$(best < "$work/ref")" -v ossl="$(best < "$work/ossl")" \
    -v one="$(best < "$work/one")" -v all="$(best < "$work/all")" 'BEGIN {
  mb = bytes / 1048576
  printf "== verify of %d files, %.0f MiB (best of %d, page cache warm)\n", files, mb, runs
  printf "  sha224sum               %7.3f s  %8.1f MiB/s\n", ref, mb / ref
  printf "  openssl dgst -sha224    %7.3f s  %8.1f MiB/s\n", ossl, mb / ossl
  printf "  verify, 1 thread        %7.3f s  %8.1f MiB/s  rate x %.2f (goal >= 0.9)\n", one, mb / one, ref / one
  printf "  verify, %d threads       %7.3f s  %8.1f MiB/s  rate x %.2f\n", threads, all, mb / all, ref / all
}'
