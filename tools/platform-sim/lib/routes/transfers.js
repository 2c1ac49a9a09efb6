'use strict';
// Bodies for the client's transfer limits: a gzip bomb (a small body that
// inflates far beyond any reply bound) and a file of any size made on demand,
// with ranges, for downloads of 4 GiB and more.
const zlib = require('zlib');
const { FixtureError } = require('../fixtures');

const MIB = 1 << 20;
const MAX_BOMB_MIB = 4096;
const MAX_FILE_SIZE = 2 ** 40;

function whole(text, max, what) {
  const n = Number(text);
  if (!/^\d+$/.test(text) || !Number.isSafeInteger(n) || n < 1 || n > max) throw new FixtureError(`${what} must be 1 to ${max}`);
  return n;
}

// gzip of `mib` MiB of zeros, about 1 KiB per MiB. A full flush makes each
// deflated MiB independent of the one before, so one piece repeats.
const bombs = new Map();
function gzipBomb(mib) {
  if (bombs.has(mib)) return bombs.get(mib);
  const zeros = Buffer.alloc(MIB);
  const piece = zlib.deflateRawSync(zeros, { finishFlush: zlib.constants.Z_FULL_FLUSH });
  let crc = 0;
  for (let i = 0; i < mib; i++) crc = zlib.crc32(zeros, crc);
  const header = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff]);
  const last = Buffer.from([0x03, 0x00]); // a final, empty block
  const trailer = Buffer.alloc(8);
  trailer.writeUInt32LE(crc >>> 0, 0);
  trailer.writeUInt32LE((mib * MIB) % 2 ** 32, 4);
  const body = Buffer.concat([header, ...new Array(mib).fill(piece), last, trailer]);
  if (bombs.size > 4) bombs.clear();
  bombs.set(mib, body);
  return body;
}

// Byte i of a made file is i mod 251, so any range can be checked alone.
function patternBytes(start, end) {
  const out = Buffer.allocUnsafe(end - start);
  let v = start % 251;
  for (let k = 0; k < out.length; k++) {
    out[k] = v;
    v = v === 250 ? 0 : v + 1;
  }
  return out;
}

module.exports = [
  {
    server: 'buildInfo', method: 'GET', path: 'limits/gzip-bomb/:mib',
    handler: (ctx) => ({
      status: 200,
      headers: { 'content-type': 'application/json', 'content-encoding': 'gzip' },
      body: gzipBomb(whole(ctx.params.mib, MAX_BOMB_MIB, 'the inflated size in MiB')),
      gzip: false,
      ranges: false,
    }),
  },
  {
    server: 'buildInfo', method: 'GET', path: 'limits/file/:size',
    handler: (ctx) => ({
      status: 200,
      headers: { 'content-type': 'application/octet-stream' },
      source: { length: whole(ctx.params.size, MAX_FILE_SIZE, 'the file size'), read: patternBytes },
    }),
  },
];

module.exports.patternBytes = patternBytes;
