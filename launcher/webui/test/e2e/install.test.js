import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startSuite, openPage, calls, until, advance, shot } from './harness.js';
import { uuidOf } from '../fixtures/scenario.js';

const GiB = 1024 ** 3;
const text = (page, selector) => page.evaluate((s) => { const e = document.querySelector(s); return e ? e.textContent.replace(/\s+/g, ' ').trim() : null; }, selector);
// The agreement as native code leaves it: an HTML file in a folder with a blank.
function agreementFile() {
  const dir = mkdtempSync(join(tmpdir(), 'page-eula-'));
  mkdirSync(join(dir, 'EULA 103'));
  const path = join(dir, 'EULA 103', 'eula.html');
  writeFileSync(path, '<h1>End user licence</h1><p>Read the <a href="https://www.quorin.example/eula" target="_blank">full text</a>, '
    + '<a href="file:///etc/passwd">this file</a> and <a href="javascript:window.__ran = 1">that</a>.</p>'
    + '<script>window.__ran = 2</script><meta http-equiv="refresh" content="0;url=https://evil.example/"><form action="https://evil.example/"><button id="evil">go</button></form>');
  return { dir, path };
}

async function signedIn(suite, changes, options) {
  const p = await openPage(suite, { ...changes, state: { tokenUser: 'alice', queue: [], ...(changes.state || {}) } }, options);
  await until(p.page, () => Boolean(document.querySelector('#rvn-operation-manager')) &&
    getComputedStyle(document.querySelector('#rvn-loader-container')).display === 'none');
  return p;
}

async function selectTidebreaker(p) {
  await p.page.click('#favorite-' + uuidOf('tidebreaker'));
  await until(p.page, () => document.querySelector('.product-title').textContent === 'Tidebreaker');
  await until(p.page, () => __ui.loaderHidden());
  await until(p.page, () => Boolean(document.querySelector('#cta-install')) && !document.querySelector('#cta-install').disabled);
}

test('install', async (t) => {
  const suite = await startSuite(t);

  await t.test('agreement, options, download, then progress through pause, resume and abort', async () => {
    const eula = agreementFile();
    t.after(() => rmSync(eula.dir, { recursive: true, force: true }));
    const p = await signedIn(suite, {
      games: { tidebreaker: { owned: true, state: 'no_data', eulaPath: eula.path, uncompressedSize: 5 * GiB } },
      state: { freeSpace: { '/opt/quorin/games/tidebreaker': 10 * GiB, '/mnt/exact': 5 * GiB, '/mnt/big': 20 * GiB, '*': GiB }, browse: '/mnt/exact' },
    }, { fromFile: true });
    await selectTidebreaker(p);
    await p.page.click('#cta-install');
    await until(p.page, () => __ui.modalShown('rvn-eula-modal') && document.querySelector('#eula h1') !== null);
    await shot(p.page, 'install-eula');
    assert.equal((await calls(p.page, 'ClientExtensionRefreshEntitlements')).length, 1);
    assert.deepEqual((await calls(p.page, 'ClientExtensionFetchEula')).map((c) => c.args), [['103']]);
    // The agreement, sanitised; its links leave only for the web, never navigate the page.
    assert.equal(await text(p.page, '#eula h1'), 'End user licence');
    assert.equal(await p.page.locator('#eula script, #eula meta, #eula form, #eula [target]').count(), 0);
    await p.page.click('#eula a >> nth=0');
    await p.page.click('#eula a >> nth=1');
    await p.page.click('#eula a >> nth=2');
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionOpenURLInExternalBrowser').length === 1);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls), ['https://www.quorin.example/eula']);
    assert.equal(await p.page.evaluate(() => window.__ran), undefined);
    assert.match(p.page.url(), /^file:.*index\.html$/);
    assert.ok(await p.page.locator('#accept-eula-button').isDisabled());
    await p.page.check('#accept-eula');
    await p.page.click('#accept-eula-button');

    // Install options: the space of the folder the game goes to.
    await until(p.page, () => __ui.modalShown('rvn-install-options-modal') && __ui.modalGone('rvn-eula-modal'));
    await shot(p.page, 'install-options');
    assert.deepEqual((await calls(p.page, 'ClientExtensionGetFreeSpaceForDrive')).map((c) => c.args), [['/opt/quorin/games/tidebreaker']]);
    assert.equal(await text(p.page, '#disk-space-required'), '5.00 GB');
    assert.equal(await text(p.page, '#disk-space-available'), '10.00 GB');
    assert.equal(await p.page.inputValue('#install-folder'), '/opt/quorin/games/tidebreaker');
    assert.equal(await p.page.isDisabled('#install-button'), false);
    // A folder with exactly the space needed is not enough.
    await p.page.click('#choose-folder');
    await until(p.page, () => document.querySelector('#install-folder').value === '/mnt/exact');
    await until(p.page, () => __ui.alertText());
    assert.equal(await p.page.evaluate(() => __ui.alertText()), 'There is not enough disk space.');
    assert.ok(await p.page.isDisabled('#install-button'));
    await p.page.evaluate(() => { window.__bridge.state.browse = '/mnt/big'; });
    await p.page.click('#choose-folder');
    await until(p.page, () => document.querySelector('#install-folder').value === '/mnt/big' && !document.querySelector('#install-button').disabled);
    assert.equal(await text(p.page, '#disk-space-available'), '20.00 GB');
    await p.page.check('#install-desktop-icon');
    await p.page.click('#install-button');
    await until(p.page, () => __ui.modalGone('rvn-install-options-modal'));
    assert.deepEqual((await calls(p.page, 'ClientExtensionDownloadGame')).map((c) => c.args), [['103', true, false, true, '/mnt/big']]);
    await until(p.page, () => Boolean(document.querySelector('#cta-install')) && document.querySelector('#cta-install').disabled);
    assert.equal(await text(p.page, '.operation-details .state-label'), 'Queued');

    // The download starts before native code knows its size: asked again every 500 ms.
    await p.page.evaluate(() => window.__bridge.setGameState(103, 'downloading', { operationSize: 0, progress: 12.1, secondsRemaining: 25 * 3600 + 125 }));
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionGetQueueList').length >= 1);
    await advance(p.page, 2000);
    const reads = (await calls(p.page, 'ClientExtensionGetQueueList')).length;
    assert.ok(reads >= 4 && reads <= 6, reads + ' queue reads in 2 s');
    await p.page.evaluate(() => { window.__bridge.state.games.find((g) => g.productId === '103').operationSize = 1000; });
    await until(p.page, () => document.querySelector('#percentage-complete') && document.querySelector('#percentage-complete').textContent === '13%');
    await shot(p.page, 'install-progress');
    assert.equal(await text(p.page, '#cta-progress .time-remaining'), '25 hr 2 min');
    assert.equal(await text(p.page, '.operation-details'), 'Downloading 121 B of 1000 B');
    assert.ok(await p.page.locator('#rvn-operation-manager').evaluate((e) => e.classList.contains('show-abort')));

    // Paused by the button; the abort confirmation cancelled keeps it paused.
    await p.page.click('#cta-progress');
    await until(p.page, () => document.querySelector('#cta-paused') !== null);
    assert.match(await p.page.getAttribute('#cta-paused', 'style'), /#18b172 13%, transparent 13%/);
    await p.page.click('#cta-abort');
    await until(p.page, () => __ui.modalShown('rvn-abortoperation-modal'));
    await shot(p.page, 'install-abort-confirmation');
    await p.page.click('#rvn-abortoperation-modal .cancel');
    await until(p.page, () => __ui.modalGone('rvn-abortoperation-modal'));
    assert.equal((await calls(p.page, 'ClientExtensionResumeOperation')).length, 0);
    assert.ok(await p.page.locator('#cta-paused').isVisible());
    // Resumed by the button; polling goes on.
    await p.page.click('#cta-paused');
    await until(p.page, () => document.querySelector('#cta-progress') !== null);
    await p.page.evaluate(() => { window.__bridge.state.games.find((g) => g.productId === '103').progress = 55; });
    await until(p.page, () => document.querySelector('#percentage-complete').textContent === '55%');
    // The confirmation on a running download pauses it; cancelling resumes it.
    await p.page.click('#cta-abort');
    await until(p.page, () => __ui.modalShown('rvn-abortoperation-modal'));
    await p.page.click('#rvn-abortoperation-modal .close-button');
    await until(p.page, () => __ui.modalGone('rvn-abortoperation-modal') && document.querySelector('#cta-progress') !== null);
    assert.equal((await calls(p.page, 'ClientExtensionResumeOperation')).length, 2);
    // Aborted: native code ends the operation, tracking stops, install is back.
    await p.page.click('#cta-abort');
    await until(p.page, () => __ui.modalShown('rvn-abortoperation-modal'));
    await p.page.click('#confirm-abort');
    await until(p.page, () => __ui.modalGone('rvn-abortoperation-modal') && document.querySelector('#cta-install') !== null && !document.querySelector('#cta-install').disabled);
    assert.deepEqual((await calls(p.page, 'ClientExtensionAbortOperation')).map((c) => c.args), [['103']]);
    const polls = (await calls(p.page, 'ClientExtensionGetProductOperationProgress')).length;
    await advance(p.page, 2000);
    assert.equal((await calls(p.page, 'ClientExtensionGetProductOperationProgress')).length, polls, 'no polling after the finish');
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.violations), []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('offline: the entitlement refresh fails at once, two alerts, the button is usable again', async () => {
    const p = await signedIn(suite, { games: { tidebreaker: { owned: true, state: 'no_data' } } });
    await selectTidebreaker(p);
    await p.page.evaluate(() => { window.__bridge.state.offline = true; });
    await p.page.click('#cta-install');
    await until(p.page, () => __ui.alertText());
    assert.equal(await p.page.evaluate(() => __ui.alertText()), 'Your games could not be refreshed.');
    await until(p.page, () => __ui.alertText() === 'The licence agreement could not be fetched.');
    assert.equal((await calls(p.page, 'ClientExtensionRefreshEntitlements')).length, 0, 'stopped by the pre-check');
    await until(p.page, () => !document.querySelector('#cta-install').disabled && __ui.loaderHidden());
    await p.close();
  });

  await t.test('a folder found in the registry cannot be changed; an agreement without a path goes straight to the options', async () => {
    const p = await signedIn(suite, { games: { tidebreaker: { owned: true, state: 'no_data', uncompressedSize: GiB, folderFromRegistry: true, installFolder: 'C:/Games/Tidebreaker' } } });
    await selectTidebreaker(p);
    await p.page.click('#cta-install');
    await until(p.page, () => __ui.modalShown('rvn-install-options-modal'));
    assert.equal(await p.page.locator('#rvn-eula-modal').count(), 0);
    assert.ok(await p.page.locator('#choose-folder').evaluate((e) => e.classList.contains('disabled')));
    await p.page.click('#choose-folder');
    await p.page.clock.runFor(500);
    assert.equal((await calls(p.page, 'ClientExtensionBrowseFolder')).length, 0);
    await p.page.click('#rvn-install-options-modal .cancel');
    await until(p.page, () => __ui.modalGone('rvn-install-options-modal'));
    assert.equal((await calls(p.page, 'ClientExtensionDownloadGame')).length, 0);
    await until(p.page, () => !document.querySelector('#cta-install').disabled);
    await p.close();
  });
});
