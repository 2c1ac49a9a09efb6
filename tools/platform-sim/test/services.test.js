'use strict';
// The built-in service routes: version gate, pings, services version; over
// HTTPS with the generated CA and over plain HTTP.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('../sim');
const { tempDir, request, control } = require('./helpers');

let dir;
const sims = {};
before(async () => {
  dir = tempDir();
  sims.https = await start({ certDir: dir + '/tls' });
  sims.http = await start({ http: true });
});
after(async () => {
  await sims.https.stop();
  await sims.http.stop();
  require('fs').rmSync(dir, { recursive: true, force: true });
});

for (const scheme of ['https', 'http']) {
  test(`${scheme}: service routes answer at their servers`, async () => {
    const sim = sims[scheme];
    const cases = [
      ['/rvn-user/version/.json', { VERSION: [1, 23, 0] }],
      ['/rvn-user/ping', { status: 'ok' }],
      ['/build-info/ping', { status: 'ok' }],
      ['/status/services-version', { VERSION: [1, 23, 0] }],
      ['/status/services?name=qwa', { status: 'ok' }],
    ];
    for (const [p, want] of cases) {
      const r = await request(sim, p);
      assert.equal(r.status, 200, p);
      assert.match(r.headers['content-type'], /^application\/json/);
      assert.deepEqual(JSON.parse(r.body), want, p);
    }
    // Only where the client asks: a ping under the services root is unknown.
    assert.equal((await request(sim, '/ping')).status, 404);
    assert.equal((await request(sim, '/rvn-user/version/.json?x=1')).status, 200);
  });
}

test('the services\' status tells the player\'s country in its geolocation header', async () => {
  const r = await request(sims.https, '/status/services?name=qwa');
  assert.equal(r.headers['x-geo-country'], 'US');
  const elsewhere = await start({ http: true, country: 'DE' });
  try {
    assert.equal((await request(elsewhere, '/status/services?name=qwa')).headers['x-geo-country'], 'DE');
  } finally {
    await elsewhere.stop();
  }
  await assert.rejects(start({ http: true, country: 'de' }), /two capital letters/);
});

test('the URLs of the info line lead to the routes', async () => {
  const { info } = sims.https;
  assert.equal(info.scheme, 'https');
  assert.equal(info.adminUrl, `https://127.0.0.1:${info.port}/rvn-user/`);
  assert.equal(info.userServiceUrl, info.adminUrl + 'rvs/');
  assert.equal(info.buildInfoUrl, `https://127.0.0.1:${info.port}/build-info/`);
  assert.equal(info.rvsUrl, info.url);
  assert.match(info.pin, /^sha256\/\/[A-Za-z0-9+/]{43}=$/);
  assert.equal(sims.http.info.scheme, 'http');
  assert.equal(sims.http.info.pin, null);
  assert.equal(sims.http.info.caFile, null);
});

test('the services version can be changed and is checked', async () => {
  const sim = sims.https;
  for (const [given, want] of [[[1, 22, 9], [1, 22, 9]], ['2.0', [2, 0]], [[1, 23, 0], [1, 23, 0]]]) {
    const [status, out] = await control(sim, 'PUT', 'version', { version: given });
    assert.equal(status, 200);
    assert.deepEqual(out.version, want);
    assert.deepEqual(JSON.parse((await request(sim, '/rvn-user/version/.json')).body).VERSION, want);
  }
  for (const bad of ['1.x', [], [-1], [1, 2, 3, 4, 5], 'abc']) {
    const [status, out] = await control(sim, 'PUT', 'version', { version: bad });
    assert.equal(status, 400, JSON.stringify(bad));
    assert.match(out.error, /version/);
  }
  assert.deepEqual((await control(sim, 'GET', 'version'))[1].version, [1, 23, 0]);
});

test('HEAD gives the headers of GET without a body; other methods get 405', async () => {
  const sim = sims.http;
  const get = await request(sim, '/rvn-user/ping');
  const head = await request(sim, '/rvn-user/ping', { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.body.length, 0);
  assert.equal(head.headers['content-length'], String(get.body.length));
  const post = await request(sim, '/rvn-user/ping', { method: 'POST', body: '{}' });
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET, HEAD');
});

test('a fixture overrides a service route, as a captive portal page would', async () => {
  const sim = sims.https;
  await control(sim, 'POST', 'fixtures', { path: '/rvn-user/version/.json', headers: { 'Content-Type': 'text/html' }, body: '<html><body>Sign in to the hotel network</body></html>' });
  const r = await request(sim, '/rvn-user/version/.json');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'text/html');
  assert.match(r.body.toString(), /^<html>/);
  await control(sim, 'DELETE', 'fixtures?method=GET&path=/rvn-user/version/.json');
  assert.deepEqual(JSON.parse((await request(sim, '/rvn-user/version/.json')).body), { VERSION: [1, 23, 0] });
});
