#!/bin/sh
# Known-answer vectors for the codec, made by implementations other than the
# library's: node's zlib and crypto, and the openssl command line.
set -eu
cd "$(dirname "$0")"

# Plain text: compressible, not trivial, 3000 bytes.
node -e '
const crypto = require("crypto");
let out = Buffer.alloc(0), i = 0;
while (out.length < 3000) {
  const word = crypto.createHash("sha1").update(String(i % 97)).digest("hex").slice(0, 5 + (i % 7));
  out = Buffer.concat([out, Buffer.from("line " + i + " " + word + "\n")]);
  i++;
}
require("fs").writeFileSync("chunk_plain.bin", out.subarray(0, 3000));
require("fs").writeFileSync("chunk_plain.z", require("zlib").deflateSync(out.subarray(0, 3000), {level: 6}));
'

# Chunk form: AES-256-CTR, big-endian 128-bit counter starting at the iv. The
# iv's low 64 bits roll over inside the data.
KEY256=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
IV_BE=0001020304050607fffffffffffffff8
echo "$KEY256" > chunk_key.hex
echo "$IV_BE" > chunk_iv.hex
openssl enc -aes-256-ctr -K "$KEY256" -iv "$IV_BE" -nosalt -in chunk_plain.z -out chunk_encoded.bin

# 16-byte key, big-endian form.
KEY128=2b7e151628aed2a6abf7158809cf4f3c
echo "$KEY128" > be128_key.hex
openssl enc -aes-128-ctr -K "$KEY128" -iv "$IV_BE" -nosalt -in chunk_plain.bin -out be128_cipher.bin

# Pack form: AES-128, block b uses counter start + b + 1 as one little-endian
# 128-bit number; built here from AES-128-ECB of our own counter blocks.
IV_LE=fdffffffffffffff0000000000000000
echo "$IV_LE" > le_iv.hex
node -e '
const crypto = require("crypto"), fs = require("fs");
const key = Buffer.from(process.argv[1], "hex"), iv = Buffer.from(process.argv[2], "hex");
const plain = fs.readFileSync("chunk_plain.bin").subarray(0, 1000);
let start = 0n;
for (let i = 15; i >= 0; i--) start = (start << 8n) | BigInt(iv[i]);
const out = Buffer.alloc(plain.length);
for (let b = 0; b * 16 < plain.length; b++) {
  let c = (start + BigInt(b) + 1n) & ((1n << 128n) - 1n);
  const block = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) { block[i] = Number(c & 0xffn); c >>= 8n; }
  const e = crypto.createCipheriv("aes-128-ecb", key, null).setAutoPadding(false);
  const ks = Buffer.concat([e.update(block), e.final()]);
  for (let i = 0; i < 16 && b * 16 + i < plain.length; i++) out[b * 16 + i] = plain[b * 16 + i] ^ ks[i];
}
fs.writeFileSync("le_plain.bin", plain);
fs.writeFileSync("le_cipher.bin", out);
' "$KEY128" "$IV_LE"
