'use strict';
// Branch creation: a new branch of a served product, answered afterwards like
// the catalogue's own; refusals in the service's error bodies.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startSim, request } = require('./helpers');

const post = (sim, p, doc) => request(sim, p, {
  method: 'POST', body: Buffer.from(typeof doc === 'string' ? doc : JSON.stringify(doc)),
  headers: { 'content-type': 'application/json' },
});

test('branches are created, served and refused', async (t) => {
  const sim = await startSim(t, {
    catalogue: { products: [{ id: 7, name: 'Seven', branches: [{ id: 71, name: 'live', build: 700 }],
      builds: [{ id: 700, depots: [{ id: 7000, files: [{ name: 'a', text: 'a' }] }] }] }] },
  });
  const create = '/rvn-user/projects/7/branches/create/.json';
  const made = await post(sim, create, { name: 'beta', branch_type: 2, entitlement_id: 70, build: 700,
    available: true, preload: false, diff_type: 1 });
  assert.equal(made.status, 201);
  const reply = JSON.parse(made.body);
  assert.equal(reply.branch_id, 900001);
  const served = JSON.parse((await request(sim, `/build-info/projects/7/branches/${reply.branch_id}/.json`)).body);
  assert.deepEqual([served.id, served.project, served.name, served.build, served.branch_type, served.available],
    [900001, 7, 'beta', 700, 2, true]);
  // "build" as an empty text: a branch without a build.
  const empty = JSON.parse((await post(sim, create, { name: 'empty', build: '' })).body);
  assert.deepEqual([empty.branch_id, empty.build], [900002, 0]);

  const refusals = [
    [create, { name: 'live', build: '' }, 'non_field_errors', /already contains a Branch/],
    [create, { name: 'beta', build: '' }, 'non_field_errors', /already contains a Branch/],
    [create, { name: '', build: '' }, 'name', /blank/],
    [create, { name: 'x', build: 999 }, 'build', /Invalid pk/],
    [create, '{not json', 'detail', /parse/],
    ['/rvn-user/projects/8/branches/create/.json', { name: 'x' }, 'non_field_errors', /Project could not be found/],
  ];
  for (const [p, doc, key, text] of refusals) {
    const r = await post(sim, p, doc);
    assert.equal(r.status, 400, JSON.stringify(doc));
    const body = JSON.parse(r.body);
    assert.match(String(body[key]), text, JSON.stringify(doc));
  }
  // A reset forgets what was made.
  sim.reset();
  assert.equal((await request(sim, '/build-info/projects/7/branches/900001/.json')).status, 404);
  assert.equal(JSON.parse((await post(sim, create, { name: 'beta', build: '' })).body).branch_id, 900001);
});
