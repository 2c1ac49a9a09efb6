#!/usr/bin/env python3
"""Writes the benchmark's file pairs into the given folder: <case>.from, <case>.to."""
import os
import random
import sys

out = sys.argv[1]
r = random.Random(2026)
MiB = 1 << 20


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


# 64 MiB of incompressible bytes with ten scattered 1 KiB changes.
base = bytearray(r.randbytes(64 * MiB))
edited = bytearray(base)
for i in range(10):
    at = (len(edited) // 10) * i + r.randrange(len(edited) // 10 - 1024)
    edited[at:at + 1024] = r.randbytes(1024)
write("edits64.from", base)
write("edits64.to", edited)

# 32 MiB binary with regions inserted and deleted.
bin_from = base[:32 * MiB]
bin_to = bytearray(bin_from)
for i in range(40):
    at = r.randrange(len(bin_to) - 70000)
    if i % 2:
        bin_to[at:at] = r.randbytes(r.randrange(1, 65536))
    else:
        del bin_to[at:at + r.randrange(1, 65536)]
write("inserts32.from", bin_from)
write("inserts32.to", bin_to)

# 16 MiB of text with a small edit every few hundred bytes.
words = ["window", "delta", "source", "target", "copy", "add", "run", "cache", "address",
         "size", "the", "of", "and", "\n", "int", "return", "{", "}", "if", "else"]
text = " ".join(r.choices(words, k=3_600_000)).encode()[:16 * MiB]
parts = []
at = 0
while at < len(text):
    step = r.randrange(200, 600)
    parts.append(text[at:at + step])
    parts.append(r.choice([b"X", b"YY", b"", b"ZZZ"]))
    at += step + r.randrange(0, 4)
write("text16.from", text)
write("text16.to", b"".join(parts))

# 16 MiB target with no relation to its dictionary.
write("unrelated16.from", base[:16 * MiB])
write("unrelated16.to", r.randbytes(16 * MiB))
