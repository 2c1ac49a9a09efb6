import { test } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './double.js';

const KINDS = new Set(['id', 'decimal', 'int', 'double', 'bool', 'text', 'json', 'list', 'dict', 'any']);

test('the call table numbers 128 distinct calls in order, each fully described', () => {
  assert.equal(table.calls.length, 128);
  const names = new Set();
  table.calls.forEach((c, i) => {
    assert.equal(c.number, i);
    assert.match(c.name, /^ClientExtension[A-Z]\w+$/);
    assert.ok(!names.has(c.name), c.name);
    names.add(c.name);
    assert.ok(['sync', 'queued', 'runtime'].includes(c.served), c.name);
    for (const a of [...c.args, ...c.results]) {
      assert.ok(KINDS.has(a.kind), `${c.name} ${a.name} ${a.kind}`);
      if (a.kind === 'list') assert.ok(KINDS.has(a.of), `${c.name} ${a.name}`);
    }
    if (c.badArgumentError !== undefined) assert.ok([1, 19].includes(c.badArgumentError), c.name);
    if (c.served === 'runtime') assert.ok(c.rule, c.name);
    assert.ok(['session', 'game', 'product', 'user', 'system', 'productsInfo'].includes(c.family), c.name);
    assert.equal(c.family === 'session', c.served === 'queued', c.name);
    for (const e of c.errors || []) assert.ok([1, 19, 32].includes(e), c.name);
    if (c.badArgumentError) assert.ok(c.errors.includes(c.badArgumentError), c.name);
  });
});

test('landmarks of the table', () => {
  const by = Object.fromEntries(table.calls.map((c) => [c.name, c]));
  const cases = [
    ['ClientExtensionAuthorizeUser', 0, 'queued'],
    ['ClientExtensionLogout', 4, 'runtime'],
    ['ClientExtensionGetProductOperationProgress', 32, 'sync'],
    ['ClientExtensionGetCountryCode', 82, 'runtime'],
    ['ClientExtensionRefreshAllGameInfo', 91, 'queued'],
    ['ClientExtensionUIReady', 117, 'sync'],
    ['ClientExtensionSetHardwareListInfo', 127, 'sync'],
  ];
  for (const [name, number, served] of cases) {
    assert.equal(by[name].number, number, name);
    assert.equal(by[name].served, served, name);
  }
  assert.deepEqual(by.ClientExtensionGetProductOperationProgress.results.map((r) => r.kind), ['double', 'id', 'text', 'double']);
  assert.equal(by.ClientExtensionGetGameState.badArgumentError, 1);
  assert.equal(by.ClientExtensionVerifyGame.badArgumentError, 19);
  assert.equal(by.ClientExtensionGetDefaultInstallFolder.badArgumentError, undefined);
  assert.equal(table.calls.filter((c) => c.served === 'queued').length, 21);
});
