#!/usr/bin/env node
// Turns the X virtual frame buffer's screen file (XWD, 24 or 32 bits per
// pixel) into a PNG, so the main job can show what the launcher drew.
// Usage: xwd-to-png.js SCREEN_FILE OUT.png
'use strict';
const fs = require('fs');
const zlib = require('zlib');

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// The screen as { width, height, rgb }: rgb holds three bytes a pixel, rows top to bottom.
function decode(xwd) {
  if (xwd.length < 100) throw new Error('not an XWD file: too short');
  const u32 = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = u32(0), version = u32(1);
  if (version !== 7 || headerSize < 100 || headerSize > xwd.length) throw new Error('not an XWD version 7 file');
  const width = u32(4), height = u32(5), byteOrder = u32(7), bitsPerPixel = u32(11), bytesPerLine = u32(12);
  const colours = u32(19);
  if (![24, 32].includes(bitsPerPixel)) throw new Error('unsupported pixel size ' + bitsPerPixel);
  if (width === 0 || height === 0 || width > 16384 || height > 16384) throw new Error('unusable size');
  const start = headerSize + colours * 12;
  if (start + bytesPerLine * height > xwd.length) throw new Error('the pixel data is cut short');
  const step = bitsPerPixel / 8;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    const row = start + y * bytesPerLine;
    for (let x = 0; x < width; x++) {
      const p = row + x * step;
      // Least significant byte first: blue, green, red.
      const [b, g, r] = byteOrder === 0 ? [xwd[p], xwd[p + 1], xwd[p + 2]]
        : [xwd[p + step - 1], xwd[p + step - 2], xwd[p + step - 3]];
      const out = (y * width + x) * 3;
      rgb[out] = r;
      rgb[out + 1] = g;
      rgb[out + 2] = b;
    }
  }
  return { width, height, rgb };
}

// A PNG of an RGB picture, or of the part of it in box {left, top, width, height}.
function encode({ width, height, rgb }, box = { left: 0, top: 0, width, height }) {
  const left = Math.max(0, Math.min(width, Math.round(box.left)));
  const top = Math.max(0, Math.min(height, Math.round(box.top)));
  const w = Math.max(1, Math.min(width - left, Math.round(box.width)));
  const h = Math.max(1, Math.min(height - top, Math.round(box.height)));
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    const from = ((top + y) * width + left) * 3;
    rgb.copy(raw, y * (w * 3 + 1) + 1, from, from + w * 3);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function convert(xwd) {
  return encode(decode(xwd));
}

if (require.main === module) {
  const [input, output] = process.argv.slice(2);
  if (!input || !output) {
    process.stderr.write('usage: xwd-to-png.js SCREEN_FILE OUT.png\n');
    process.exit(2);
  }
  try {
    fs.writeFileSync(output, convert(fs.readFileSync(input)));
  } catch (e) {
    process.stderr.write('xwd-to-png: ' + e.message + '\n');
    process.exit(1);
  }
}
module.exports = { convert, decode, encode };
