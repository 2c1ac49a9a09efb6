'use strict';
// A second, independent implementation of the depots file: reads what the
// library writes and writes what the library must read. Node built-ins only.
//   node depot_check.js <depot_tool>
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node depot_check.js <depot_tool>');
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'depot-check-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// ---- JSON with 64-bit integers kept exact (BigInt) and member order kept ----

function parseJson(text) {
  let at = 0;
  const fail = (why) => { throw new Error(`${why} at ${at}`); };
  const space = () => { while (at < text.length && ' \t\r\n'.includes(text[at])) at++; };
  const expect = (c) => { if (text[at] !== c) fail(`expected ${c}`); at++; };
  function string() {
    expect('"');
    let out = '';
    for (;;) {
      const c = text[at++];
      if (c === undefined) fail('unterminated string');
      if (c === '"') return out;
      if (c !== '\\') { out += c; continue; }
      const e = text[at++];
      const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
      if (e in simple) out += simple[e];
      else if (e === 'u') { out += String.fromCharCode(parseInt(text.slice(at, at + 4), 16)); at += 4; }
      else fail('bad escape');
    }
  }
  function value() {
    space();
    const c = text[at];
    if (c === '{') {
      at++;
      const object = new Map();
      space();
      if (text[at] === '}') { at++; return object; }
      for (;;) {
        space();
        const key = string();
        space(); expect(':');
        object.set(key, value());
        space();
        if (text[at] === ',') { at++; continue; }
        expect('}');
        return object;
      }
    }
    if (c === '[') {
      at++;
      const array = [];
      space();
      if (text[at] === ']') { at++; return array; }
      for (;;) {
        array.push(value());
        space();
        if (text[at] === ',') { at++; continue; }
        expect(']');
        return array;
      }
    }
    if (c === '"') return string();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, at)) { at += word.length; return v; }
    }
    const m = /^-?\d+(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(at));
    if (!m) fail('bad value');
    at += m[0].length;
    return m[1] || m[2] ? Number(m[0]) : BigInt(m[0]);
  }
  const v = value();
  space();
  if (at !== text.length) fail('trailing text');
  return v;
}

function quote(s) {
  let out = '"';
  for (const ch of s) {
    const code = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\t') out += '\\t';
    else if (code < 0x20) out += '\\u' + code.toString(16).toUpperCase().padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}

// indent: null for compact text, else the spaces per level.
function serialise(v, indent, level = 0) {
  const pad = (n) => (indent === null ? '' : '\n' + ' '.repeat(indent * n));
  const colon = indent === null ? ':' : ': ';
  if (v instanceof Map) {
    if (v.size === 0) return '{}';
    const members = [...v].map(([k, x]) => pad(level + 1) + quote(k) + colon + serialise(x, indent, level + 1));
    return '{' + members.join(',') + pad(level) + '}';
  }
  if (Array.isArray(v)) {
    if (v.length === 0) return '[]';
    return '[' + v.map((x) => pad(level + 1) + serialise(x, indent, level + 1)).join(',') + pad(level) + ']';
  }
  if (typeof v === 'string') return quote(v);
  return String(v);
}

// ---- the depot model ----

function depot(fields = {}) {
  return {
    name: '', order: 0, local: '', deploy: '', content: 0, compression: 0, encryption: 0, language: 0n,
    region: 0, platform: 0, architecture: 0, chunk: 1048576n, root: '', dlang: false, dregion: false,
    files: [], filters: [], ...fields,
  };
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
// Filters are held by priority, then by pattern bytes; patterns use '/'.
function sortedFilters(filters) {
  return filters.map((f) => ({ ...f, pattern: f.pattern.replace(/\\/g, '/') }))
    .sort((a, b) => (a.priority < b.priority ? -1 : a.priority > b.priority ? 1 : byteOrder(a.pattern, b.pattern)));
}

const folder = (p) => (p === '' || p.endsWith('/') ? p : p + '/');
const fileObjects = (files) => files.map(([name, gm]) => new Map([['Name', name], ['GameModifiable', gm]]));
// The library writes filters in their order; a file written here need not.
const filterObjects = (filters, sorted = true) => (sorted ? sortedFilters(filters) : filters).map((f) => new Map([
  ['Priority', f.priority], ['Pattern', f.pattern], ['Files', fileObjects(f.files)]]));

function depotObject(d, sorted = true) {
  return new Map([
    ['DepotFormatVersion', 6n], ['Name', d.name], ['DeploymentOrderIndex', BigInt(d.order)],
    ['LocalPath', folder(d.local)], ['DeployPath', folder(d.deploy)],
    ['ContentType', BigInt(d.content)], ['CompressionType', BigInt(d.compression)],
    ['EncryptionType', BigInt(d.encryption)], ['Language', d.language], ['Region', BigInt(d.region)],
    ['Platform', BigInt(d.platform)], ['Architecture', BigInt(d.architecture)], ['BytesPerChunk', d.chunk],
    ['FilesRoot', d.root], ['DefaultLanguage', d.dlang], ['DefaultRegion', d.dregion],
    ['Files', fileObjects(d.files)], ['Filters', filterObjects(d.filters, sorted)],
  ]);
}

function depotsFile(depots, ignored, sorted = true) {
  const root = new Map([['depots', depots.map((d) => depotObject(d, sorted))]]);
  if (ignored) {
    root.set('ignoredFiles', fileObjects(ignored.files));
    root.set('ignoredFilters', filterObjects(ignored.filters, sorted));
  }
  return root;
}

// The tool's line description of depots.
const esc = (s) => String(s).replace(/%/g, '%25').replace(/\t/g, '%09').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
const unesc = (s) => s.replace(/%([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));

function describe(d, header) {
  const lines = [header];
  const flag = (b) => (b ? '1' : '0');
  for (const [k, v] of [['name', d.name], ['order', d.order], ['local', d.local], ['deploy', d.deploy],
    ['content', d.content], ['compression', d.compression], ['encryption', d.encryption],
    ['language', d.language], ['region', d.region], ['platform', d.platform],
    ['architecture', d.architecture], ['chunk', d.chunk], ['root', d.root],
    ['dlang', flag(d.dlang)], ['dregion', flag(d.dregion)]]) {
    lines.push(`${k}\t${esc(v)}`);
  }
  for (const [p, gm] of d.files) lines.push(`file\t${esc(p)}\t${flag(gm)}`);
  for (const f of d.filters) {
    lines.push(`filter\t${f.priority}\t${esc(f.pattern)}`);
    for (const [p, gm] of f.files) lines.push(`ffile\t${esc(p)}\t${flag(gm)}`);
  }
  return lines;
}

function libraryWrites(depots, ignored) {
  const input = depots.flatMap((d) => describe(d, 'depot'));
  if (ignored) input.push(...describe(ignored, 'ignored'));
  return execFileSync(tool, ['write'], { input: input.join('\n') + '\n' }).toString('utf8');
}

let fileNumber = 0;
function libraryReads(text, root) {
  const file = path.join(work, `depots-${++fileNumber}.json`);
  fs.writeFileSync(file, text);
  const lines = execFileSync(tool, ['read', file, root]).toString('utf8').split('\n').filter((l) => l !== '');
  const log = lines.filter((l) => l.startsWith('log\t')).map((l) => unesc(l.slice(4)));
  return { lines: lines.filter((l) => !l.startsWith('log\t')), log };
}

// What a reader holds after reading: filters in their order, no path twice. A
// depot's file listed again keeps its first flag; a filter's takes the last.
function held(d) {
  const unique = (files, lastFlag) => {
    const seen = new Map();
    for (const [p, gm] of files) if (!seen.has(p) || lastFlag) seen.set(p, gm);
    return [...seen];
  };
  return {
    ...d,
    files: unique(d.files, false),
    filters: sortedFilters(d.filters).map((f) => ({ ...f, files: unique(f.files, true) })),
  };
}

function expectRead(result, depots, ignored, okDepots, okIgnored) {
  const expected = [
    ...depots.flatMap((d) => describe(held(d), 'depot')),
    ...describe(held(ignored), 'ignored'),
    `result\tdepots\t${okDepots ? 1 : 0}`, `result\tignored\t${okIgnored ? 1 : 0}`,
  ];
  assert.deepStrictEqual(result.lines, expected);
}

const checks = [];
const check = (name, fn) => checks.push([name, fn]);

// ---- the library writes, this reads ----

check('library-written depots file has the documented members, order and layout', () => {
  const exe = depot({
    name: 'Game "exe" \\ é 游戏', order: 2, local: 'build\\win64', deploy: 'bin', content: 1, compression: 1,
    encryption: 1, language: (1n << 40n) | 2049n, region: 1, platform: 1, architecture: 2, chunk: 4194304n,
    root: 'C:/authoring/game', dlang: true, dregion: false,
    files: [['bin/game.exe', false], ['cfg/user.ini', true], ['dir with space/ü.dat', false]],
    filters: [
      { priority: 18446744073709551615n, pattern: '*.log', files: [] },
      { priority: 3n, pattern: 'saves\\*', files: [['saves/slot1', true], ['saves/slot2', true]] },
      { priority: 3n, pattern: 'Saves/*', files: [] },
    ],
  });
  const empty = depot();
  const ignored = depot({
    files: [['logs/today.log', false], ['cfg/machine.ini', true]],
    filters: [{ priority: 9n, pattern: '*.tmp', files: [['a.tmp', true]] }, { priority: 1n, pattern: 'cache/*', files: [] }],
  });

  const text = libraryWrites([exe, empty], ignored);
  assert.strictEqual(text, serialise(depotsFile([exe, empty], ignored), 4));
  // Integers beyond 2^53 are kept exact.
  const parsed = parseJson(text);
  assert.strictEqual(parsed.get('depots')[0].get('Filters')[2].get('Priority'), 18446744073709551615n);
  assert.strictEqual(parsed.get('depots')[0].get('Language'), (1n << 40n) | 2049n);

  assert.strictEqual(libraryWrites([], null), '{\n    "depots": []\n}');
  const noIgnored = parseJson(libraryWrites([exe], null));
  assert.deepStrictEqual([...noIgnored.keys()], ['depots']);
});

// ---- this writes, the library reads ----

check('depots file written here is read by the library, compact and out of order', () => {
  const a = depot({
    name: 'Data ü', order: 7, local: 'data/', deploy: 'content/', content: 2, compression: 2, encryption: 2,
    language: 8194n, region: 2, platform: 2, architecture: 1, chunk: 134217728n, root: '/home/author/game',
    dlang: false, dregion: true,
    files: [['pak/a.pak', false], ['pak/b.pak', true], ['pak/a.pak', true]],
    filters: [
      { priority: 5n, pattern: 'b*', files: [['b1', true]] },
      { priority: 5n, pattern: 'a*', files: [] },
      { priority: 0n, pattern: 'z*', files: [['z1', false], ['z1', true]] },
    ],
  });
  const b = depot({ name: 'second', chunk: 1048576n });
  const ignored = depot({
    files: [['tmp/x', true], ['tmp/y', false]],
    filters: [{ priority: 2n, pattern: '*.bak', files: [['old.bak', true]] }],
  });
  const root = depotsFile([a, b], ignored, false);
  // A filter entry of the ignored filters' files given as a plain text: no flag.
  root.get('ignoredFilters')[0].get('Files').push('plain.bak');
  ignored.filters[0].files.push(['plain.bak', false]);
  // The deploy and local paths are read as written: no '/' is added.
  root.get('depots')[1].set('LocalPath', 'nolocalslash');
  b.local = 'nolocalslash';

  const result = libraryReads(serialise(root, null), '/ignored/root');
  expectRead(result, [a, b], { ...ignored, root: '/ignored/root' }, true, true);
  assert.deepStrictEqual(result.log, []);
});

check('older forms: a bare array of version 2, 3 and 4 depots', () => {
  const v2 = new Map([['DepotFormatVersion', 2n], ['Name', 'v2'], ['BytesPerChunk', 1000n],
    ['Files', ['old.txt', new Map([['Name', 'gm.txt'], ['GameModifiable', true]])]], ['Filters', ['*.b', '*.a']]]);
  const v3 = new Map([['DepotFormatVersion', 3n], ['Name', 'v3'], ['LocalPath', 'dropped/'], ['DeployPath', 'dropped/'],
    ['Region', 2n], ['BytesPerChunk', 200000000n], ['Filters', [new Map([['Priority', 4n], ['Pattern', 'x']])]]]);
  const v4 = new Map([['DepotFormatVersion', 4n], ['Name', 'v4'], ['LocalPath', 'kept/'], ['DeployPath', 'kept'],
    ['Region', 2n], ['BytesPerChunk', 1048576n], ['DefaultLanguage', true]]);
  const result = libraryReads(serialise([v2, v3, v4], 2), '');
  expectRead(result, [
    // Pattern texts take the process's priority counter in reading order.
    depot({ name: 'v2', files: [['old.txt', false], ['gm.txt', true]],
      filters: [{ priority: 0n, pattern: '*.b', files: [] }, { priority: 1n, pattern: '*.a', files: [] }] }),
    depot({ name: 'v3', chunk: 134217728n, filters: [{ priority: 4n, pattern: 'x', files: [] }] }),
    depot({ name: 'v4', local: 'kept/', deploy: 'kept', dlang: true }),
  ], depot(), true, true);
  assert.deepStrictEqual(result.log, [
    '{Warning} [Load Depots file] Bytes per chunk: 1000 is lower than minimum limit: 1048576 and will be changed to the minimum value before uploading.',
    '{Warning} [Load Depots file] Bytes per chunk: 200000000 is higher than maximum limit: 134217728 and will be changed to the maximum value before uploading.',
  ]);
});

check('hostile and over-long paths are refused and change nothing', () => {
  const long = 'l'.repeat(1024);
  const cases = [
    { depot: { Files: ['../../.ssh/authorized_keys'] } },
    { depot: { Files: [new Map([['Name', '/etc/cron.d/x'], ['GameModifiable', true]])] } },
    { depot: { DepotFormatVersion: 6n, DeployPath: '../outside/' } },
    { depot: { Filters: [new Map([['Priority', 1n], ['Pattern', '*'], ['Files', ['a/../../b']]])] } },
    { depot: { Files: [long] } },
    { ignoredFiles: ['/etc/passwd'] },
    { ignoredFilters: [new Map([['Pattern', 'p'.repeat(260)]])] },
  ];
  for (const c of cases) {
    const good = new Map([['DepotFormatVersion', 6n], ['Name', 'good'], ['Files', ['l'.repeat(1023)]]]);
    const bad = new Map([['Name', 'bad'], ...Object.entries(c.depot || {})]);
    const root = new Map([['depots', [good, bad]]]);
    if (c.ignoredFiles) root.set('ignoredFiles', c.ignoredFiles);
    if (c.ignoredFilters) root.set('ignoredFilters', c.ignoredFilters);
    const result = libraryReads(serialise(root, 4), '/root');
    const badRefused = c.depot !== undefined;
    expectRead(result, [depot({ name: 'good', files: [['l'.repeat(1023), false]] }),
      badRefused ? depot() : depot({ name: 'bad' })],
    badRefused ? depot({ root: '/root' }) : depot(), !badRefused, badRefused);
    assert.ok(result.log.some((l) => l.startsWith('{Warning} [Load Depots file] ') && l.includes('refused')),
      JSON.stringify(result.log));
  }
});

check('text that does not parse gives no depots', () => {
  const result = libraryReads('{"depots": [{"Name": "cut', '/r');
  expectRead(result, [], depot({ root: '/r' }), true, true);
  assert.ok(result.log.some((l) => l.includes('Depots file does not parse')));
});

// ---- one depot object through the exported members, with the host's documents ----

check('a depot object written by the library is the documented object, and reads back', () => {
  const d = depot({
    name: 'obj', order: 1, local: 'l', deploy: '', content: 3, language: 16n, region: 2, chunk: 1048576n,
    files: [['x', true]], filters: [{ priority: 2n, pattern: 'b', files: [] }, { priority: 1n, pattern: 'a', files: [['y', false]] }],
  });
  const [object, filters, first] = execFileSync(tool, ['object-write'], { input: describe(d, 'depot').join('\n') + '\n' })
    .toString('utf8').split('\n');
  assert.strictEqual(object, serialise(depotObject(d), null));
  assert.strictEqual(filters, serialise(filterObjects(d.filters), null));
  assert.strictEqual(first, serialise(filterObjects(d.filters)[0], null));

  const file = path.join(work, 'object.json');
  const readObject = (text) => {
    fs.writeFileSync(file, text);
    return execFileSync(tool, ['object-read', file]).toString('utf8').split('\n').filter((l) => l !== '');
  };
  const filtersOnly = depot({ chunk: 1048576n, filters: held(d).filters });
  assert.deepStrictEqual(readObject(object), [...describe(held({ ...d, local: 'l/' }), 'depot'),
    ...describe(filtersOnly, 'depot'), 'result\tobject\t1', 'result\tfilters\t1']);

  // Refused: the depot, and the filters, stay as they were.
  const hostile = new Map([['Name', 'x'], ['Files', ['/abs']],
    ['Filters', [new Map([['Pattern', '*'], ['Files', ['../up']]])]]]);
  assert.deepStrictEqual(readObject(serialise(hostile, null)),
    [...describe(depot(), 'depot'), ...describe(depot(), 'depot'), 'result\tobject\t0', 'result\tfilters\t0']);
  // A NUL byte reaches the library escaped, and is refused there.
  assert.deepStrictEqual(readObject('{"Name":"a\\u0000b"}').slice(-2), ['result\tobject\t0', 'result\tfilters\t1']);
});

let failed = 0;
for (const [name, fn] of checks) {
  try {
    fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}
console.log(`${checks.length - failed} of ${checks.length} depot checks passed`);
process.exit(failed ? 1 : 0);
