'use strict';
// The simulator as libcurl sees it (the client's own transfer library), through
// the curl program: pinning, the error codes of each fault, resume, gzip, HEAD
// and 100-continue.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync, spawn } = require('child_process');
const { start } = require('../sim');
const { generatedBytes } = require('../lib/fixtures');
const { tempDir } = require('./helpers');

const haveCurl = spawnSync('curl', ['--version']).status === 0;
const skip = haveCurl ? false : 'curl is not installed';

let dir;
let sim;
const body = generatedBytes(50000, 'curl');

before(async () => {
  dir = tempDir();
  sim = await start({
    certDir: path.join(dir, 'tls'),
    fixtures: [
      { path: '/blob', generate: { size: 50000, seed: 'curl' } },
      { path: '/text', body: 'line\n'.repeat(1000) },
      { path: '/sign-in', method: 'POST', json: { session: 'x' } },
    ],
  });
});
after(async () => {
  await sim.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Runs curl without a shell (async, so the simulator in this process keeps answering).
function curl(args) {
  const out = path.join(dir, `out-${Math.random().toString(16).slice(2)}`);
  return new Promise((resolve) => {
    const child = spawn('curl', ['-sS', '--cacert', sim.info.caFile, '-o', out, ...args]);
    let stderr = '';
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('exit', (code) => {
      const bytes = fs.existsSync(out) ? fs.readFileSync(out) : Buffer.alloc(0);
      fs.rmSync(out, { force: true });
      resolve({ code, stderr, bytes });
    });
  });
}

const url = (p) => sim.info.url + p.replace(/^\//, '');

test('the right pin passes, a wrong one fails, and the CA is needed', { skip }, async () => {
  assert.equal((await curl(['--pinnedpubkey', sim.info.pin, url('/rvn-user/ping')])).code, 0);
  const wrong = await curl(['--pinnedpubkey', 'sha256//' + Buffer.alloc(32, 7).toString('base64'), url('/rvn-user/ping')]);
  assert.equal(wrong.code, 90);
  // Several pins separated by ";", as the client gives them.
  assert.equal((await curl(['--pinnedpubkey', `sha256//${Buffer.alloc(32).toString('base64')};${sim.info.pin}`, url('/rvn-user/ping')])).code, 0);
  const r = await new Promise((resolve) => {
    const c = spawn('curl', ['-sS', '-o', '/dev/null', '--capath', '/nonexistent', '--cacert', '/dev/null', url('/rvn-user/ping')]);
    c.on('exit', (code) => resolve(code));
  });
  assert.ok(r === 60 || r === 77, `unverified peer: ${r}`);
  // TLS 1.2 as the least the client allows, and the RSA suites of its list.
  assert.equal((await curl(['--tlsv1.2', '--tls-max', '1.2', '--ciphers', 'ECDHE-RSA-AES128-GCM-SHA256', url('/rvn-user/ping')])).code, 0);
});

test('each fault gives the libcurl code the client maps', { skip }, async () => {
  const cases = [
    [{ reset: true }, [], 56],
    [{ reset: 1000 }, [], 56],
    [{ truncate: 1000 }, [], 18],
    [{ stall: 10 }, ['--speed-limit', '256', '--speed-time', '1'], 28],
    [{ status: 404 }, ['--fail'], 22],
    [{ delayMs: 2000 }, ['--max-time', '0.5'], 28],
  ];
  for (const [fault, args, code] of cases) {
    sim.inject({ path: '/blob', ...fault });
    const r = await curl([...args, url('/blob')]);
    assert.equal(r.code, code, `${JSON.stringify(fault)}: ${r.stderr}`);
  }
  sim.clearFaults();
});

test('a resumed download asks for the rest and gets it', { skip }, async () => {
  sim.clearLog();
  sim.inject({ path: '/blob', reset: 1000 });
  const first = await curl([url('/blob')]);
  assert.equal(first.code, 56);
  const part = path.join(dir, 'part');
  fs.writeFileSync(part, body.subarray(0, 1000));
  const second = await new Promise((resolve) => {
    const c = spawn('curl', ['-sS', '--cacert', sim.info.caFile, '-C', '-', '-o', part, url('/blob')]);
    c.on('exit', (code) => resolve(code));
  });
  assert.equal(second, 0);
  assert.deepEqual(fs.readFileSync(part), body);
  const ranges = sim.requestLog({ path: '/blob' }).entries.map((e) => [e.headers.range, e.status]);
  assert.deepEqual(ranges, [[undefined, 200], ['bytes=1000-', 206]]);
});

test('gzip, HEAD and Expect: 100-continue through libcurl', { skip }, async () => {
  sim.clearLog();
  const z = await curl(['--compressed', url('/text')]);
  assert.equal(z.code, 0);
  assert.equal(z.bytes.toString(), 'line\n'.repeat(1000));
  const head = await curl(['-I', url('/blob')]);
  assert.equal(head.code, 0);
  assert.match(head.bytes.toString(), /content-length: 50000\r\n/i);
  const post = await curl(['-H', 'Expect: 100-continue', '-H', 'Content-Type: application/json', '--data-binary', '{"password":"secret"}', url('/sign-in')]);
  assert.equal(post.code, 0);
  assert.deepEqual(JSON.parse(post.bytes), { session: 'x' });
  const log = sim.requestLog().entries;
  assert.deepEqual(log.map((e) => [e.method, e.path, e.status]), [['GET', '/text', 200], ['HEAD', '/blob', 200], ['POST', '/sign-in', 200]]);
  assert.match(log[0].headers['accept-encoding'], /gzip/);
  assert.equal(log[2].expectContinue, true);
  assert.equal(log[2].body, '{"password":"secret"}');
});
