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

function convert(xwd) {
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
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = start + y * bytesPerLine;
    const out = y * (width * 3 + 1);
    raw[out] = 0;
    for (let x = 0; x < width; x++) {
      const p = row + x * step;
      // Least significant byte first: blue, green, red.
      const [b, g, r] = byteOrder === 0 ? [xwd[p], xwd[p + 1], xwd[p + 2]]
        : [xwd[p + step - 1], xwd[p + step - 2], xwd[p + step - 3]];
      raw[out + 1 + x * 3] = r;
      raw[out + 2 + x * 3] = g;
      raw[out + 3 + x * 3] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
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
module.exports = { convert };
