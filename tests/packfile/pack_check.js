'use strict';
// A second, independent implementation of the pack format: reads packs the
// library wrote and writes packs the library must read. Node built-ins only.
//   node pack_check.js <pack_tool>
// As a module it gives readPack(file, key, counterStart) to other checks.
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');

const KEY = Buffer.from('000102030405060708090a0b0c0d0e0f', 'hex');
// The low 64 bits roll over after one block: carries must reach the high half.
const COUNTER = Buffer.from('feffffffffffffff1122334455667788', 'hex');

// The whole file is one AES-128 stream: block b uses counter start + b + 1,
// both read as 128-bit little-endian numbers.
function cryptPack(data, key = KEY, counterStart = COUNTER) {
  let start = 0n;
  for (let i = 15; i >= 0; i--) start = (start << 8n) | BigInt(counterStart[i]);
  const blocks = Math.ceil(data.length / 16);
  const counters = Buffer.alloc(blocks * 16);
  for (let b = 0; b < blocks; b++) {
    let c = (start + BigInt(b) + 1n) & ((1n << 128n) - 1n);
    for (let i = 0; i < 16; i++) { counters[b * 16 + i] = Number(c & 0xffn); c >>= 8n; }
  }
  const cipher = crypto.createCipheriv('aes-128-ecb', key, null).setAutoPadding(false);
  const stream = Buffer.concat([cipher.update(counters), cipher.final()]);
  const out = Buffer.alloc(data.length);
  for (let i = 0; i < data.length; i++) out[i] = data[i] ^ stream[i];
  return out;
}

function nameKey(name) {
  const d = crypto.createHash('md5').update(Buffer.from(name, 'utf8')).digest();
  return { low: d.readBigUInt64LE(0), high: d.readBigUInt64LE(8) };
}

// ---- FlatBuffers, by hand ----
function table(buf, pos) {
  const vt = pos - buf.readInt32LE(pos);
  const vtSize = buf.readUInt16LE(vt);
  const field = (id) => {
    const at = 4 + 2 * id;
    if (at >= vtSize) return 0;
    const off = buf.readUInt16LE(vt + at);
    return off === 0 ? 0 : pos + off;
  };
  return {
    u32: (id) => { const f = field(id); return f ? buf.readUInt32LE(f) : 0; },
    u64: (id) => { const f = field(id); return f ? buf.readBigUInt64LE(f) : 0n; },
    has: (id) => field(id) !== 0,
    tables: (id) => {
      const f = field(id);
      if (!f) return [];
      const v = f + buf.readUInt32LE(f);
      const n = buf.readUInt32LE(v);
      const out = [];
      for (let i = 0; i < n; i++) { const e = v + 4 + 4 * i; out.push(table(buf, e + buf.readUInt32LE(e))); }
      return out;
    },
  };
}

function readPack(file, key = KEY, counterStart = COUNTER) {
  const plain = cryptPack(fs.readFileSync(file), key, counterStart);
  const length = plain.readUInt32LE(0);
  const index = plain.subarray(4, 4 + length);
  const root = table(index, index.readUInt32LE(0));
  const keys = root.tables(0), entries = root.tables(1);
  assert.strictEqual(keys.length, entries.length, 'keys and entries pair up');
  const base = 4 + length;
  let expected = 0n;
  const out = entries.map((e, i) => {
    assert.ok(e.has(1) && e.has(2), 'stored_size and offset are always written');
    const stored = e.u32(1), offset = e.u64(2);
    assert.strictEqual(offset, expected, 'stored bytes are back to back');
    expected += BigInt(stored);
    const bytes = plain.subarray(base + Number(offset), base + Number(offset) + stored);
    const data = zlib.inflateSync(bytes);
    assert.strictEqual(data.length, e.u32(0), 'inflates to uncompressed_size');
    return { low: keys[i].u64(0), high: keys[i].u64(1), data };
  });
  assert.strictEqual(BigInt(plain.length), BigInt(base) + expected, 'file ends after the last entry');
  return out;
}

// Tables after the vectors that point to them (offsets point forward); each
// table 8-aligned with its vtable just before it; zero fields left out.
function writePack(file, files) {
  const parts = [];
  let size = 0;
  const align = (n) => { while (size % n) { parts.push(Buffer.alloc(1)); size++; } };
  const put = (b) => { const at = size; parts.push(b); size += b.length; return at; };
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
  // A table with the given fields [{id, bytes}] laid out in order after 8 bytes.
  const emitTable = (fields) => {
    const present = fields.filter((f) => f.bytes);
    const maxId = fields.reduce((m, f) => Math.max(m, f.id), -1);
    const vt = Buffer.alloc(4 + 2 * (maxId + 1));
    let layout = 8;
    const body = [];
    for (const f of present) {
      while (layout % f.bytes.length) layout++;
      vt.writeUInt16LE(layout, 4 + 2 * f.id);
      body.push({ at: layout, bytes: f.bytes });
      layout += f.bytes.length;
    }
    vt.writeUInt16LE(vt.length, 0);
    vt.writeUInt16LE(layout, 2);
    align(2);
    const vtAt = put(vt);
    align(8);
    const t = Buffer.alloc(layout);
    const tAt = size;
    t.writeInt32LE(tAt - vtAt, 0);
    for (const f of body) f.bytes.copy(t, f.at);
    put(t);
    return { at: tAt, buf: t, body };
  };
  const u64b = (v) => { if (!v) return null; const b = Buffer.alloc(8); b.writeBigUInt64LE(v); return b; };
  const u32b = (v) => { if (!v) return null; return u32(v); };

  const stored = files.map((f) => zlib.deflateSync(f.data, { level: 9 }));
  put(Buffer.alloc(4));  // root offset, patched below
  // Root table with two vector offsets at bytes 8 and 12, patched below.
  const root = emitTable([{ id: 0, bytes: Buffer.alloc(4) }, { id: 1, bytes: Buffer.alloc(4) }]);
  align(4);
  const keysAt = put(Buffer.alloc(4 + 4 * files.length));
  const entriesAt = put(Buffer.alloc(4 + 4 * files.length));
  const keyTables = files.map((f) => {
    const k = nameKey(f.name);
    return emitTable([{ id: 0, bytes: u64b(k.low) }, { id: 1, bytes: u64b(k.high) }]);
  });
  let offset = 0n;
  const entryTables = files.map((f, i) => {
    const offsetBytes = Buffer.alloc(8);
    offsetBytes.writeBigUInt64LE(offset);  // always written, also when 0
    offset += BigInt(stored[i].length);
    return emitTable([{ id: 0, bytes: u32b(f.data.length) }, { id: 1, bytes: u32(stored[i].length) },
      { id: 2, bytes: offsetBytes }]);
  });
  const index = Buffer.concat(parts);
  index.writeUInt32LE(root.at, 0);
  index.writeUInt32LE(keysAt - (root.at + root.body[0].at), root.at + root.body[0].at);
  index.writeUInt32LE(entriesAt - (root.at + root.body[1].at), root.at + root.body[1].at);
  for (const [vecAt, tables] of [[keysAt, keyTables], [entriesAt, entryTables]]) {
    index.writeUInt32LE(tables.length, vecAt);
    tables.forEach((t, i) => { const e = vecAt + 4 + 4 * i; index.writeUInt32LE(t.at - e, e); });
  }
  const plain = Buffer.concat([u32(index.length), index, ...stored]);
  fs.writeFileSync(file, cryptPack(plain));
}

function main() {
  const tool = process.argv[2];
  assert.ok(tool, 'usage: node pack_check.js <pack_tool>');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pack-check-'));
  const run = (...args) => execFileSync(tool, args.map(String), { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
  try {
    const files = [
      { name: 'a.txt', data: Buffer.from('hello pack\n'.repeat(400)) },
      { name: 'dir/b.bin', data: crypto.randomBytes(70000) },  // does not compress: stored grows
      { name: 'Readme.txt', data: Buffer.from('upper') },
      { name: 'readme.txt', data: Buffer.from('lower case name, other file') },
    ];
    const keyHex = KEY.toString('hex'), ivHex = COUNTER.toString('hex');
    files.forEach((f, i) => { f.path = path.join(dir, 'in' + i); fs.writeFileSync(f.path, f.data); });
    const check = (entries, expected) => {
      assert.strictEqual(entries.length, expected.length);
      expected.forEach((f, i) => {
        const k = nameKey(f.name);
        assert.ok(entries[i].low === k.low && entries[i].high === k.high, 'key of ' + f.name);
        assert.ok(entries[i].data.equals(f.data), 'content of ' + f.name);
      });
    };

    // 1. The library writes, this reader reads.
    const libPack = path.join(dir, 'lib.dch');
    run('add', libPack, keyHex, ivHex, ...files.flatMap((f) => [f.name, f.path]));
    check(readPack(libPack), files);

    // 2. This writer writes, the library reads.
    const nodePack = path.join(dir, 'node.dch');
    writePack(nodePack, files);
    check(readPack(nodePack), files);
    const outs = files.map((f, i) => path.join(dir, 'out' + i));
    assert.strictEqual(run('read', nodePack, keyHex, ivHex, ...files.flatMap((f, i) => [f.name, outs[i]])).trim(), '4');
    files.forEach((f, i) => assert.ok(fs.readFileSync(outs[i]).equals(f.data), 'library read ' + f.name));

    // 3. The library extends and shrinks a pack this writer made.
    const c = { name: 'c.txt', data: Buffer.from('added by the library'), path: path.join(dir, 'c') };
    fs.writeFileSync(c.path, c.data);
    run('add', nodePack, keyHex, ivHex, c.name, c.path);
    check(readPack(nodePack), [...files, c]);
    run('remove', nodePack, keyHex, ivHex, 'a.txt');
    check(readPack(nodePack), [...files.slice(1), c]);
    console.log('pack format: library and independent reader/writer agree');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Other checks read packs through this reader.
module.exports = { readPack, writePack, nameKey };

if (require.main === module) main();
