'use strict';
// The catalogue fixture builder. From a description of products, branches,
// builds and depots whose files come from real folders (or are given inline)
// it makes every catalogue reply the client reads and the chunk blobs it
// fetches: each file cut into chunks of its depot's size, each chunk deflated
// and encrypted with node's own zlib and crypto as the depot says, named by
// the SHA-224 of its plain bytes and served at
// "<storage><product>/<properties id>/<chunk sha>".
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const zlib = require('zlib');
const os = require('os');
const { execFileSync } = require('child_process');
const { FixtureError } = require('./fixtures');

const DEFAULT_LAYOUT = { admin: '/rvn-user/', buildInfo: '/build-info/' };
const DEFAULT_STORAGE = 'content/';
const DEFAULT_BYTES_PER_CHUNK = 0x100000;
const MAX_BYTES_PER_CHUNK = 64 * 1024 * 1024;
// The content a catalogue may hold unless the caller allows more (a bench).
const MAX_CONTENT = 1024 * 1024 * 1024;

const COMPRESSION = { zlib: 1, none: 2 };
const ENCRYPTION = { aes: 1, aes256: 1, none: 2 };

function fail(where, message) {
  throw new FixtureError(`catalogue: ${where}: ${message}`);
}

function id(value, where, { optional = false, zero = false } = {}) {
  if (value === undefined && optional) return 0;
  if (!Number.isSafeInteger(value) || value < (zero ? 0 : 1)) fail(where, `must be a whole number ${zero ? '>= 0' : '> 0'}, not ${JSON.stringify(value)}`);
  return value;
}

function int(value, fallback, where) {
  if (value === undefined) return fallback;
  if (!Number.isSafeInteger(value)) fail(where, `must be a whole number, not ${JSON.stringify(value)}`);
  return value;
}

function bool(value, fallback, where) {
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') fail(where, 'must be true or false');
  return value;
}

function text(value, fallback, where) {
  if (value === undefined) return fallback;
  if (typeof value !== 'string') fail(where, 'must be a string');
  return value;
}

function choice(value, table, fallback, where) {
  if (value === undefined) return fallback;
  if (typeof value === 'number' && Object.values(table).includes(value)) return value;
  if (typeof value === 'string' && table[value.toLowerCase()] !== undefined) return table[value.toLowerCase()];
  fail(where, `must be one of ${Object.keys(table).join(', ')}`);
}

const sha224 = (bytes) => crypto.createHash('sha224').update(bytes).digest('hex').toUpperCase();

// Files of a real folder, depth first in name order, as '/'-separated names.
function folderFiles(root, where) {
  let stat;
  try { stat = fs.statSync(root); } catch (e) { fail(where, `cannot read folder ${root}: ${e.code || e.message}`); }
  if (!stat.isDirectory()) fail(where, `${root} is not a folder`);
  const out = [];
  const walk = (dir, prefix) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
      const full = path.join(dir, entry.name);
      const name = prefix + entry.name;
      if (entry.isDirectory()) walk(full, name + '/');
      else if (entry.isFile()) out.push({ name, read: () => fs.readFileSync(full) });
    }
  };
  walk(root, '');
  return out;
}

function inlineFile(f, where, maxContent) {
  if (typeof f !== 'object' || f === null) fail(where, 'a file must be an object');
  const name = text(f.name, undefined, `${where}.name`);
  if (!name) fail(where, 'a file needs a name');
  const sources = ['text', 'base64', 'size'].filter((k) => f[k] !== undefined);
  if (sources.length !== 1) fail(where, 'give one of text, base64 or size (with seed)');
  let read;
  if (f.text !== undefined) read = () => Buffer.from(text(f.text, '', where), 'utf8');
  else if (f.base64 !== undefined) read = () => Buffer.from(text(f.base64, '', where), 'base64');
  else {
    const size = id(f.size, `${where}.size`, { zero: true });
    if (size > maxContent) fail(where, 'size too large');
    const key = crypto.createHash('sha256').update(String(f.seed === undefined ? name : f.seed)).digest();
    read = () => {
      const c = crypto.createCipheriv('aes-256-ctr', key, Buffer.alloc(16));
      return Buffer.concat([c.update(Buffer.alloc(size)), c.final()]);
    };
  }
  return { name, read, made: f.size !== undefined, modifiable: bool(f.modifiable, false, `${where}.modifiable`), fileId: f.file_id };
}

// A depot's key and counter start: given as hex, or made from the properties id.
function keyMaterial(depot, properties, where) {
  const hex = (v, label) => {
    if (v === undefined) return crypto.createHash('sha256').update(`${label} ${properties}`).digest();
    if (typeof v !== 'string' || !/^[0-9a-fA-F]{64}$/.test(v)) fail(where, `${label} must be 64 hexadecimal digits`);
    return Buffer.from(v, 'hex');
  };
  return { key: hex(depot.key, 'key'), iv: hex(depot.iv, 'iv') };
}

// Deflate at the depot's level, then AES-256 in counter mode with the first 16
// bytes of the counter start as the first counter block (big-endian counter).
function encodeChunk(plain, depot, keys) {
  let data = plain;
  if (depot.compression_type !== COMPRESSION.none) {
    const level = depot.compression_level === -1 ? -1 : Math.min(9, Math.max(1, depot.compression_level));
    const memLevel = depot.compression_memory_level === -1 ? 8 : Math.min(8, Math.max(2, depot.compression_memory_level));
    data = zlib.deflateSync(plain, { level, memLevel });
  }
  if (depot.encryption_type !== ENCRYPTION.none && keys) {
    const cipher = crypto.createCipheriv('aes-256-ctr', keys.key, keys.iv.subarray(0, 16));
    data = Buffer.concat([cipher.update(data), cipher.final()]);
  }
  return data;
}


// A VCDIFF delta from one file's bytes to another's, made by xdelta3: plain
// RFC 3284, as the services make them, without xdelta3's own extensions (its
// secondary compression and application header), which clients do not decode.
function makeDelta(from, to, where) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-delta-'));
  try {
    fs.writeFileSync(path.join(dir, 'from'), from);
    fs.writeFileSync(path.join(dir, 'to'), to);
    return execFileSync('xdelta3', ['-e', '-S', 'none', '-A', '-f', '-c', '-s', path.join(dir, 'from'), path.join(dir, 'to')],
      { maxBuffer: MAX_CONTENT });
  } catch (e) {
    fail(where, `xdelta3 failed: ${e.message}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return null;
}

// The patches of a product: for each listed file, a delta from the file of
// the older build to the file of the newer one, cut into blocks, served as
// whole blocks ("<storage><key>_<block>") or cut again into chunks addressed
// like content chunks; the patch list names them all.
function buildPatches(p, pw, product, builds, files, storagePath, publish, addJson, bothServers) {
  (p.patches || []).forEach((list, li) => {
    const lw = `${pw}.patches[${li}]`;
    const branch = id(list.branch, `${lw}.branch`);
    const fromBuild = id(list.from_build, `${lw}.from_build`);
    const diffs = (list.files || []).map((f, fi) => {
      const fw = `${lw}.files[${fi}]`;
      const to = files.find((x) => x.product === product.id && x.file_id === id(f.to_file_id, `${fw}.to_file_id`));
      const from = files.find((x) => x.product === product.id && x.file_id === id(f.from_file_id, `${fw}.from_file_id`));
      if (!to || !from) fail(fw, 'names a file the product does not have');
      const build = builds.find((b) => b.id === to.build);
      const depot = build.depots.find((d) => d.id === to.depot);
      const delta = f.delta_base64 !== undefined ? Buffer.from(text(f.delta_base64, '', fw), 'base64') : makeDelta(from.source, to.source, fw);
      const blockSize = id(f.block_size === undefined ? 0x20000000 : f.block_size, `${fw}.block_size`);
      const storageKey = text(f.storage_key, `patches/${product.id}/${to.file_id}_${from.file_id}`, `${fw}.storage_key`);
      const keys = depot.encryption_type === ENCRYPTION.none ? null : depot.keys;
      const blocks = [];
      const sizes = [];
      for (let at = 0, b = 0; at < delta.length || (b === 0 && delta.length === 0); at += blockSize, b++) {
        const plain = delta.subarray(at, Math.min(delta.length, at + blockSize));
        sizes.push(plain.length);
        if (f.chunked) {
          const chunkList = [];
          for (let c = 0, k = 0; c < plain.length; c += depot.bytes_per_chunk, k++) {
            const piece = plain.subarray(c, Math.min(plain.length, c + depot.bytes_per_chunk));
            const encoded = encodeChunk(piece, depot, keys);
            const sha = sha224(piece);
            chunkList.push({ chunk_size: encoded.length, sha, index: k });
            publish(`${storagePath}${product.id}/${depot.properties_id}/${sha}`, encoded);
          }
          blocks.push({ index: b, chunk_list: chunkList });
        } else {
          publish(`${storagePath}${storageKey}_${b}`, encodeChunk(plain, depot, keys));
        }
        if (plain.length === 0) break;
      }
      return {
        to_file_id: to.file_id, from_file_id: from.file_id, storage_key: storageKey, sha: sha224(delta),
        block_count: sizes.length, block_size: blockSize, uncompressed_size: delta.length,
        uncompressed_blocks: sizes, blocks, ...(f.reply || {}),
      };
    });
    const rel = `projects/${product.id}/branches/${branch}/from_build/${fromBuild}/${list.to_on_deck ? 'to_on_deck/' : ''}.json`;
    addJson(bothServers, rel, { file_diffs: diffs });
  });
}

function depotObject(d) {
  return {
    id: d.id, name: d.name, deployment_order: d.deployment_order, depot_type: d.depot_type,
    compression_type: d.compression_type, encryption_type: d.encryption_type, language: d.language,
    region: d.region, platform: d.platform, architecture: d.architecture, bytes_per_chunk: d.bytes_per_chunk,
    preload_build_id: 0, compression_level: d.compression_level, compression_memory_level: d.compression_memory_level,
    properties_id: d.properties_id, default_language: d.default_language, default_region: d.default_region,
    download_size: d.download_size, size_on_disk: d.size_on_disk,
    ...(d.files_root !== undefined ? { files_root: d.files_root } : {}),
  };
}

function branchObject(b, product, buildsById, storageUrl) {
  const build = buildsById.get(b.build);
  return {
    id: b.id, project: product.id, name: b.name, build: b.build, on_deck_build: b.on_deck_build,
    branch_type: b.branch_type, diff_type: b.diff_type, available: b.available, preload: b.preload,
    download_enabled: b.download_enabled, preload_live_time: b.preload_live_time,
    ...(build && build.build_type === 1 ? { storage_url: storageUrl } : {}),
    ...(b.launch.length ? { launchinfo_list: b.launch } : {}),
    ...(b.file_diff_build_list.length ? { file_diff_build_list: b.file_diff_build_list } : {}),
  };
}

// Builds the catalogue. options: baseUrl (the simulator's root URL, ending in
// "/"), layout ({admin, buildInfo} path prefixes), baseDir (folders are
// relative to it). Returns {fixtures, products, files, chunks, keys,
// storagePath, storageUrl}: fixtures in the simulator's normalised form.
// With storageDir the stored blobs are written there as files (at their path
// under it) instead of being served, and storageUrl (a server that serves
// that folder) is the storage address the replies hand out.
function buildCatalogue(description, options = {}) {
  if (typeof description !== 'object' || description === null || Array.isArray(description)) {
    fail('description', 'must be an object with "products"');
  }
  const layout = { ...DEFAULT_LAYOUT, ...(options.layout || {}) };
  const baseUrl = options.baseUrl || 'https://127.0.0.1/';
  const baseDir = options.baseDir || process.cwd();
  const maxContent = options.maxContent === undefined ? MAX_CONTENT : options.maxContent;
  if (!Number.isSafeInteger(maxContent) || maxContent < 0) fail('options', 'maxContent must be a whole number of bytes');
  const storage = text(description.storage, DEFAULT_STORAGE, 'storage');
  if (!/^([A-Za-z0-9._-]+\/)+$/.test(storage) || storage.split('/').includes('..')) fail('storage', 'must be a relative folder ending in "/"');
  const storagePath = '/' + storage;
  if (options.storageUrl !== undefined && !/^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?\/$/.test(options.storageUrl)) {
    fail('options', 'storageUrl must be an http or https address on loopback ending in "/"');
  }
  if (options.storageUrl !== undefined && options.storageDir === undefined) fail('options', 'storageUrl needs storageDir');
  const storageUrl = (options.storageUrl !== undefined ? options.storageUrl : baseUrl) + storage;
  const storageDir = options.storageDir;
  if (!Array.isArray(description.products)) fail('description', '"products" must be an array');

  const fixtures = [];
  const paths = new Set();
  const publish = (blobPath, body) => {
    if (storageDir === undefined) {
      fixtures.push({ method: 'GET', path: blobPath, status: 200, headers: { 'content-type': 'application/octet-stream' }, body, gzip: false, ranges: true });
      return;
    }
    const file = path.join(storageDir, ...blobPath.split('/').filter(Boolean));
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o755 });
    fs.writeFileSync(file, body, { mode: 0o644 });
  };
  const addJson = (servers, rel, value) => {
    const body = Buffer.from(JSON.stringify(value), 'utf8');
    for (const server of servers) {
      const p = layout[server] + rel;
      paths.add(p);
      fixtures.push({ method: 'GET', path: p, status: 200, headers: { 'content-type': 'application/json' }, body, gzip: 'auto', ranges: true });
    }
  };
  const bothServers = ['buildInfo', 'admin'];
  const files = [];
  const chunks = new Map();
  const keys = new Map();
  const seenIds = { product: new Set(), branch: new Set(), build: new Set(), depot: new Set(), file: new Set() };
  const unique = (kind, value, where) => {
    if (seenIds[kind].has(value)) fail(where, `${kind} ${value} is listed twice`);
    seenIds[kind].add(value);
  };
  let nextFileId = 1;
  let content = 0;
  const products = [];
  const mappings = new Map();  // entitlement -> {projects, branches}

  description.products.forEach((p, pi) => {
    const pw = `products[${pi}]`;
    if (typeof p !== 'object' || p === null) fail(pw, 'must be an object');
    const product = {
      id: id(p.id, `${pw}.id`),
      name: text(p.name, `Product ${p.id}`, `${pw}.name`),
      entitlement: id(p.entitlement === undefined ? p.id : p.entitlement, `${pw}.entitlement`),
      checkFilter: bool(p.check_filter, false, `${pw}.check_filter`),
      allowed: bool(p.allowed, true, `${pw}.allowed`),
    };
    unique('product', product.id, pw);
    const launch = (p.launch || []).map((l, li) => ({
      id: id(l.id, `${pw}.launch[${li}].id`),
      ...Object.fromEntries(['name', 'description', 'exe_path', 'working_dir', 'launch_args', 'registry']
        .map((k) => [k, text(l[k], '', `${pw}.launch[${li}].${k}`)])),
      platform: int(l.platform, 0, `${pw}.launch[${li}].platform`),
      architecture: int(l.architecture, 0, `${pw}.launch[${li}].architecture`),
    }));
    const dependencies = (p.dependencies || []).map((d, di) => ({
      id: id(d.id, `${pw}.dependencies[${di}].id`),
      name: text(d.name, '', `${pw}.dependencies[${di}].name`),
      installer_link: text(d.installer_link, '', `${pw}.dependencies[${di}].installer_link`),
      cmdline_args: text(d.cmdline_args, '', `${pw}.dependencies[${di}].cmdline_args`),
      platform: int(d.platform, 0, `${pw}.dependencies[${di}].platform`),
      architecture: int(d.architecture, 0, `${pw}.dependencies[${di}].architecture`),
    }));

    // Builds first: branches name them.
    const builds = (p.builds || []).map((b, bi) => {
      const bw = `${pw}.builds[${bi}]`;
      const build = {
        id: id(b.id, `${bw}.id`),
        name: text(b.name, `Build ${b.id}`, `${bw}.name`),
        build_type: int(b.build_type, 1, `${bw}.build_type`),
        create_date: text(b.create_date, '2026-01-01T00:00:00Z', `${bw}.create_date`),
        description: text(b.description, '', `${bw}.description`),
        depots: [],
      };
      unique('build', build.id, bw);
      (b.depots || []).forEach((d, di) => {
        const dw = `${bw}.depots[${di}]`;
        const depot = {
          id: id(d.id, `${dw}.id`),
          name: text(d.name, `Depot ${d.id}`, `${dw}.name`),
          properties_id: id(d.properties_id === undefined ? d.id : d.properties_id, `${dw}.properties_id`),
          deployment_order: int(d.deployment_order, di, `${dw}.deployment_order`),
          depot_type: int(d.depot_type, 2, `${dw}.depot_type`),
          compression_type: choice(d.compression, COMPRESSION, COMPRESSION.zlib, `${dw}.compression`),
          encryption_type: choice(d.encryption, ENCRYPTION, ENCRYPTION.aes, `${dw}.encryption`),
          compression_level: int(d.compression_level, 5, `${dw}.compression_level`),
          compression_memory_level: int(d.compression_memory_level, 8, `${dw}.compression_memory_level`),
          language: int(d.language, 0, `${dw}.language`),
          region: int(d.region, 0, `${dw}.region`),
          platform: int(d.platform, 0, `${dw}.platform`),
          architecture: int(d.architecture, 0, `${dw}.architecture`),
          bytes_per_chunk: id(d.bytes_per_chunk === undefined ? DEFAULT_BYTES_PER_CHUNK : d.bytes_per_chunk, `${dw}.bytes_per_chunk`),
          default_language: bool(d.default_language, false, `${dw}.default_language`),
          default_region: bool(d.default_region, false, `${dw}.default_region`),
          files_root: text(d.files_root, undefined, `${dw}.files_root`),
          files: [],
          download_size: 0,
          size_on_disk: 0,
        };
        unique('depot', depot.id, dw);
        if (depot.bytes_per_chunk > MAX_BYTES_PER_CHUNK) fail(dw, `bytes_per_chunk above ${MAX_BYTES_PER_CHUNK}`);
        const depotKeys = depot.encryption_type === ENCRYPTION.none ? null : keyMaterial(d, depot.properties_id, dw);
        Object.defineProperty(depot, 'keys', { value: depotKeys, enumerable: false });
        if (depotKeys) {
          const known = keys.get(depot.properties_id);
          if (known && !(known.key.equals(depotKeys.key) && known.iv.equals(depotKeys.iv))) {
            fail(dw, `properties ${depot.properties_id} already has another key`);
          }
          keys.set(depot.properties_id, depotKeys);
        }
        let sources;
        if (d.folder !== undefined && d.files !== undefined) fail(dw, 'give folder or files, not both');
        if (d.folder !== undefined) sources = folderFiles(path.resolve(baseDir, text(d.folder, '', `${dw}.folder`)), dw);
        else sources = (d.files || []).map((f, fi) => inlineFile(f, `${dw}.files[${fi}]`, maxContent));
        for (const source of sources) {
          const fileId = source.fileId !== undefined ? id(source.fileId, `${dw} file ${source.name}`) : nextFileId;
          nextFileId = Math.max(nextFileId, fileId) + 1;
          unique('file', fileId, `${dw} file ${source.name}`);
          const bytes = source.read();
          content += bytes.length;
          if (content > maxContent) fail(dw, `the catalogue holds more than ${maxContent} bytes of content`);
          const chunkList = [];
          let compressed = 0;
          for (let at = 0, index = 0; at < bytes.length; at += depot.bytes_per_chunk, index++) {
            const plain = bytes.subarray(at, Math.min(bytes.length, at + depot.bytes_per_chunk));
            const sha = sha224(plain);
            const encoded = encodeChunk(plain, depot, depotKeys);
            compressed += encoded.length;
            chunkList.push({ sha, chunk_size: encoded.length, index });
            const blobPath = `${storagePath}${product.id}/${depot.properties_id}/${sha}`;
            if (!chunks.has(blobPath)) {
              chunks.set(blobPath, { sha, plainSize: plain.length, encodedSize: encoded.length });
              publish(blobPath, encoded);
            }
          }
          const file = {
            file_id: fileId, name: source.name, sha: sha224(bytes), file_size: bytes.length,
            compressed_size: compressed, chunk_count: chunkList.length, modifiable: source.modifiable,
            chunk_list: chunkList,
          };
          depot.files.push(file);
          depot.download_size += compressed;
          depot.size_on_disk += bytes.length;
          const entry = { product: product.id, build: build.id, depot: depot.id, properties: depot.properties_id, ...file, source: bytes };
          // Made bytes are made again when asked for, and with a storage
          // folder every file is read again: a large catalogue would
          // otherwise hold its content in memory.
          if (source.made || storageDir !== undefined) Object.defineProperty(entry, 'source', { get: () => source.read(), enumerable: true });
          files.push(entry);
        }
        build.depots.push(depot);
      });
      return build;
    });
    const buildsById = new Map(builds.map((b) => [b.id, b]));

    const branches = (p.branches || []).map((b, bi) => {
      const bw = `${pw}.branches[${bi}]`;
      const branch = {
        id: id(b.id, `${bw}.id`),
        name: text(b.name, `Branch ${b.id}`, `${bw}.name`),
        build: id(b.build, `${bw}.build`, { optional: true, zero: true }),
        on_deck_build: id(b.on_deck_build, `${bw}.on_deck_build`, { optional: true, zero: true }),
        branch_type: int(b.branch_type, 1, `${bw}.branch_type`),
        diff_type: int(b.diff_type, 0, `${bw}.diff_type`),
        available: bool(b.available, true, `${bw}.available`),
        preload: bool(b.preload, false, `${bw}.preload`),
        download_enabled: bool(b.download_enabled, true, `${bw}.download_enabled`),
        preload_live_time: text(b.preload_live_time, '', `${bw}.preload_live_time`),
        launch: (b.launch || []).map((l, li) => id(l, `${bw}.launch[${li}]`)),
        file_diff_build_list: (b.file_diff_build_list || []).map((l, li) => id(l, `${bw}.file_diff_build_list[${li}]`)),
      };
      unique('branch', branch.id, bw);
      for (const named of [branch.build, branch.on_deck_build]) {
        if (named && !buildsById.has(named)) fail(bw, `names build ${named}, which the product does not have`);
      }
      return branch;
    });

    // projects/<p>/.json: the product with its launch configurations and dependencies.
    addJson(bothServers, `projects/${product.id}/.json`, {
      id: product.id, name: product.name,
      ...Object.fromEntries(['icon_link', 'support_link', 'install_folder', 'install_registry', 'firewall_path',
        'firewall_label', 'eula_link'].map((k) => [k, text(p[k], '', `${pw}.${k}`)])),
      visible_if_not_owned: bool(p.visible_if_not_owned, false, `${pw}.visible_if_not_owned`),
      has_oauth_client_id: bool(p.has_oauth_client_id, false, `${pw}.has_oauth_client_id`),
      require_latest: bool(p.require_latest, false, `${pw}.require_latest`),
      default_branch: id(p.default_branch, `${pw}.default_branch`, { optional: true, zero: true }) || (branches[0] ? branches[0].id : 0),
      launchinfo_set: Object.fromEntries(launch.map((l) => [String(l.id), (({ id: _, ...rest }) => rest)(l)])),
      ...(dependencies.length ? { dependency_list: dependencies } : {}),
    });
    for (const branch of branches) {
      addJson(bothServers, `projects/${product.id}/branches/${branch.id}/.json`, branchObject(branch, product, buildsById, storageUrl));
      const depotList = [];
      for (const buildId of new Set([branch.build, branch.on_deck_build].filter(Boolean))) {
        for (const d of buildsById.get(buildId).depots) {
          const k = keys.get(d.properties_id);
          depotList.push({
            ...depotObject(d), build: buildId,
            ...(d.encryption_type !== ENCRYPTION.none && k ? { ex_info_A: [...k.key], ex_info_B: [...k.iv] } : {}),
          });
        }
      }
      addJson(['admin'], `projects/${product.id}/branches/${branch.id}/depots/.json`, depotList);
    }
    for (const build of builds) {
      addJson(bothServers, `projects/${product.id}/builds/${build.id}/tree/.json`, {
        id: build.id, build_type: build.build_type, name: build.name,
        storage_url: build.build_type === 1 ? storageUrl : '', create_date: build.create_date,
        description: build.description, product_id: product.id,
        depot_list: build.depots.map((d) => ({ ...depotObject(d), file_list: d.files })),
      });
    }
    buildPatches(p, pw, product, builds, files, storagePath, publish, addJson, bothServers);
    addJson(['admin'], `projects/${product.id}/filter/.json`, { allowed: product.allowed });
    const mapping = mappings.get(product.entitlement) || { projects: [], branches: [] };
    mapping.projects.push({ id: product.id, check_filter: product.checkFilter });
    for (const branch of branches) mapping.branches.push(branchObject(branch, product, buildsById, storageUrl));
    mappings.set(product.entitlement, mapping);
    products.push({ ...product, branches, builds, launch, dependencies });
  });

  const entitlements = description.entitlements === undefined
    ? [...mappings.keys()]
    : description.entitlements.map((e, i) => id(e, `entitlements[${i}]`));
  addJson(['admin'], 'entitlement_ids/.json', entitlements);
  for (const [entitlement, mapping] of mappings) {
    addJson(bothServers, `projects/get_from_entitlement/${entitlement}/.json`, mapping);
  }
  if (description.client_data !== undefined) addJson(bothServers, 'projects/client_data/.json', description.client_data);
  return { fixtures, products, files, chunks, keys, storagePath, storageUrl, paths };
}

module.exports = { buildCatalogue, encodeChunk, sha224, COMPRESSION, ENCRYPTION };
