'use strict';
// Patch lists and patches of the catalogue builder: deltas made by xdelta3
// that turn the older file into the newer one, cut into blocks served whole
// or as chunks, each piece decoding to its part of the delta.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');
const { buildCatalogue, sha224 } = require('../lib/catalogue');
const { tempDir } = require('./helpers');

const description = (files) => ({
  products: [{
    id: 7,
    branches: [{ id: 71, build: 701 }],
    builds: [
      { id: 700, depots: [{ id: 7000, properties_id: 55, bytes_per_chunk: 4096, files: [{ name: 'a', size: 20000, seed: 'a' }] }] },
      { id: 701, depots: [{ id: 7001, properties_id: 55, bytes_per_chunk: 4096, files: [{ name: 'a', size: 26000, seed: 'a' }] }] },
    ],
    patches: [{ branch: 71, from_build: 700, files }],
  }],
});

function decode(body, keys) {
  const d = crypto.createDecipheriv('aes-256-ctr', keys.key, keys.iv.subarray(0, 16));
  return zlib.inflateSync(Buffer.concat([d.update(body), d.final()]));
}

test('whole-block and chunked patches rebuild the delta that turns the old file into the new', (t) => {
  const built = buildCatalogue(description([
    { to_file_id: 2, from_file_id: 1, block_size: 1000 },
    { to_file_id: 2, from_file_id: 1, chunked: true, block_size: 10000, storage_key: 'p/chunked' },
  ]));
  const byPath = new Map(built.fixtures.map((f) => [f.path, f]));
  const list = JSON.parse(byPath.get('/build-info/projects/7/branches/71/from_build/700/.json').body.toString());
  assert.ok(byPath.has('/rvn-user/projects/7/branches/71/from_build/700/.json'));
  const keys = built.keys.get(55);
  const [blocks, chunked] = list.file_diffs;
  const whole = Buffer.concat(blocks.uncompressed_blocks.map((size, i) => {
    const piece = decode(byPath.get(`/content/${blocks.storage_key}_${i}`).body, keys);
    assert.equal(piece.length, size);
    return piece;
  }));
  assert.equal(whole.length, blocks.uncompressed_size);
  assert.equal(sha224(whole), blocks.sha);
  assert.equal(blocks.block_count, blocks.uncompressed_blocks.length);
  // Plain VCDIFF: no secondary compressor and no application header in the
  // header indicator.
  assert.deepEqual([...whole.subarray(0, 4)], [0xd6, 0xc3, 0xc4, 0x00]);
  assert.equal(whole[4] & 0x05, 0);
  // Applied by xdelta3 to the old file it gives the new one.
  const dir = tempDir(t);
  const from = built.files.find((f) => f.file_id === 1).source;
  fs.writeFileSync(path.join(dir, 'from'), from);
  fs.writeFileSync(path.join(dir, 'delta'), whole);
  const to = execFileSync('xdelta3', ['-d', '-c', '-s', path.join(dir, 'from'), path.join(dir, 'delta')]);
  assert.ok(to.equals(built.files.find((f) => f.file_id === 2).source));
  // The chunked form: pieces addressed like content chunks, named by their plain digest.
  const pieces = [];
  for (const block of chunked.blocks) {
    for (const c of block.chunk_list) {
      const piece = decode(byPath.get(`/content/7/55/${c.sha}`).body, keys);
      assert.equal(sha224(piece), c.sha);
      pieces.push(piece);
    }
  }
  assert.equal(sha224(Buffer.concat(pieces)), chunked.sha);
});

test('a large delta is plain VCDIFF, with no secondary compression of its sections', () => {
  const text = (seed, size) => crypto.createHash('sha256').update(seed).digest('hex').repeat(size / 64);
  const old = text('old', 1 << 20);
  const built = buildCatalogue({
    products: [{
      id: 7,
      branches: [{ id: 71, build: 701 }],
      builds: [
        { id: 700, depots: [{ id: 7000, properties_id: 55, files: [{ name: 'a', text: old }] }] },
        { id: 701, depots: [{ id: 7001, properties_id: 55, files: [{ name: 'a', text: old + text('new', 1 << 16) }] }] },
      ],
      patches: [{ branch: 71, from_build: 700, files: [{ to_file_id: 2, from_file_id: 1 }] }],
    }],
  });
  const list = JSON.parse(built.fixtures.find((f) => f.path === '/build-info/projects/7/branches/71/from_build/700/.json').body);
  const [diff] = list.file_diffs;
  const delta = decode(built.fixtures.find((f) => f.path === `/content/${diff.storage_key}_0`).body, built.keys.get(55));
  assert.deepEqual([...delta.subarray(0, 4)], [0xd6, 0xc3, 0xc4, 0x00]);
  assert.equal(delta[4] & 0x01, 0, 'VCD_DECOMPRESS is set');
});
