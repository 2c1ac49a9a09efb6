#!/usr/bin/env bash
# Times our VCDIFF encoder and decoder beside xdelta3 on the same files in the
# same run: real version pairs (a large file of two versions of a Debian
# package, fetched by fetch_pairs.sh into build/vcdiff-pairs) and synthetic ones
# (make_files.py). Builds the optimised configuration into build/release first.
#
# The reference is `xdelta3 -e -9 -S none -A -n` (best matching, plain RFC 3284,
# no checksum) for delta size and encode time, and `xdelta3 -d` for decoding.
# Each round runs both tools on every pair, which tool goes first alternating
# from round to round; a pair's time ratios (ours / xdelta3) are shown as the
# min, median and max over the rounds. Both decoders decode both deltas in every
# round and every output is compared with the target; a delta made with our
# Adler-32 checksum is decoded by both as well.
#   bench/vcdiff/run.sh     environment: RUNS (rounds, 5), DECODES (5), CASES="libnode text16"
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
command -v xdelta3 >/dev/null || { echo "xdelta3 is not installed (scripts/setup)"; exit 1; }
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j6 --target vcdiff_tool >/dev/null
tool="$top/build/release/bench/vcdiff/vcdiff_tool"

pairs="$top/build/vcdiff-pairs"
bench/vcdiff/fetch_pairs.sh "$pairs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/vcdiff/make_files.py "$work"

real=$(awk '{print $1}' "$pairs/pairs.txt" | tr '\n' ' ')
synthetic="edits64 inserts32 text16 unrelated16"
cases=${CASES:-$real $synthetic}
runs=${RUNS:-5}
# A decode takes a fraction of a second: each timing is of this many in a row.
decodes=${DECODES:-5}

from() { if [ -e "$work/$1.from" ]; then echo "$work/$1.from"; else echo "$pairs/$1.from"; fi; }
to() { if [ -e "$work/$1.to" ]; then echo "$work/$1.to"; else echo "$pairs/$1.to"; fi; }

checks=0
bad=0
# Runs one tool on case $c (with f and t set) $4 times (default 1); leaves the wall time of
# one run in ns in $took. Decodes are compared with the target.
run() {
  local what=$1 who=$2 delta=$3 times=${4:-1} s e i
  s=$(date +%s%N)
  for ((i = 0; i < times; ++i)); do
    case "$what $who" in
      "encode ours") "$tool" encode "$f" "$t" "$delta" ;;
      "encode ours-checksum") "$tool" encode --checksum "$f" "$t" "$delta" ;;
      "encode xdelta3") xdelta3 -e -9 -S none -A -n -f -s "$f" "$t" "$delta" ;;
      "decode ours") "$tool" decode "$f" "$delta" "$work/out" ;;
      "decode xdelta3") xdelta3 -d -f -s "$f" "$delta" "$work/out" ;;
    esac >/dev/null 2>&1 || { echo "$c: $what $who failed on $(basename "$delta")"; bad=$((bad + 1)); }
  done
  e=$(date +%s%N)
  took=$(((e - s) / times))
  if [ "$what" = decode ]; then
    checks=$((checks + 1))
    cmp -s "$work/out" "$t" || { echo "$c: $who decoder does not rebuild the target from $(basename "$delta")"; bad=$((bad + 1)); }
  fi
}

for c in $cases; do
  f=$(from "$c") t=$(to "$c")
  [ -e "$f" ] || { echo "no pair $c" >&2; exit 1; }
  # Untimed first pass: warms the page cache, makes the deltas, checks the checksum form.
  run encode ours "$work/$c.o"
  run encode xdelta3 "$work/$c.x"
  run encode ours-checksum "$work/$c.oc"
  run decode ours "$work/$c.oc"
  run decode xdelta3 "$work/$c.oc"
  : >"$work/$c.times"
done

for r in $(seq "$runs"); do
  order="ours xdelta3"
  ((r % 2)) || order="xdelta3 ours"
  for c in $cases; do
    f=$(from "$c") t=$(to "$c")
    declare -A ns=()
    for who in $order; do
      run encode "$who" "$work/$c.${who:0:1}"
      ns[e$who]=$took
    done
    # The same delta through both decoders, for each tool's delta.
    for d in x o; do
      for who in $order; do
        run decode "$who" "$work/$c.$d" "$decodes"
        ns[d$d$who]=$took
      done
    done
    echo "${ns[eours]} ${ns[exdelta3]} ${ns[dxours]} ${ns[dxxdelta3]} ${ns[doours]} ${ns[doxdelta3]}" >>"$work/$c.times"
  done
done

# min/median/max of a column expression over the rounds: stats FILE 'a/b'
stats() {
  awk "{ print $2 }" "$1" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f/%.2f/%.2f", v[1], m, v[NR] }'
}
median() { awk "{ print $2 }" "$1" | sort -g | awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "rounds: $runs (each decode timed over $decodes runs); time x: ours / xdelta3 as min/median/max over the rounds; MB/s: medians"
printf '%-12s %7s | %-21s %-6s | %-15s %-14s | %-15s %-15s | %-15s\n' case MiB "delta bytes ours/xd -9" "size x" \
  "encode time x" "encode MB/s" "decode x (xd's)" "decode x (ours)" "decode MB/s"
mb() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / 1e6 / (t / 1e9) }'; }
status=0
for c in $cases; do
  t=$(to "$c")
  size=$(stat -c %s "$t")
  so=$(stat -c %s "$work/$c.o") sx=$(stat -c %s "$work/$c.x")
  sizex=$(awk -v a="$so" -v b="$sx" 'BEGIN { printf "%.3f", a / b }')
  times="$work/$c.times"
  printf '%-12s %7.1f | %-21s %-6s | %-15s %-14s | %-15s %-15s | %-15s\n' "$c" \
    "$(awk -v n="$size" 'BEGIN { print n / 1048576 }')" "$so/$sx" "$sizex" "$(stats "$times" '$1/$2')" \
    "$(mb "$size" "$(median "$times" '$1')")/$(mb "$size" "$(median "$times" '$2')")" \
    "$(stats "$times" '$3/$4')" "$(stats "$times" '$5/$6')" \
    "$(mb "$size" "$(median "$times" '$3')")/$(mb "$size" "$(median "$times" '$4')")"
  # Goals (medians): on real pairs a delta within 1.05x of xdelta3 -9's; on
  # every pair encoding within 2x of its time and decoding faster than xdelta3.
  if grep -q "^$c " "$pairs/pairs.txt" && awk -v x="$sizex" 'BEGIN { exit !(x > 1.05) }'; then
    echo "  $c: delta over 1.05x"
    status=1
  fi
  awk -v m="$(median "$times" '$1/$2')" 'BEGIN { exit !(m > 2) }' && { echo "  $c: encoding over 2x"; status=1; }
  awk -v m="$(median "$times" '$3/$4')" 'BEGIN { exit !(m >= 1) }' && { echo "  $c: decoding not faster"; status=1; }
  awk -v m="$(median "$times" '$5/$6')" 'BEGIN { exit !(m >= 1) }' && { echo "  $c: decoding our delta not faster"; status=1; }
done
echo
echo "real pairs (package: older -> newer version):"
while read -r name pkg old new; do
  [[ " $cases " == *" $name "* ]] && echo "  $name: $pkg $old -> $new"
done <"$pairs/pairs.txt"
echo "bytes checked: $checks decodes compared with their target, $bad differed"
((bad == 0)) || status=1
exit $status
