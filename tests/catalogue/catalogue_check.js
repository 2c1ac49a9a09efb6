'use strict';
// The catalogue checked across two implementations: the simulator's fixture
// builder (node's zlib and crypto) makes replies and chunks from real folders;
// the library reads them, decodes every chunk and saves its install state;
// this script reads that state through the independent pack reader and
// compares it with what the builder made.
//   node catalogue_check.js <catalogue_tool>
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { promisify } = require('util');
const { start } = require('../../tools/platform-sim/sim');
const { readPack, nameKey } = require('../packfile/pack_check');

async function main() {
  assert.ok(process.argv[2], 'usage: node catalogue_check.js <catalogue_tool>');
  const tool = path.resolve(process.argv[2]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'catalogue-check-'));
  let sim;
  try {
    const game = path.join(dir, 'game');
    fs.mkdirSync(path.join(game, 'bin'), { recursive: true });
    fs.mkdirSync(path.join(game, 'data', 'levels'), { recursive: true });
    const shared = crypto.randomBytes(3 * 65536 + 123);
    fs.writeFileSync(path.join(game, 'bin', 'game.exe'), shared);
    fs.writeFileSync(path.join(game, 'data', 'levels', 'one.lvl'), Buffer.concat([shared, Buffer.from('tail')]));
    fs.writeFileSync(path.join(game, 'data', 'notes.txt'), 'line of text\n'.repeat(20000));
    fs.writeFileSync(path.join(game, 'data', 'empty.dat'), '');
    const tools = path.join(dir, 'tools');
    fs.mkdirSync(tools);
    fs.writeFileSync(path.join(tools, 'patcher.exe'), crypto.randomBytes(1000));

    const description = {
      products: [
        {
          id: 11, name: 'Eleven', install_folder: 'C:/Games/Eleven',
          launch: [{ id: 4, name: 'Play', exe_path: 'bin/game.exe', registry: 'HKCU\\Eleven' }],
          dependencies: [{ id: 90, name: 'runtime', installer_link: 'https://x/rt.exe' }],
          branches: [{ id: 110, name: 'live', build: 1100, on_deck_build: 1101 }],
          builds: [
            { id: 1100, build_type: 1, create_date: '2026-02-03T04:05:06Z', depots: [
              { id: 11000, name: 'core', properties_id: 501, bytes_per_chunk: 65536, folder: game, files_root: 'game/root', language: 2048 },
              { id: 11001, name: 'tools', compression: 'none', encryption: 'none', folder: tools },
            ] },
            { id: 1101, build_type: 2, depots: [
              { id: 11010, name: 'next', encryption: 'none', bytes_per_chunk: 4096, files: [{ name: 'next.bin', size: 10000, seed: 'n' }] },
            ] },
          ],
        },
        {
          id: 12, name: 'Twelve',
          branches: [{ id: 120, build: 1200 }],
          builds: [{ id: 1200, depots: [{ id: 12000, compression: 'zlib', compression_level: 9, files: [{ name: 'a/b/c.txt', text: 'twelve' }] }] }],
        },
      ],
    };
    sim = await start({ catalogue: description, certDir: path.join(dir, 'tls') });
    const config = path.join(dir, 'config') + '/';
    fs.mkdirSync(config);
    // Asynchronously: the simulator answers from this very process.
    const run = promisify(execFile)(tool, [config, sim.info.caFile, sim.info.adminUrl, sim.info.buildInfoUrl,
      sim.catalogue.storageUrl, '11:110', '12:120'], { cwd: dir, timeout: 90000 });
    run.child.stderr.pipe(process.stderr);
    const out = (await run).stdout;
    const result = JSON.parse(out.trim().split('\n').pop());
    const built = sim.catalogue.files;
    assert.strictEqual(result.files, built.length, 'every file decoded to its digest');
    assert.strictEqual(result.chunks, built.reduce((n, f) => n + f.chunk_count, 0));

    // The install state, read without the library.
    const entries = readPack(result.pack, Buffer.from(result.key, 'hex'), Buffer.from(result.iv, 'hex'));
    assert.strictEqual(entries.length, 2);
    const docs = new Map();
    for (const product of [11, 12]) {
      const k = nameKey(String(product));
      const entry = entries.find((e) => e.low === k.low && e.high === k.high);
      assert.ok(entry, `entry ${product}`);
      assert.strictEqual(entry.data[entry.data.length - 1], 0, 'the text ends with one NUL');
      assert.strictEqual(entry.data[entry.data.length - 2], '}'.charCodeAt(0));
      docs.set(product, JSON.parse(entry.data.subarray(0, entry.data.length - 1).toString('utf8')));
    }
    const eleven = docs.get(11);
    assert.deepStrictEqual(Object.keys(eleven), ['dependency_set', 'product_detail', 'branch_specification', 'build_tree']);
    assert.strictEqual(eleven.product_detail.name, 'Eleven');
    assert.strictEqual(eleven.product_detail.install_folder, 'C:/Games/Eleven');
    assert.strictEqual(eleven.product_detail.launchinfo_set['4'].registry, 'HKCU\\Eleven');
    assert.deepStrictEqual(eleven.product_detail.dependency_list, [90]);
    assert.strictEqual(eleven.dependency_set[0].installer_link, 'https://x/rt.exe');
    const branch = eleven.branch_specification[0];
    assert.deepStrictEqual([branch.id, branch.build, branch.on_deck_build, branch.project], [110, 1100, 1101, 11]);
    assert.deepStrictEqual([branch.download_architecture, branch.download_platform, branch.download_language], [2, 1, 1]);
    // Only the assigned build is stored (nothing is installed yet).
    assert.deepStrictEqual(eleven.build_tree.map((b) => b.id), [1100]);
    const tree = eleven.build_tree[0];
    assert.strictEqual(tree.create_date, '2026-02-03T04:05:06Z');
    assert.strictEqual(tree.storage_url, sim.catalogue.storageUrl);
    const [core, toolsDepot] = tree.depot_list;
    assert.strictEqual(core.properties_id, 501);
    assert.strictEqual(core.language, 2048);
    // The library keeps a folder in its one form (ending with "/") from where it enters.
    assert.strictEqual(core.files_root, path.join(fs.realpathSync(dir), 'game/root') + '/', 'a relative root is made absolute');
    assert.strictEqual(toolsDepot.compression_type, 2);
    for (const depot of tree.depot_list) {
      const expected = built.filter((f) => f.depot === depot.id);
      assert.deepStrictEqual(depot.file_list.map((f) => [f.file_id, f.name, f.sha, f.file_size, f.compressed_size, f.chunk_count]),
        expected.map((f) => [f.file_id, f.name, f.sha, f.file_size, f.compressed_size, f.chunk_count]), `files of ${depot.id}`);
      assert.ok(depot.file_list.every((f) => f.chunk_list === undefined), 'no chunks in the stored state');
    }
    const twelve = docs.get(12);
    assert.strictEqual(twelve.dependency_set, undefined);
    assert.strictEqual(twelve.build_tree[0].depot_list[0].file_list[0].name, 'a/b/c.txt');
    console.log(`catalogue: ${result.files} files and ${result.chunks} chunks decoded by the library; its install state read by node`);
  } finally {
    if (sim) await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
