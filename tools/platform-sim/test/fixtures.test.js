'use strict';
// Fixture replies: the description file, the body sources, matching, HEAD,
// ranges and gzip, and changing fixtures at run time.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { start } = require('../sim');
const { generatedBytes } = require('../lib/fixtures');
const { tempDir, request, control } = require('./helpers');

let dir;
let sim;
let plain;
const big = generatedBytes(5000, 'chunk');

before(async () => {
  dir = tempDir();
  fs.writeFileSync(path.join(dir, 'blob.bin'), Buffer.from([0, 1, 2, 255]));
  fs.writeFileSync(path.join(dir, 'fixtures.json'), JSON.stringify({
    fixtures: [
      { path: '/text', body: 'hello there' },
      { path: '/json', json: { a: [1, 2] }, headers: { 'X-Extra': 'yes' } },
      { path: '/b64', bodyBase64: Buffer.from('bytes\0here').toString('base64') },
      { path: '/file', file: 'blob.bin' },
      { path: '/gen', generate: { size: 5000, seed: 'chunk' } },
      { path: '/gen-no-ranges', generate: { size: 5000, seed: 'chunk' }, ranges: false },
      { path: '/gone', status: 410, body: '{"error":"gone"}' },
      { path: '/post', method: 'POST', status: 201, json: { created: true } },
      { path: '/files/*', body: 'any file' },
      { path: '/files/chosen', body: 'the chosen one' },
      { path: '/big-text', body: 'word '.repeat(2000) },
      { path: '/big-text-plain', body: 'word '.repeat(2000), gzip: false },
      { path: '/bin-gzip', generate: { size: 3000, seed: 's' }, gzip: true },
    ],
  }));
  sim = await start({ certDir: path.join(dir, 'tls'), fixtures: path.join(dir, 'fixtures.json') });
  plain = await start({ http: true, fixtures: path.join(dir, 'fixtures.json') });
});
after(async () => {
  await sim.stop();
  await plain.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('each body source gives its bytes and a fitting content type', async () => {
  for (const s of [sim, plain]) {
    const cases = [
      ['/text', Buffer.from('hello there'), 'text/plain; charset=utf-8'],
      ['/json', Buffer.from('{"a":[1,2]}'), 'application/json'],
      ['/b64', Buffer.from('bytes\0here'), 'application/octet-stream'],
      ['/file', Buffer.from([0, 1, 2, 255]), 'application/octet-stream'],
      ['/gen', big, 'application/octet-stream'],
    ];
    for (const [p, bytes, type] of cases) {
      const r = await request(s, p);
      assert.equal(r.status, 200, p);
      assert.deepEqual(r.body, bytes, p);
      assert.equal(r.headers['content-type'], type, p);
      assert.equal(r.headers['content-length'], String(bytes.length), p);
    }
    assert.equal((await request(s, '/json')).headers['x-extra'], 'yes');
  }
});

test('status, method and path matching', async () => {
  const gone = await request(sim, '/gone');
  assert.equal(gone.status, 410);
  assert.deepEqual(JSON.parse(gone.body), { error: 'gone' });
  assert.equal((await request(sim, '/post', { method: 'POST', body: '{}' })).status, 201);
  assert.equal((await request(sim, '/post')).status, 404);
  assert.equal((await request(sim, '/files/a/b.bin')).body.toString(), 'any file');
  assert.equal((await request(sim, '/files/chosen')).body.toString(), 'the chosen one');
  assert.equal((await request(sim, '/files')).status, 404);
  assert.equal((await request(sim, '/text?ignored=1')).body.toString(), 'hello there');
});

test('HEAD announces the length of the GET body', async () => {
  const r = await request(sim, '/gen', { method: 'HEAD' });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-length'], '5000');
  assert.equal(r.headers['accept-ranges'], 'bytes');
  assert.equal(r.body.length, 0);
});

test('ranges give 206 with the part asked for, 416 beyond the end', async () => {
  const cases = [
    ['bytes=1000-', 206, 1000, 4999],
    ['bytes=0-99', 206, 0, 99],
    ['bytes=4990-6000', 206, 4990, 4999],
    ['bytes=-10', 206, 4990, 4999],
    ['bytes=-9000', 206, 0, 4999],
    ['bytes=4999-', 206, 4999, 4999],
  ];
  for (const [range, status, from, to] of cases) {
    const r = await request(sim, '/gen', { headers: { range, 'accept-encoding': 'gzip' } });
    assert.equal(r.status, status, range);
    assert.equal(r.headers['content-range'], `bytes ${from}-${to}/5000`, range);
    assert.equal(r.headers['content-encoding'], undefined, range);
    assert.deepEqual(r.body, big.subarray(from, to + 1), range);
  }
  for (const range of ['bytes=5000-', 'bytes=9999-10000', 'bytes=-0']) {
    const r = await request(sim, '/gen', { headers: { range } });
    assert.equal(r.status, 416, range);
    assert.equal(r.headers['content-range'], 'bytes */5000', range);
    assert.equal(r.body.length, 0);
  }
  // Several ranges, nonsense, a fixture without ranges, or a non-200 reply: the whole body.
  for (const [p, range] of [['/gen', 'bytes=0-1,5-6'], ['/gen', 'bytes=9-2'], ['/gen', 'items=0-1'], ['/gen-no-ranges', 'bytes=1000-']]) {
    const r = await request(sim, p, { headers: { range } });
    assert.equal(r.status, 200, `${p} ${range}`);
    assert.equal(r.body.length, 5000);
  }
  assert.equal((await request(sim, '/gone', { headers: { range: 'bytes=1-' } })).status, 410);
  const head = await request(sim, '/gen', { method: 'HEAD', headers: { range: 'bytes=1000-' } });
  assert.equal(head.status, 206);
  assert.equal(head.headers['content-length'], '4000');
});

test('text replies are gzipped only for a client that accepts gzip', async () => {
  const text = Buffer.from('word '.repeat(2000));
  const cases = [
    ['/big-text', 'gzip', true],
    ['/big-text', 'deflate, gzip;q=0.5', true],
    ['/big-text', 'gzip;q=0', false],
    ['/big-text', undefined, false],
    ['/big-text-plain', 'gzip', false],
    ['/gen', 'gzip', false],
    ['/bin-gzip', 'gzip', true],
  ];
  for (const [p, accept, zipped] of cases) {
    const r = await request(sim, p, { headers: accept ? { 'accept-encoding': accept } : {} });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-encoding'], zipped ? 'gzip' : undefined, `${p} ${accept}`);
    assert.equal(r.headers['content-length'], String(r.body.length));
    const bytes = zipped ? zlib.gunzipSync(r.body) : r.body;
    if (p.includes('text')) assert.deepEqual(bytes, text);
  }
  const head = await request(sim, '/big-text', { method: 'HEAD', headers: { 'accept-encoding': 'gzip' } });
  assert.equal(head.headers['content-encoding'], 'gzip');
  assert.ok(Number(head.headers['content-length']) < text.length);
});

test('fixtures change at run time through the control interface', async () => {
  const s = await start({ http: true });
  try {
    let [status, out] = await control(s, 'POST', 'fixtures', [{ path: '/a', body: 'one' }, { path: '/b', method: 'put', body: 'two' }]);
    assert.deepEqual([status, out], [200, { added: 2 }]);
    assert.equal((await request(s, '/a')).body.toString(), 'one');
    assert.equal((await request(s, '/b', { method: 'PUT' })).body.toString(), 'two');
    [, out] = await control(s, 'GET', 'fixtures');
    assert.deepEqual(out.fixtures.map((f) => `${f.method} ${f.path} ${f.bodyLength}`), ['GET /a 3', 'PUT /b 3']);
    [, out] = await control(s, 'PUT', 'fixtures', { fixtures: [{ path: '/c', json: [1] }] });
    assert.equal(out.added, 1);
    assert.equal((await request(s, '/a')).status, 404);
    assert.equal((await request(s, '/c')).body.toString(), '[1]');
    const bad = [
      [{ path: 'no-slash' }, /path/],
      [{ path: '/x', body: 'a', json: 1 }, /one body source/],
      [{ path: '/x', status: 99 }, /status/],
      [{ path: '/x', file: '/etc/hostname' }, /file bodies/],
      [{ path: '/x', generate: { size: -1 } }, /generate.size/],
      [{ path: '/x', headers: { 'Bad Name': 'v' } }, /header name/],
      [{ path: '/x', headers: { 'X-A': 'a\r\nInjected: 1' } }, /bad value/],
      [{ path: '/x', method: 'BREW' }, /method/],
      [{ path: '/x', bodyBase64: '***' }, /Base64/],
      ['{not json', /not JSON/],
    ];
    for (const [doc, why] of bad) {
      const [st, o] = await control(s, 'POST', 'fixtures', doc);
      assert.equal(st, 400, JSON.stringify(doc));
      assert.match(o.error, why);
    }
    assert.equal((await request(s, '/x')).status, 404, 'a refused fixture adds nothing');
    [, out] = await control(s, 'DELETE', 'fixtures');
    assert.equal(out.cleared, 1);
    // The module interface may name files.
    fs.writeFileSync(path.join(dir, 'mod.bin'), 'from a file');
    s.setFixtures({ path: '/m', file: path.join(dir, 'mod.bin') });
    assert.equal((await request(s, '/m')).body.toString(), 'from a file');
  } finally {
    await s.stop();
  }
});

test('a bad fixture description stops the start with a clear message', () => {
  const file = path.join(dir, 'bad.json');
  fs.writeFileSync(file, JSON.stringify([{ path: '/ok' }, { path: '/f', file: 'missing.bin' }]));
  assert.throws(() => new (require('../sim').PlatformSim)({ http: true, fixtures: file }), /fixture 1: cannot read fixture file .*missing\.bin: ENOENT/);
  fs.writeFileSync(file, '[');
  assert.throws(() => new (require('../sim').PlatformSim)({ http: true, fixtures: file }), /is not JSON/);
});
