import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, until, shot } from './harness.js';
import { uuidOf } from '../fixtures/scenario.js';

const emit = (page, name, ...args) => page.evaluate(([n, a]) => window.__bridge.emit(n, ...a), [name, args]);
const rows = (page, tab) => page.$$eval(`#${tab} .requirement`, (els) => els.map((e) => [e.querySelector('th').textContent, e.querySelector('td').textContent,
  (e.querySelector('.result i') || { className: '' }).className.replace('fa ', '')]));

async function signedIn(suite, changes = {}) {
  const p = await openPage(suite, { ...changes, state: { tokenUser: 'alice', queue: [], ...(changes.state || {}) } });
  await until(p.page, () => Boolean(document.querySelector('#cta-play')) && __ui.loaderHidden());
  return p;
}

test('system requirements and patch notes', async (t) => {
  const suite = await startSuite(t);

  await t.test('the requirement table, the check against each tab, whole numbers to native code', async () => {
    const p = await signedIn(suite, { state: { noSurvey: true, machine: { cpuConfidence: 0.49 } } });
    await p.page.click('#rvn-productsystemrequirements');
    await until(p.page, () => __ui.modalShown('rvn-systemrequirements-modal'));
    assert.equal(await p.page.evaluate(() => __ui.text('#check-system')), 'Updating hardware information');
    assert.ok(await p.page.isDisabled('#check-system'));
    await emit(p.page, 'CPP_HardwareInfoUpdatedCallback', 1);
    await until(p.page, () => !document.querySelector('#check-system').disabled);
    assert.deepEqual(await p.page.$$eval('.tab-button', (els) => els.map((e) => [e.dataset.tab, e.textContent, e.classList.contains('active-anchor')])),
      [['minimum', 'Minimum', true], ['recommended', 'Recommended', false]]);
    assert.equal(await p.page.evaluate(() => __ui.text('#minimum h4')), 'Ashfall minimum requirements');
    await p.page.click('#check-system');
    await until(p.page, () => document.querySelector('#minimum .result i') !== null && __ui.loaderHidden());
    await shot(p.page, 'requirements-checked');
    assert.deepEqual((await calls(p.page, 'ClientExtensionCheckHardwareRequirements')).map((c) => c.args[0]), [{
      cpuMemory: 8192, cpuNumCores: 4, cpuPower: 50, cpuPowerIntel: 55, disk: 46, gpuMemoryNVIDIA: 3585, osBit: 64,
    }], 'sizes rounded up, the value that is no number left out');
    assert.deepEqual(await rows(p.page, 'minimum'), [
      ['Processor', 'Core i5-4590', 'fa-question-circle'], ['Memory', '8 GB', 'fa-check-circle'], ['System', 'Debian 12, 64-bit', 'fa-check-circle'],
      ['Graphics', 'GeForce GTX 970', 'fa-question-circle'], ['Sound', 'Any', ''], ['Free disk space', '45.5 GB', 'fa-check-circle'],
    ]);
    assert.equal(await p.page.evaluate(() => __ui.text('#check-system')), 'System checked');
    assert.ok(await p.page.isDisabled('#check-system'));
    // The other tab: results cleared, checked against its own values.
    await p.page.click('.tab-button[data-tab="recommended"]');
    await until(p.page, () => document.querySelector('#recommended').classList.contains('active-tab') && !document.querySelector('#check-system').disabled);
    assert.equal(await p.page.locator('#minimum .result i').count(), 0);
    await p.page.click('#check-system');
    await until(p.page, () => document.querySelector('#recommended .result i') !== null);
    assert.deepEqual((await calls(p.page, 'ClientExtensionCheckHardwareRequirements'))[1].args[0],
      { cpuMemory: 16384, cpuNumCores: 8, cpuPower: 90, disk: 60, gpuPowerNVIDIA: 110, osBit: 64 });
    assert.deepEqual((await rows(p.page, 'recommended')).map((r) => r[2]), ['fa-times-circle', 'fa-check-circle', 'fa-check-circle', 'fa-times-circle', 'fa-check-circle']);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.violations), []);
    // Closed and opened again: the first tab, no results.
    await p.page.click('#rvn-systemrequirements-modal .close-button');
    await until(p.page, () => __ui.modalGone('rvn-systemrequirements-modal'));
    await p.page.click('#rvn-productsystemrequirements');
    await until(p.page, () => __ui.modalShown('rvn-systemrequirements-modal'));
    assert.ok(await p.page.locator('#minimum').evaluate((e) => e.classList.contains('active-tab')));
    assert.equal(await p.page.locator('.result i').count(), 0);
    assert.equal(await p.page.evaluate(() => __ui.text('#check-system')), 'Check my system');
    await p.close();
  });

  await t.test('a game with only a minimum specification has one tab; a failed check alerts', async () => {
    const p = await signedIn(suite, { overrides: { ClientExtensionCheckHardwareRequirements: { result: 19 } } });
    await p.page.click('#favorite-' + uuidOf('voidrunner'));
    await until(p.page, () => document.querySelector('.product-title').textContent === 'Void Runner' && __ui.loaderHidden());
    await until(p.page, () => document.querySelector('#rvn-productsystemrequirements') !== null);
    await p.page.click('#rvn-productsystemrequirements');
    await until(p.page, () => __ui.modalShown('rvn-systemrequirements-modal') && !document.querySelector('#check-system').disabled);
    assert.deepEqual(await p.page.$$eval('.tab-button', (els) => els.map((e) => e.dataset.tab)), ['minimum']);
    assert.deepEqual((await rows(p.page, 'minimum')).map((r) => r[0]), ['Processor', 'Memory', 'Free disk space']);
    await p.page.click('#check-system');
    await until(p.page, () => __ui.alertText() === 'The system could not be checked.');
    assert.equal(await p.page.locator('.result i').count(), 0);
    await p.close();
  });

  await t.test('patch notes: the newest alerts until opened; the version seen is kept per game', async () => {
    const seen = { [uuidOf('voidrunner')]: '1.1.0' };
    const p = await signedIn(suite, { state: { cache: { global: {}, game: {}, userGame: {}, user: { 'user:PATCH_NOTES_SEEN': JSON.stringify(seen) } } } });
    assert.ok(await p.page.locator('#rvn-patchnotes').evaluate((e) => e.classList.contains('has-alert')));
    assert.equal(await p.page.getAttribute('#rvn-patchnotes', 'title'), 'A new patch is available');
    assert.equal(await p.page.evaluate(() => __ui.text('#rvn-patchnotes .version')), '1.0.2');
    await p.page.click('#rvn-patchnotes');
    await until(p.page, () => __ui.modalShown('rvn-patch-notes-modal'));
    await shot(p.page, 'patch-notes');
    assert.deepEqual(await p.page.$$eval('#patch-note-version option', (els) => els.map((e) => [e.value, e.textContent, e.selected])),
      [['1.0.2', 'Update 1.0.2', true], ['1.0.1', 'Update 1.0.1', false], ['1.0.0', 'Update 1.0.0', false]]);
    assert.equal(await p.page.evaluate(() => __ui.text('#patch-note-body h2')), 'Update 1.0.2');
    assert.equal(await p.page.locator('#patch-note-body b').count(), 0, 'raw HTML in Markdown is shown as text');
    assert.match(await p.page.evaluate(() => __ui.text('#patch-note-body')), /<b>raw<\/b>/);
    const stored = () => p.page.evaluate(() => JSON.parse(window.__bridge.state.cache.user['user:PATCH_NOTES_SEEN']));
    assert.deepEqual(await stored(), { ...seen, [uuidOf('ashfall')]: '1.0.2' });
    await p.page.evaluate(() => { document.querySelector('#patch-note-body').scrollTop = 50; });
    await p.page.selectOption('#patch-note-version', '1.0.0');
    await until(p.page, () => __ui.text('#patch-note-body h2') === 'Update 1.0.0');
    assert.deepEqual(await stored(), { ...seen, [uuidOf('ashfall')]: '1.0.2' }, 'an older note changes nothing in the memory');
    await p.page.click('#rvn-patch-notes-modal .close-button');
    await until(p.page, () => __ui.modalGone('rvn-patch-notes-modal'));
    assert.equal(await p.page.locator('#rvn-patchnotes').evaluate((e) => e.classList.contains('has-alert')), false);
    await p.page.click('#rvn-patchnotes');
    await until(p.page, () => __ui.modalShown('rvn-patch-notes-modal'));
    assert.equal(await p.page.inputValue('#patch-note-version'), '1.0.2');
    await p.close();
  });
});
