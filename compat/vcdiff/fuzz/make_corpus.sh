#!/usr/bin/env bash
# Writes the fuzzer's seed deltas (xdelta3's, with and without its extensions)
# against the fuzzer's dictionary. Each seed is a control byte and a delta.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
text = "the quick brown fox jumps over the lazy dog; "
d = "".join(text[(i * 7 + i // 61) % len(text)] for i in range(4096)).encode()
open(f"{w}/dict", "wb").write(d)
r = random.Random(1)
t = bytearray(d)
for _ in range(6):
    p = r.randrange(len(t) - 20)
    t[p:p + r.randrange(1, 8)] = bytes(r.randrange(256) for _ in range(r.randrange(0, 9)))
targets = {
    "empty": b"",
    "byte": b"x",
    "edits": bytes(t),
    "random": bytes(r.randrange(256) for _ in range(300)),
    "runs": b"\0" * 500 + d[:200] + b"z" * 40,
    "shuffled": d[2000:3000] + d[100:900] + d[3500:],
    "repeat": (d[:64] * 20),
}
for name, data in targets.items():
    open(f"{w}/t-{name}", "wb").write(data)
PY
rm -f "$here"/corpus/*
mkdir -p "$here/corpus"
n=0
for t in "$work"/t-*; do
  name=${t##*/t-}
  for flags in "-A -n" "-A" ""; do
    xdelta3 -e -f -q -S none $flags -s "$work/dict" "$t" "$work/delta"
    tag=$(echo "$flags" | tr -d ' -')
    for ctl in '\x00' '\x07'; do
      { printf "$ctl"; cat "$work/delta"; } > "$here/corpus/${name}${tag:+-$tag}-$((n++ % 2))"
    done
  done
done
ls "$here/corpus" | wc -l
