import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, signIn, shot } from './harness.js';

test('smoke', async (t) => {
  const suite = await startSuite(t);
  const p = await openPage(suite, {}, { clock: false });
  await signIn(p.page, 'alice', 'secret');
  await p.page.waitForSelector('#rvn-favorites .favorite', { timeout: 15000 });
  await shot(p.page, 'smoke');
  console.log(p.errors, p.blocked);
  assert.deepEqual(p.errors, []);
});
