#!/bin/sh
# Chunk decode and file hashing beside openssl, zlib and sha224sum, one core,
# in one run. Builds the optimised configuration into build/release.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j6 --target files_bench > "$root/build/release/files_bench_build.log" ||
  { cat "$root/build/release/files_bench_build.log"; exit 1; }
bench="$root/build/release/bench/files/files_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
one="taskset -c 2"
command -v taskset >/dev/null || one=""

num() { sed -n "s/^$1 //p" "$2"; }

echo "== chunk decode: AES-256-CTR, inflate, SHA-224 (1 MiB chunks, one core)"
$one "$bench" decode "$work" 4 > "$work/decode.txt"
ours=$(num decode_plain_MBps "$work/decode.txt")
cratio=$(num compressed_per_plain "$work/decode.txt")

# References on the same core: openssl's AES-256-CTR, zlib's inflate (through
# python's binding of the C library) and sha224sum over the same plain bytes.
aes_k=$($one openssl speed -evp aes-256-ctr -bytes 1048576 -seconds 3 2>/dev/null | awk 'tolower($1) == "aes-256-ctr" {print $NF}' | tr -d k)
aes=$(echo "$aes_k" | awk '{printf "%.1f", $1 * 1000 / 1e6}')
inflate=$($one python3 - "$work/zlib.bin" <<'PY'
import sys, time, zlib, struct
data = open(sys.argv[1], 'rb').read()
chunks, at = [], 0
while at < len(data):
    (n,) = struct.unpack_from('<I', data, at); chunks.append(data[at + 4:at + 4 + n]); at += 4 + n
best = 0
for _ in range(3):
    t = time.perf_counter(); out = sum(len(zlib.decompress(c)) for c in chunks); t = time.perf_counter() - t
    best = max(best, out / t / 1e6)
print('%.1f' % best)
PY
)
cat "$work/plain.bin" "$work/plain.bin" "$work/plain.bin" "$work/plain.bin" > "$work/plain4.bin"
cat "$work/plain4.bin" > /dev/null
sha_best=0
for i in 1 2 3; do
  s=$(date +%s.%N); $one sha224sum "$work/plain4.bin" >/dev/null; e=$(date +%s.%N)
  sha_best=$(awk -v b="$sha_best" -v s="$s" -v e="$e" -v n=268435456 'BEGIN {r = n / (e - s) / 1e6; printf "%.1f", (r > b ? r : b)}')
done
rm -f "$work/plain4.bin"
awk -v ours="$ours" -v aes="$aes" -v inf="$inflate" -v sha="$sha_best" -v c="$cratio" 'BEGIN {
  ref = c / aes + 1 / inf + 1 / sha            # seconds per plain MB
  printf "  ours (decode path)      %8.1f MB/s of chunk content\n", ours
  printf "  openssl aes-256-ctr     %8.1f MB/s (over %.3f bytes of stored data per byte)\n", aes, c
  printf "  zlib inflate (python)   %8.1f MB/s\n", inf
  printf "  sha224sum               %8.1f MB/s\n", sha
  printf "  sum of reference costs  %8.1f MB/s\n", 1 / ref
  printf "  ratio ours/reference    %8.2f  (time: ours %.2fx the reference sum; goal <= 1.5x)\n", ours * ref, 1 / (ours * ref)
}'

echo "== RVNFile hashing beside sha224sum, same 1 GiB file"
big="$work/big.bin"
openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 -nosalt \
  -in /dev/zero 2>/dev/null | head -c 1073741824 > "$big"
cat "$big" > /dev/null
sha_big=0; ours_big=0
for i in 1 2; do
  s=$(date +%s.%N); $one sha224sum "$big" > "$work/ref.txt"; e=$(date +%s.%N)
  sha_big=$(awk -v b="$sha_big" -v s="$s" -v e="$e" 'BEGIN {r = 1073741824 / (e - s) / 1e6; printf "%.1f", (r > b ? r : b)}')
  $one "$bench" hash "$big" > "$work/hash.txt"
  ours_big=$(awk -v b="$ours_big" -v r="$(num hash_MBps "$work/hash.txt")" 'BEGIN {printf "%.1f", (r > b ? r : b)}')
done
ref_digest=$(cut -d' ' -f1 "$work/ref.txt" | tr a-f A-F)
[ "$ref_digest" = "$(num digest "$work/hash.txt")" ] || { echo "digest mismatch" >&2; exit 1; }
awk -v ours="$ours_big" -v sha="$sha_big" 'BEGIN {
  printf "  RVNFile HashWholeFile   %8.1f MB/s\n", ours
  printf "  sha224sum               %8.1f MB/s\n", sha
  printf "  ratio ours/sha224sum    %8.2f  (goal >= 0.9)\n", ours / sha
}'
