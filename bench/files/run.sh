#!/bin/sh
# Chunk decode and whole-file hashing beside reference tools written in C, on
# one core, in one run. Ours and the references alternate round by round (the
# order flips every round), each round gives one ratio, and the ratios are
# shown as min / median / max, so a load change on the machine moves both
# sides of a ratio alike. Every side's bytes are checked.
# Builds the optimised configuration into build/release.
#   ROUNDS (default 7), BENCH_CPU (default 2), HASH_MIB (default 1024)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j6 --target files_bench inflate_reference \
  > "$root/build/release/files_bench_build.log" || { cat "$root/build/release/files_bench_build.log"; exit 1; }
bench="$root/build/release/bench/files/files_bench"
inflate="$root/build/release/bench/files/inflate_reference"
rounds=${ROUNDS:-7}
hash_mib=${HASH_MIB:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
one="taskset -c ${BENCH_CPU:-2}"
command -v taskset >/dev/null || one=""

num() { sed -n "s/^$1 //p" "$2"; }
fail() { echo "$*" >&2; exit 1; }
# "min m  median m  max m" of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "min %.2f  median %.2f  max %.2f", v[1], m, v[NR] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Wall seconds of one run of the command; its output goes to $out.
timed() {
  s=$(date +%s.%N)
  "$@" > "$out" || fail "failed: $*"
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.6f", e - s }'
}
# MB/s of openssl's own kernel for an EVP name, over 1 MiB blocks.
openssl_speed() {
  $one openssl speed -evp "$1" -bytes 1048576 -seconds 1 2>/dev/null |
    awk -v n="$1" 'tolower($1) == n { v = $NF; sub(/k$/, "", v); printf "%.1f", v * 1000 / 1e6 }'
}

echo "== chunk decode: AES-256-CTR, inflate, SHA-224 of 1 MiB chunks, one core, $rounds rounds"
"$bench" prepare "$work" > "$work/prepare.txt"
cratio=$(num compressed_per_plain "$work/prepare.txt")
plain=$(num plain_bytes "$work/prepare.txt")
: > "$work/decode.rows"
i=0
while [ "$i" -lt "$rounds" ]; do
  ours() {
    $one "$bench" decode "$work" 2 > "$work/decode.txt" || fail "decode failed"
    [ "$(num bytes_checked "$work/decode.txt")" = "$(num bytes_decoded "$work/decode.txt")" ] ||
      fail "decoded chunks differ from the plain ones"
  }
  refs() {
    aes=$(openssl_speed aes-256-ctr)
    sha=$(openssl_speed sha224)
    $one "$inflate" "$work/zlib.bin" 2 > "$work/inflate.txt" || fail "inflate reference failed"
    [ "$(num bytes_per_round "$work/inflate.txt")" = "$plain" ] || fail "inflate reference made other bytes"
  }
  if [ $((i % 2)) -eq 0 ]; then ours; refs; else refs; ours; fi
  echo "$(num decode_plain_MBps "$work/decode.txt") $aes $(num inflate_MBps "$work/inflate.txt") $sha" >> "$work/decode.rows"
  i=$((i + 1))
done
# Per round: the references' cost of one plain MB is the sum of their costs.
awk -v c="$cratio" '{ print $1, $2, $3, $4, 1 / (c / $2 + 1 / $3 + 1 / $4) }' "$work/decode.rows" > "$work/decode.all"
printf "  ours (decode path)        median %8s MB/s of chunk content, every chunk's digest checked\n" \
  "$(cut -d' ' -f1 "$work/decode.all" | median)"
printf "  openssl aes-256-ctr       median %8s MB/s (over %s stored bytes per plain byte)\n" \
  "$(cut -d' ' -f2 "$work/decode.all" | median)" "$cratio"
printf "  zlib inflate (C driver)   median %8s MB/s, bytes checked\n" "$(cut -d' ' -f3 "$work/decode.all" | median)"
printf "  openssl sha224            median %8s MB/s\n" "$(cut -d' ' -f4 "$work/decode.all" | median)"
printf "  sum of reference costs    median %8s MB/s\n" "$(cut -d' ' -f5 "$work/decode.all" | median)"
printf "  ratio ours/reference      %s  (speed; goal >= 0.67, i.e. time <= 1.5x)\n" \
  "$(awk '{ print $1 / $5 }' "$work/decode.all" | spread)"

echo "== whole-file SHA-224 of the same $hash_mib MiB file: RVNFile beside openssl dgst, $rounds rounds"
big="$work/big.bin"
bytes=$((hash_mib * 1048576))
openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 -nosalt \
  -in /dev/zero 2>/dev/null | head -c "$bytes" > "$big"
cat "$big" > /dev/null
out="$work/ref.txt"
$one sha224sum "$big" > "$out"
want=$(cut -d' ' -f1 "$out" | tr a-f A-F)
: > "$work/hash.rows"
i=0
while [ "$i" -lt "$rounds" ]; do
  ours() {
    out="$work/ours.txt"
    t_ours=$(timed $one "$bench" hash "$big")
    [ "$(num digest "$out")" = "$want" ] || fail "our digest differs from sha224sum's"
    [ "$(num bytes "$out")" = "$bytes" ] || fail "we hashed $(num bytes "$out") bytes, not $bytes"
  }
  ref() {
    out="$work/openssl.txt"
    t_ref=$(timed $one openssl dgst -sha224 -r "$big")
    [ "$(cut -d' ' -f1 "$out" | tr a-f A-F)" = "$want" ] || fail "openssl's digest differs from sha224sum's"
  }
  if [ $((i % 2)) -eq 0 ]; then ours; ref; else ref; ours; fi
  echo "$t_ours $t_ref" >> "$work/hash.rows"
  i=$((i + 1))
done
out="$work/sum.txt"
t_sum=$(timed $one sha224sum "$big")
printf "  RVNFile HashWholeFile     median %8s MB/s\n" "$(awk -v n="$bytes" '{ print n / $1 / 1e6 }' "$work/hash.rows" | median)"
printf "  openssl dgst -sha224      median %8s MB/s\n" "$(awk -v n="$bytes" '{ print n / $2 / 1e6 }' "$work/hash.rows" | median)"
printf "  sha224sum (one run)              %8s MB/s (no SHA instructions: a weak reference)\n" \
  "$(awk -v n="$bytes" -v t="$t_sum" 'BEGIN { printf "%.1f", n / t / 1e6 }')"
printf "  ratio ours/openssl dgst   %s  (speed; goal >= 0.95)\n" "$(awk '{ print $2 / $1 }' "$work/hash.rows" | spread)"
