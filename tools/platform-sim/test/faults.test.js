'use strict';
// Injected faults: status, delay, reset, truncated, stalled and corrupted
// bodies, for the next N requests of a route.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('../sim');
const { generatedBytes } = require('../lib/fixtures');
const { tempDir, request, control } = require('./helpers');

let dir;
const sims = {};
const body = generatedBytes(20000, 'fault');

before(async () => {
  dir = tempDir();
  const fixtures = [{ path: '/data', generate: { size: 20000, seed: 'fault' } }, { path: '/other', body: 'other' }];
  sims.https = await start({ certDir: dir + '/tls', fixtures });
  sims.http = await start({ http: true, fixtures });
});
after(async () => {
  await sims.https.stop();
  await sims.http.stop();
  require('fs').rmSync(dir, { recursive: true, force: true });
});

for (const scheme of ['https', 'http']) {
  test(`${scheme}: a status for the next N requests, then the normal reply`, async () => {
    const sim = sims[scheme];
    const [st, out] = await control(sim, 'POST', 'faults', { path: '/data', status: 500, times: 3 });
    assert.equal(st, 200);
    assert.equal(out.ids.length, 1);
    assert.equal((await request(sim, '/other')).status, 200, 'other routes are untouched');
    for (let i = 0; i < 3; i++) {
      const r = await request(sim, '/data');
      assert.equal(r.status, 500);
      assert.deepEqual(JSON.parse(r.body), { error: 'injected', status: 500 });
    }
    assert.deepEqual((await request(sim, '/data')).body, body);
    assert.deepEqual((await control(sim, 'GET', 'faults'))[1].faults, []);
  });

  test(`${scheme}: a reset before the reply and after some bytes`, async () => {
    const sim = sims[scheme];
    await control(sim, 'POST', 'faults', [{ path: '/data', reset: true }, { path: '/data', reset: 1000 }]);
    await assert.rejects(request(sim, '/data'), (e) => e.code === 'ECONNRESET');
    const e = await request(sim, '/data').then(() => null, (err) => err);
    assert.ok(e, 'the second request fails');
    assert.ok(e.code === 'ECONNRESET' || e.message === 'aborted', e.message);
    if (e.partial) assert.deepEqual(e.partial, body.subarray(0, e.partial.length));
    assert.equal((await request(sim, '/data')).status, 200);
  });

  test(`${scheme}: a truncated body ends early after its headers`, async () => {
    const sim = sims[scheme];
    await control(sim, 'POST', 'faults', { path: '/data', truncate: 1234 });
    const e = await request(sim, '/data').then(() => null, (err) => err);
    assert.ok(e && (e.message === 'aborted' || e.code === 'ECONNRESET'), e && e.message);
    assert.equal(e.status, 200);
    assert.deepEqual(e.partial, body.subarray(0, 1234));
  });

  test(`${scheme}: a stalled body sends headers and then nothing`, async () => {
    const sim = sims[scheme];
    await control(sim, 'POST', 'faults', [{ path: '/data', stall: true }, { path: '/data', stall: 100 }]);
    for (const sent of [0, 100]) {
      let headersAt = null;
      const e = await new Promise((resolve) => {
        const lib = require(scheme);
        const req = lib.get({ host: '127.0.0.1', port: sim.info.port, path: '/data', agent: false, ...(scheme === 'https' ? { ca: require('fs').readFileSync(sim.info.caFile) } : {}) }, (res) => {
          headersAt = res.statusCode;
          let got = 0;
          res.on('data', (c) => { got += c.length; });
          res.on('error', () => {});
          res.on('close', () => resolve(got));
        });
        req.on('error', () => {});
        req.setTimeout(800, () => req.destroy());
      });
      assert.equal(headersAt, 200);
      assert.equal(e, sent);
    }
  });
}

test('a delay holds the reply back; corrupt flips the bytes asked for', async () => {
  const sim = sims.http;
  await control(sim, 'POST', 'faults', { path: '/other', delayMs: 300, status: 503 });
  const t0 = Date.now();
  const r = await request(sim, '/other');
  assert.ok(Date.now() - t0 >= 290, 'held back');
  assert.equal(r.status, 503);
  await control(sim, 'POST', 'faults', { path: '/data', corrupt: [0, 19999, 50000] });
  const c = await request(sim, '/data');
  const want = Buffer.from(body);
  want[0] ^= 0xff;
  want[19999] ^= 0xff;
  assert.deepEqual(c.body, want);
  assert.deepEqual((await request(sim, '/data')).body, body);
});

test('method, prefix and "always" select which requests a fault takes', async () => {
  const sim = sims.http;
  await control(sim, 'POST', 'faults', { path: '/data', method: 'HEAD', status: 404 });
  assert.equal((await request(sim, '/data')).status, 200);
  assert.equal((await request(sim, '/data', { method: 'HEAD' })).status, 404);
  await control(sim, 'POST', 'faults', { path: '/build-info/*', status: 500, always: true });
  for (let i = 0; i < 4; i++) assert.equal((await request(sim, '/build-info/ping')).status, 500);
  assert.equal((await request(sim, '/rvn-user/ping')).status, 200);
  // Queued faults are used in order.
  await control(sim, 'POST', 'faults', [{ path: '/rvn-user/ping', status: 401 }, { path: '/rvn-user/ping', status: 403 }]);
  assert.deepEqual([(await request(sim, '/rvn-user/ping')).status, (await request(sim, '/rvn-user/ping')).status], [401, 403]);
  const [, out] = await control(sim, 'DELETE', 'faults');
  assert.equal(out.cleared, 1);
  assert.equal((await request(sim, '/build-info/ping')).status, 200);
});

test('the log tells which fault a request met; bad faults are refused whole', async () => {
  const sim = sims.http;
  sim.clearLog();
  sim.inject({ path: '/other', status: 412, body: 'precondition', headers: { 'X-Why': 'test' } });
  const r = await request(sim, '/other');
  assert.equal(r.status, 412);
  assert.equal(r.body.toString(), 'precondition');
  assert.equal(r.headers['x-why'], 'test');
  const [entry] = sim.requestLog().entries;
  assert.equal(entry.fault.status, 412);
  assert.equal(entry.status, 412);
  assert.equal(entry.handledBy, 'fault');
  const bad = [
    [{ path: '/x' }, /needs status/],
    [{ path: '/x', reset: true, stall: true }, /one of reset, truncate and stall/],
    [{ path: '/x', status: 700 }, /status/],
    [{ path: '/x', delayMs: -5 }, /delayMs/],
    [{ path: '/x', truncate: 'ten' }, /truncate/],
    [{ path: '/x', times: 0, status: 500 }, /times/],
    [{ path: '/x', status: 500, colour: 'red' }, /unknown fault field/],
    [[{ path: '/x', status: 500 }, { path: '/y' }], /fault 1/],
    [{ path: '/x', error: 'no_such_error' }, /error must be one of/],
    [{ path: '/x', error: 'invalid_pk', body: 'x' }, /error or body/],
  ];
  for (const [doc, why] of bad) {
    const [st, o] = await control(sim, 'POST', 'faults', doc);
    assert.equal(st, 400, JSON.stringify(doc));
    assert.match(o.error, why);
  }
  assert.deepEqual(sim.faults(), [], 'nothing of a refused list is queued');
});

test('named service errors answer with their bodies, 400 unless told', async () => {
  const sim = sims.http;
  const { ERROR_BODIES } = require('../lib/faults');
  for (const [name, text] of Object.entries(ERROR_BODIES)) {
    await control(sim, 'POST', 'faults', { path: '/other', error: name });
    const r = await request(sim, '/other');
    assert.equal(r.status, 400, name);
    assert.equal(r.body.toString(), text, name);
  }
  await control(sim, 'POST', 'faults', { path: '/other', error: 'branch_not_found', status: 200 });
  const ok = await request(sim, '/other');
  assert.equal(ok.status, 200);
  assert.deepEqual(JSON.parse(ok.body), { non_field_errors: ['Branch could not be found.'] });
});

// A request that arrives while the connection's previous reply is still being
// sent (pipelined, or sent the moment that reply was read) waits its turn and
// is answered, also behind a delayed reply.
test('http: requests sent back to back on one connection are all answered in order', async () => {
  const sim = sims.http;
  await control(sim, 'POST', 'faults', { path: '/other', delayMs: 200 });
  const net = require('net');
  const socket = net.connect(sim.info.port, '127.0.0.1');
  const ask = (p) => `GET ${p} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
  socket.write(ask('/other') + ask('/other') + ask('/data?twice'));
  let text = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`only ${(text.match(/HTTP\/1\.1 200/g) || []).length} replies came`)), 5000);
    socket.on('data', (d) => {
      text += d.toString('latin1');
      if ((text.match(/HTTP\/1\.1 200/g) || []).length === 3 && text.endsWith(body.toString('latin1'))) {
        clearTimeout(timer);
        resolve();
      }
    });
    socket.on('error', reject);
  });
  socket.destroy();
  assert.equal(text.split('\r\n\r\nother').length, 3, 'both delayed replies, then the data');
});
