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
# Only the seeds made here are replaced; seeds kept from fixed faults stay.
rm -f "$here"/corpus/{empty,byte,edits,random,runs,shuffled,repeat}-* "$here"/corpus/{empty,byte,edits,random,runs,shuffled,repeat} "$here/corpus/target-window"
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
# xdelta3 writes no VCD_TARGET window: one by hand, copying across the two
# windows before it, with the second window's checksum.
python3 - "$here/corpus/target-window" <<'PY'
import sys, zlib
def varint(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))
def window(indicator, seg, target_len, data, inst, addr, adler=None):
    enc = varint(target_len) + b"\0" + varint(len(data)) + varint(len(inst)) + varint(len(addr))
    if adler is not None:
        indicator |= 0x04
        enc += adler.to_bytes(4, "big")
    enc += data + inst + addr
    head = bytes([indicator]) + (varint(seg[0]) + varint(seg[1]) if seg else b"")
    return head + varint(len(enc)) + enc
text = "the quick brown fox jumps over the lazy dog; "
d = "".join(text[(i * 7 + i // 61) % len(text)] for i in range(4096)).encode()
w1 = window(0x01, (4096, 0), 64, b"", bytes([19]) + varint(64), varint(100))
w2 = window(0, None, 4, b"abcd", bytes([5]), b"", zlib.adler32(b"abcd"))
w3 = window(0x02, (20, 48), 20, b"", bytes([19]) + varint(20), varint(0))
open(sys.argv[1], "wb").write(b"\x05" + b"\xd6\xc3\xc4\x00\x00" + w1 + w2 + w3)
PY
ls "$here/corpus" | wc -l
