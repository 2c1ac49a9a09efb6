'use strict';
// The request log (method, path, query, headers, body) and Expect: 100-continue.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const https = require('https');
const { start } = require('../sim');
const { tempDir, request, control } = require('./helpers');

let dir;
let sim;
before(async () => {
  dir = tempDir();
  sim = await start({ certDir: dir + '/tls', fixtures: [{ path: '/upload', method: 'POST', json: { ok: true } }] });
});
after(async () => {
  await sim.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('each service request is logged with its headers and body; control requests are not', async () => {
  await control(sim, 'DELETE', 'log');
  await request(sim, '/rvn-user/ping?a=1&b=two', { headers: [['X-Src-Fp', 'abc'], ['x-rvn-app', 'Quorin'], ['X-Dup', 'one'], ['X-Dup', 'two']].reduce((h, [k, v]) => {
    h[k] = h[k] ? [].concat(h[k], v) : v;
    return h;
  }, {}) });
  await request(sim, '/upload', { method: 'POST', body: '{"user":"ann"}', headers: { 'content-type': 'application/json', authorization: 'Token t0k' } });
  await request(sim, '/upload', { method: 'POST', body: Buffer.from([0xff, 0xfe, 0x00]) });
  const [st, log] = await control(sim, 'GET', 'log');
  assert.equal(st, 200);
  assert.equal(log.entries.length, 3);
  const [ping, json, bin] = log.entries;
  assert.equal(ping.method, 'GET');
  assert.equal(ping.path, '/rvn-user/ping');
  assert.equal(ping.query, 'a=1&b=two');
  assert.equal(ping.headers['x-src-fp'], 'abc');
  assert.equal(ping.headers['x-rvn-app'], 'Quorin');
  assert.deepEqual(ping.rawHeaders.filter(([k]) => k.toLowerCase() === 'x-dup').map(([, v]) => v), ['one', 'two']);
  assert.equal(ping.rawHeaders.filter(([k]) => k === 'X-Src-Fp').length, 1);
  assert.equal(ping.status, 200);
  assert.equal(ping.handledBy, 'route admin:ping');
  assert.equal(ping.bodyLength, 0);
  assert.deepEqual([json.body, json.bodyEncoding, json.headers.authorization], ['{"user":"ann"}', 'utf8', 'Token t0k']);
  assert.deepEqual([bin.body, bin.bodyEncoding, bin.bodyLength], ['//4A', 'base64', 3]);
  assert.ok(ping.seq < json.seq && json.seq < bin.seq);
  // Filters and since.
  assert.deepEqual((await control(sim, 'GET', 'log?method=POST'))[1].entries.map((e) => e.seq), [json.seq, bin.seq]);
  assert.deepEqual((await control(sim, 'GET', 'log?path=/rvn-user/ping'))[1].entries.map((e) => e.seq), [ping.seq]);
  assert.deepEqual((await control(sim, 'GET', `log?since=${json.seq}`))[1].entries.map((e) => e.seq), [bin.seq]);
  assert.equal((await control(sim, 'GET', 'log?since=x'))[0], 400);
  assert.equal((await control(sim, 'DELETE', 'log'))[1].cleared, 3);
  assert.deepEqual((await control(sim, 'GET', 'log'))[1].entries, []);
});

test('a body sent after "Expect: 100-continue" arrives whole and is noted', async () => {
  await control(sim, 'DELETE', 'log');
  const payload = Buffer.alloc(300000, 'x');
  const got = await new Promise((resolve, reject) => {
    let continued = false;
    const req = https.request({
      host: '127.0.0.1', port: sim.info.port, path: '/upload', method: 'POST', agent: false, ca: fs.readFileSync(sim.info.caFile),
      headers: { expect: '100-continue', 'content-length': payload.length, 'content-type': 'application/json' },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ continued, status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('continue', () => { continued = true; req.end(payload); });
    req.on('error', reject);
  });
  assert.deepEqual(got, { continued: true, status: 200, body: '{"ok":true}' });
  const [entry] = sim.requestLog().entries;
  assert.equal(entry.expectContinue, true);
  assert.equal(entry.bodyLength, payload.length);
});

test('the log keeps the newest entries up to its limit', async () => {
  const s = await start({ http: true, logLimit: 3 });
  try {
    for (let i = 0; i < 5; i++) await request(s, `/n${i}`);
    const log = s.requestLog();
    assert.deepEqual(log.entries.map((e) => e.path), ['/n2', '/n3', '/n4']);
    assert.equal(log.dropped, 2);
    assert.equal(log.last, 5);
  } finally {
    await s.stop();
  }
});

test('reset brings back the fixtures, version and queue of the start', async () => {
  await control(sim, 'PUT', 'fixtures', [{ path: '/tmp', body: 't' }]);
  await control(sim, 'PUT', 'version', { version: '1.0.0' });
  await control(sim, 'POST', 'faults', { path: '/upload', status: 500 });
  assert.equal((await control(sim, 'POST', 'reset'))[0], 200);
  assert.equal((await request(sim, '/tmp')).status, 404);
  assert.equal((await request(sim, '/upload', { method: 'POST', body: '{}' })).status, 200);
  assert.deepEqual(JSON.parse((await request(sim, '/rvn-user/version/.json')).body).VERSION, [1, 23, 0]);
  assert.equal((await control(sim, 'GET', 'info'))[1].port, sim.info.port);
  assert.equal((await control(sim, 'GET', 'nothing'))[0], 404);
});
