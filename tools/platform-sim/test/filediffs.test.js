'use strict';
// The registration of a container's file deltas on the admin server.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('../sim');
const { request } = require('./helpers');
const { fileDiffsOf } = require('../lib/routes/filediffs');

let sim;
before(async () => { sim = await start({ http: true }); });
after(async () => { await sim.stop(); });

const post = (p, body) => request(sim, p, {
  method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body),
  headers: { 'content-type': 'application/json' },
});
const path = (p, c) => `/rvn-user/projects/${p}/filediffcontainers/${c}/list_register/`;

test('a list of deleted, unchanged and changed files is kept per container, newest last', async () => {
  const first = [
    { from_file_id: 3, to_file_id: 0 },
    { from_file_id: 4, to_file_id: 4 },
    { from_file_id: 5, to_file_id: 12, block_count: 2 },
  ];
  const r = await post(path(7, 9), first);
  assert.equal(r.status, 201);
  assert.deepEqual(JSON.parse(r.body), { registered: 3 });
  await post(path(7, 9), [{ from_file_id: 6, to_file_id: 0 }]);
  assert.deepEqual(fileDiffsOf(sim, 7, 9), [first, [{ from_file_id: 6, to_file_id: 0 }]]);
  assert.deepEqual(fileDiffsOf(sim, 7, 10), []);
  // Only POST, and only the admin server.
  assert.equal((await request(sim, path(7, 9))).status, 405);
  assert.equal((await request(sim, '/build-info/projects/7/filediffcontainers/9/list_register/', { method: 'POST', body: '[]' })).status, 404);
});

test('a malformed registration is refused with the reason and kept nowhere', async () => {
  const cases = [
    ['not json', 'not JSON'],
    [{ from_file_id: 1, to_file_id: 0 }, 'non-empty list'],
    [[], 'non-empty list'],
    [[7], 'not an object'],
    [[{ from_file_id: 1 }], '"to_file_id"'],
    [[{ from_file_id: '1', to_file_id: 0 }], '"from_file_id"'],
    [[{ from_file_id: -1, to_file_id: 0 }], '"from_file_id"'],
    [[{ from_file_id: 0, to_file_id: 2 }], 'must not be 0'],
    [[{ from_file_id: 1, to_file_id: 2 }], 'needs "block_count"'],
    [[{ from_file_id: 1, to_file_id: 2, block_count: 0 }], '"block_count" must be'],
    [[{ from_file_id: 1, to_file_id: 1, block_count: 1 }], 'only for a changed file'],
    [[{ from_file_id: 1, to_file_id: 0, sha: 'x' }], 'unknown member "sha"'],
  ];
  for (const [body, reason] of cases) {
    const r = await post(path(8, 1), body);
    assert.equal(r.status, 400, JSON.stringify(body));
    const out = JSON.parse(r.body);
    assert.ok(out.non_field_errors[0].includes(reason), `${JSON.stringify(body)}: ${out.non_field_errors[0]}`);
  }
  assert.equal((await post(path(0, 1), [{ from_file_id: 1, to_file_id: 0 }])).status, 400);
  assert.deepEqual(fileDiffsOf(sim, 8, 1), []);
});
