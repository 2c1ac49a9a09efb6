'use strict';
// The catalogue fixture builder: replies in the client's forms, chunks that
// decode to the real files, and clear refusals of bad descriptions.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { PlatformSim } = require('../sim');
const { buildCatalogue } = require('../lib/catalogue');
const { tempDir, startSim, request } = require('./helpers');

const json = async (sim, p) => {
  const r = await request(sim, p);
  assert.equal(r.status, 200, p);
  return JSON.parse(r.body.toString('utf8'));
};

test('replies and chunks carry a real folder through zlib and AES', async (t) => {
  const dir = tempDir(t);
  const game = path.join(dir, 'game');
  fs.mkdirSync(path.join(game, 'data', 'sub'), { recursive: true });
  const big = crypto.randomBytes(70000);
  fs.writeFileSync(path.join(game, 'game.exe'), big);
  fs.writeFileSync(path.join(game, 'data', 'sub', 'copy.bin'), big);  // same chunks: fetched once
  fs.writeFileSync(path.join(game, 'data', 'readme.txt'), 'read me\n'.repeat(1000));
  fs.writeFileSync(path.join(game, 'data', 'empty'), '');
  fs.writeFileSync(path.join(dir, 'catalogue.json'), JSON.stringify({
    products: [{
      id: 7, name: 'Seven', entitlement: 70, check_filter: true, allowed: false,
      launch: [{ id: 3, name: 'Play', exe_path: 'game.exe' }],
      dependencies: [{ id: 9, name: 'runtime', platform: 1 }],
      branches: [{ id: 71, name: 'live', build: 700, on_deck_build: 701, launch: [3] }],
      builds: [
        { id: 700, build_type: 1, depots: [
          { id: 7000, properties_id: 55, bytes_per_chunk: 32768, folder: 'game' },
          { id: 7001, compression: 'none', encryption: 'none', files: [{ name: 'plain.txt', text: 'as is' }] },
        ] },
        { id: 701, build_type: 2, depots: [{ id: 7010, encryption: 'none', files: [{ name: 'z', size: 5000, seed: 's' }] }] },
      ],
    }],
  }));
  const sim = await startSim(t, { catalogue: path.join(dir, 'catalogue.json') });
  const admin = '/rvn-user/', info = '/build-info/';

  const product = await json(sim, `${info}projects/7/.json`);
  assert.equal(product.name, 'Seven');
  assert.deepEqual(product.launchinfo_set['3'].exe_path, 'game.exe');
  assert.equal(product.dependency_list[0].name, 'runtime');
  const branch = await json(sim, `${info}projects/7/branches/71/.json`);
  assert.deepEqual([branch.build, branch.on_deck_build, branch.project], [700, 701, 7]);
  assert.equal(branch.storage_url, sim.info.url + 'content/');
  assert.deepEqual(await json(sim, `${admin}entitlement_ids/.json`), [70]);
  const mapping = await json(sim, `${info}projects/get_from_entitlement/70/.json`);
  assert.deepEqual(mapping.projects, [{ id: 7, check_filter: true }]);
  assert.equal(mapping.branches[0].id, 71);
  assert.deepEqual(await json(sim, `${admin}projects/7/filter/.json`), { allowed: false });
  // The depot list is an admin request; the build tree falls back there too.
  assert.equal((await request(sim, `${info}projects/7/branches/71/depots/.json`)).status, 404);
  const depots = await json(sim, `${admin}projects/7/branches/71/depots/.json`);
  assert.deepEqual(depots.map((d) => [d.id, d.build]), [[7000, 700], [7001, 700], [7010, 701]]);
  assert.equal(depots[0].ex_info_A.length, 32);
  assert.equal(depots[1].ex_info_A, undefined);

  const tree = await json(sim, `${admin}projects/7/builds/700/tree/.json`);
  assert.equal(tree.storage_url, sim.info.url + 'content/');
  const [core, plain] = tree.depot_list;
  assert.deepEqual(core.file_list.map((f) => f.name), ['data/empty', 'data/readme.txt', 'data/sub/copy.bin', 'game.exe']);
  const key = Buffer.from(depots[0].ex_info_A), iv = Buffer.from(depots[0].ex_info_B).subarray(0, 16);
  for (const file of [...core.file_list, ...plain.file_list]) {
    const depot = file.name === 'plain.txt' ? plain : core;
    const source = file.name === 'plain.txt' ? Buffer.from('as is') : fs.readFileSync(path.join(game, file.name));
    assert.equal(file.file_size, source.length);
    assert.equal(file.sha, crypto.createHash('sha224').update(source).digest('hex').toUpperCase());
    assert.equal(file.chunk_count, Math.ceil(source.length / depot.bytes_per_chunk));
    const parts = [];
    let stored = 0;
    for (const chunk of file.chunk_list) {
      const r = await request(sim, `/content/7/${depot.properties_id}/${chunk.sha}`);
      assert.equal(r.status, 200);
      assert.equal(r.body.length, chunk.chunk_size);
      stored += r.body.length;
      let bytes = r.body;
      if (depot.encryption_type === 1) {
        const d = crypto.createDecipheriv('aes-256-ctr', key, iv);
        bytes = Buffer.concat([d.update(bytes), d.final()]);
      }
      if (depot.compression_type === 1) bytes = zlib.inflateSync(bytes);
      assert.equal(crypto.createHash('sha224').update(bytes).digest('hex').toUpperCase(), chunk.sha);
      parts.push(bytes);
    }
    assert.equal(file.compressed_size, stored);
    assert.ok(Buffer.concat(parts).equals(source), file.name);
  }
  assert.equal(core.size_on_disk, 2 * big.length + 8000);
  const copies = core.file_list.filter((f) => f.file_size === big.length);
  assert.deepEqual(copies[0].chunk_list, copies[1].chunk_list);

  sim.reset();  // the catalogue is part of what a reset restores
  assert.equal((await request(sim, `${admin}projects/7/builds/701/tree/.json`)).status, 200);
});

test('bad descriptions are refused with the place of the fault', async (t) => {
  const dir = tempDir(t);
  const cases = [
    [{}, /"products" must be an array/],
    [{ products: [{ id: 0 }] }, /products\[0\]\.id: must be a whole number > 0/],
    [{ products: [{ id: 1 }, { id: 1 }] }, /product 1 is listed twice/],
    [{ products: [{ id: 1, branches: [{ id: 2, build: 5 }] }] }, /branches\[0\]: names build 5/],
    [{ products: [{ id: 1, builds: [{ id: 2, depots: [{ id: 3, folder: 'missing' }] }] }] }, /cannot read folder .*missing: ENOENT/],
    [{ products: [{ id: 1, builds: [{ id: 2, depots: [{ id: 3, compression: 'lz4' }] }] }] }, /compression: must be one of/],
    [{ products: [{ id: 1, builds: [{ id: 2, depots: [{ id: 3, key: 'abc' }] }] }] }, /key must be 64 hexadecimal digits/],
    [{ products: [{ id: 1, builds: [{ id: 2, depots: [{ id: 3, files: [{ name: 'a' }] }] }] }] }, /give one of text, base64 or size/],
    [{ storage: '../up/', products: [] }, /storage: must be a relative folder/],
  ];
  for (const [description, why] of cases) {
    assert.throws(() => buildCatalogue(description, { baseDir: dir }), why, JSON.stringify(description));
  }
  const file = path.join(dir, 'bad.json');
  fs.writeFileSync(file, '{"products": [');
  await assert.rejects(new PlatformSim({ http: true, catalogue: file }).start(), /cannot read catalogue description/);
});

test('the content cap: 1 GiB unless the caller allows more; made bytes are made again alike', () => {
  const description = (size) => ({ products: [{ id: 1, builds: [{ id: 2, depots: [{ id: 3, files: [
    { name: 'a', size, seed: 'a' }, { name: 'b', size, seed: 'b' }] }] }] }] });
  assert.throws(() => buildCatalogue(description(600), { maxContent: 1000 }), /more than 1000 bytes of content/);
  assert.throws(() => buildCatalogue(description(1001), { maxContent: 1000 }), /size too large/);
  assert.throws(() => buildCatalogue(description(2 ** 30 + 1)), /size too large/);
  const built = buildCatalogue(description(600), { maxContent: 1200 });
  const a = built.files.find((f) => f.name === 'a');
  assert.equal(a.source.length, 600);
  assert.ok(a.source.equals(a.source));
  assert.equal(crypto.createHash('sha224').update(a.source).digest('hex').toUpperCase(), a.sha);
});

test('a storage folder: the stored chunks are written there, not served, and the replies name its server', async (t) => {
  const dir = tempDir(t);
  const storageDir = path.join(dir, 'store');
  const storageUrl = 'https://127.0.0.1:4443/';
  const description = { products: [{ id: 7, branches: [{ id: 71, build: 700 }], builds: [{ id: 700, depots: [
    { id: 7000, properties_id: 55, bytes_per_chunk: 4096, files: [{ name: 'a.bin', size: 10000, seed: 'a' }] }] }] }] };
  const sim = await startSim(t, { catalogue: description, storageDir, storageUrl });
  const branch = await json(sim, '/build-info/projects/7/branches/71/.json');
  assert.equal(branch.storage_url, storageUrl + 'content/');
  const [file] = sim.catalogue.files;
  assert.equal(file.chunk_list.length, 3);
  for (const chunk of file.chunk_list) {
    const blob = path.join(storageDir, 'content', '7', '55', chunk.sha);
    assert.equal(fs.statSync(blob).size, chunk.chunk_size);
    assert.equal((await request(sim, `/content/7/55/${chunk.sha}`)).status, 404);
  }
  // Decoded again, the written chunks are the file.
  const { key, iv } = sim.catalogue.keys.get(55);
  const plain = Buffer.concat(file.chunk_list.map((c) => {
    const decipher = crypto.createDecipheriv('aes-256-ctr', key, iv.subarray(0, 16));
    const stored = fs.readFileSync(path.join(storageDir, 'content', '7', '55', c.sha));
    return zlib.inflateSync(Buffer.concat([decipher.update(stored), decipher.final()]));
  }));
  assert.ok(plain.equals(file.source));
  for (const bad of [{ storageDir, storageUrl: 'https://10.0.0.1/' }, { storageUrl }]) {
    assert.throws(() => buildCatalogue(description, bad), /storageUrl/);
  }
});
