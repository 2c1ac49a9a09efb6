'use strict';
// The transfer-limit routes: a gzip bomb and a made file of any size.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('zlib');
const { start } = require('../sim');
const { request } = require('./helpers');
const { patternBytes } = require('../lib/routes/transfers');

let sim;
before(async () => { sim = await start({ http: true }); });
after(async () => { await sim.stop(); });

test('the gzip bomb is small and inflates to the size asked', async () => {
  const r = await request(sim, '/build-info/limits/gzip-bomb/64');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-encoding'], 'gzip');
  assert.ok(r.body.length < 100 * 1024, `${r.body.length} bytes`);
  const inflated = zlib.gunzipSync(r.body); // checks the CRC and length too
  assert.equal(inflated.length, 64 << 20);
  assert.ok(inflated.every((b) => b === 0));
  assert.ok((await request(sim, '/build-info/limits/gzip-bomb/0')).status >= 400);
});

test('a made file of more than 4 GiB: its length, and a range near its end', async () => {
  const size = 2 ** 32 + 4096;
  const head = await request(sim, `/build-info/limits/file/${size}`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers['content-length'], String(size));
  assert.equal(head.headers['accept-ranges'], 'bytes');
  const from = 2 ** 32 - 10;
  const r = await request(sim, `/build-info/limits/file/${size}`, { headers: { range: `bytes=${from}-` } });
  assert.equal(r.status, 206);
  assert.equal(r.headers['content-range'], `bytes ${from}-${size - 1}/${size}`);
  assert.deepEqual(r.body, patternBytes(from, size));
  assert.equal(r.body[10], 2 ** 32 % 251);
  const whole = await request(sim, '/build-info/limits/file/3000000');
  assert.equal(whole.body.length, 3000000);
  assert.deepEqual(whole.body, patternBytes(0, 3000000));
  assert.equal((await request(sim, `/build-info/limits/file/10`, { headers: { range: 'bytes=10-' } })).status, 416);
});
