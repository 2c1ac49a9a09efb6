'use strict';
// Plain HTTP beside TLS on the one port: the content pictures, which the page
// asks for with "http:", and nothing else.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const net = require('net');
const { startSim, request } = require('./helpers');

function plainGet(sim, p, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: sim.info.port, path: p, method, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('plain HTTP on the TLS port', async (t) => {
  const sim = await startSim(t);
  assert.equal(sim.info.scheme, 'https');

  await t.test('serves the content pictures, as over TLS', async () => {
    const plain = await plainGet(sim, '/content-assets/ashfall-icon.svg');
    const secure = await request(sim, '/content-assets/ashfall-icon.svg');
    assert.equal(plain.status, 200);
    assert.equal(plain.headers['content-type'], 'image/svg+xml');
    assert.deepEqual(plain.body, secure.body);
    const head = await plainGet(sim, '/content-assets/ashfall-icon.svg', 'HEAD');
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(secure.body.length));
    assert.equal((await plainGet(sim, '/content-assets/..%2Fx.svg')).status, 404);
  });

  await t.test('refuses everything else: services, fixtures, the control interface', async () => {
    sim.setFixtures([{ path: '/blob', body: 'a fixture' }, { path: '/content-assets/fixed.svg', body: 'a fixture' }]);
    assert.equal((await request(sim, '/blob')).body.toString(), 'a fixture');
    // Beside TLS the route answers, never a fixture.
    assert.match((await plainGet(sim, '/content-assets/fixed.svg')).body.toString(), /^<svg /);
    for (const p of ['/rvn-user/ping', '/status/services?name=qwa', '/qwa/data/core', '/blob',
      '/__control/info', '/__control/log', '/nowhere']) {
      const r = await plainGet(sim, p);
      assert.equal(r.status, 403, p);
      assert.match(JSON.parse(r.body).error, /plain HTTP/, p);
    }
    const logged = sim.requestLog({ path: '/rvn-user/ping' }).entries;
    assert.deepEqual(logged.map((e) => [e.scheme, e.status, e.handledBy]), [['http', 403, 'refused over plain HTTP']]);
    assert.equal(sim.requestLog({ path: '/content-assets/ashfall-icon.svg' }).entries.find((e) => e.scheme === 'https').status, 200);
  });

  await t.test('a connection that never speaks does not hold the stop', async () => {
    const other = await require('../sim').start({});
    const idle = net.connect(other.info.port, '127.0.0.1');
    await new Promise((resolve) => idle.once('connect', resolve));
    const closed = new Promise((resolve) => idle.once('close', resolve));
    const began = Date.now();
    await other.stop();
    await closed;
    assert.ok(Date.now() - began < 2000);
  });
});
