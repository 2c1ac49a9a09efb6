#!/usr/bin/env bash
# Times our VCDIFF encoder and decoder beside xdelta3 on the same files in the
# same run; prints MB/s, delta sizes and ratios. Builds the optimised
# configuration into build/release first.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j6 --target vcdiff_tool >/dev/null
tool="$top/build/release/bench/vcdiff/vcdiff_tool"
command -v xdelta3 >/dev/null || { echo "xdelta3 is not installed (scripts/setup)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/bench/vcdiff/make_files.py" "$work"

runs=${RUNS:-3}
# Best wall time of $runs runs of the command, in seconds.
best() {
  local b=""
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    e=$(date +%s%N)
    local t=$((e - s))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}
mbs() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / 1e6 / (t / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-12s %9s | %-28s %-9s | %-26s %-6s | %-28s %-9s\n' case "MiB" \
  "encode MB/s ours/xdelta3" "time x" "delta bytes ours/xdelta3" "size x" "decode MB/s ours/xdelta3" "time x"
status=0
for case in edits64 inserts32 text16 unrelated16; do
  from="$work/$case.from" to="$work/$case.to"
  size=$(stat -c %s "$to")
  te_x=$(best xdelta3 -e -S none -A -n -f -s "$from" "$to" "$work/x.vcdiff")
  te_o=$(best "$tool" encode "$from" "$to" "$work/o.vcdiff")
  sx=$(stat -c %s "$work/x.vcdiff") so=$(stat -c %s "$work/o.vcdiff")
  # Decoding the same delta (xdelta3's) with both; then each decodes the other's.
  td_x=$(best xdelta3 -d -f -s "$from" "$work/x.vcdiff" "$work/x.out")
  td_o=$(best "$tool" decode "$from" "$work/x.vcdiff" "$work/o.out")
  cmp -s "$work/x.out" "$to" && cmp -s "$work/o.out" "$to" || { echo "$case: decoded target differs"; status=1; }
  xdelta3 -d -f -s "$from" "$work/o.vcdiff" "$work/xo.out" && cmp -s "$work/xo.out" "$to" ||
    { echo "$case: xdelta3 does not reproduce the target from our delta"; status=1; }
  "$tool" decode "$from" "$work/o.vcdiff" "$work/oo.out" && cmp -s "$work/oo.out" "$to" ||
    { echo "$case: our decoder does not reproduce the target from our delta"; status=1; }
  printf '%-12s %9.1f | %-28s %-9s | %-26s %-6s | %-28s %-9s\n' "$case" "$(awk -v n="$size" 'BEGIN{print n/1048576}')" \
    "$(mbs "$size" "$te_o") / $(mbs "$size" "$te_x")" "$(ratio "$te_o" "$te_x")" \
    "$so / $sx" "$(ratio "$so" "$sx")" \
    "$(mbs "$size" "$td_o") / $(mbs "$size" "$td_x")" "$(ratio "$td_o" "$td_x")"
  if [ "$case" = edits64 ]; then
    pct=$(awk -v d="$so" -v n="$size" 'BEGIN { printf "%.3f", 100 * d / n }')
    echo "  edits64: our delta is $pct% of the file (goal: under 1%)"
    awk -v d="$so" -v n="$size" 'BEGIN { exit !(d < n / 100) }' || { echo "  edits64: delta not under 1%"; status=1; }
  fi
done
echo "time x: our time / xdelta3's time (goals: decode <= 1, encode <= 2); size x: our delta / xdelta3's (goal <= 1.2)"
exit $status
