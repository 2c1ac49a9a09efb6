import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, shot, until } from './harness.js';

const GATHERED = ['GetQWADataUrl', 'GetCountryCode', 'GetLanguageCode', 'GetAllLocalizedStrings', 'GetLanguageCodeList', 'GetRVSDataUrl',
  'IsProductionVersion', 'GetAccountsUrl', 'DiagnosticCanConnectSecurely', 'GetSavedUserName', 'ClientVersion', 'GetModsUrl',
  'GetCachedGlobalGameString', 'GetProductsInfo'].map((n) => 'ClientExtension' + n);
const all = (o) => Object.fromEntries(GATHERED.map((n) => [n, o]));
const coreRequests = (suite) => suite.sim.requestLog({ path: '/qwa/data/core' }).entries.length;

test('boot', async (t) => {
  const suite = await startSuite(t);

  await t.test('every gathered call failing: fallbacks, staging values, the sign-in form', async () => {
    suite.sim.clearLog();
    const consoleLines = [];
    const p = await openPage(suite, { overrides: all({ result: 19, values: [] }) }, { clock: false });
    p.page.on('console', (m) => consoleLines.push(m.text()));
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    assert.equal(coreRequests(suite), 0, 'no internet was found, so no core data');
    assert.equal(await p.page.evaluate(() => document.body.className), 'en');
    await p.page.reload();
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    assert.ok(consoleLines.some((l) => l.includes('There is no active network connection')), 'staging logs to the console');
    assert.equal(await p.page.locator('rvn-loadinganimation').count(), 1, 'the loader element stays');
    assert.equal(await p.page.locator('#rvn-loadinganimation').count(), 0);
    assert.deepEqual(p.errors, []);
    await shot(p.page, 'boot-fallbacks');
    await p.close();
  });

  await t.test('slow answers hold the boot only as long as they take', async () => {
    const p = await openPage(suite, { overrides: all({ delayMs: 8000 }) }, { paused: true });
    await p.page.clock.runFor(300);
    assert.equal(await p.page.locator('#rvn-login').count(), 0);
    const waited = await until(p.page, () => !!document.querySelector('#rvn-login'));
    assert.ok(waited >= 7500 && waited <= 9000, 'the form waited for the answers: ' + waited + ' ms');
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    assert.equal(await p.page.locator('#rvn-titlebar .title').textContent(), 'Quorin Launcher - Beta Version');
    await p.close();
  });

  await t.test('calls that never answer give way to their fallbacks', async () => {
    const p = await openPage(suite, { overrides: all({ never: true }) }, { paused: true });
    await p.page.clock.runFor(300);
    assert.equal(await p.page.locator('#rvn-app #rvn-nav').count(), 0);
    await until(p.page, () => !!document.querySelector('#rvn-login'), null, { maxMs: 20000 });
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('offline start: no country code call, no core data, the application still mounts', async () => {
    suite.sim.clearLog();
    const p = await openPage(suite, { state: { offline: true } }, { clock: false });
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    assert.equal((await calls(p.page, 'ClientExtensionGetCountryCode')).length, 0);
    assert.equal(coreRequests(suite), 0);
    assert.equal((await calls(p.page, 'ClientExtensionAuthorizeFromToken')).length, 0);
    await p.close();
  });

  await t.test('online start: core data, image sync, token sign-in and the confirmed secure connection', async () => {
    suite.sim.clearLog();
    const p = await openPage(suite, { state: { tokenUser: 'alice', languageCode: 'DE' } }, { clock: false });
    await p.page.waitForSelector('#rvn-favorites .favorite');
    assert.equal(coreRequests(suite), 1);
    assert.equal(await p.page.evaluate(() => document.body.className), 'de', 'one language class, lower case');
    assert.deepEqual((await calls(p.page, 'ClientExtensionDiagnosticSetSecureConnect')).map((c) => c.args), [[true]]);
    await p.page.waitForFunction(() => window.__bridge.callsOf('ClientExtensionAddCachedImages').length === 1);
    const images = (await calls(p.page, 'ClientExtensionAddCachedImages'))[0].args[0];
    assert.ok(images.length > 10 && images.every((u) => u.startsWith('//127.0.0.1:')), 'asset addresses of every locale');
    const token = await p.page.evaluate(() => window.__bridge.state.cache.global.CMS_SYNC_TOKEN);
    assert.equal(typeof JSON.parse(token), 'string');
    const hw = JSON.parse((await calls(p.page, 'ClientExtensionSetHardwareListInfo'))[0].args[0]);
    assert.deepEqual(hw[0], { frequency: 3700, type: 'CPU', manufacturer: 'Intel', model: 8700, modifier: 'K', name: 'Core i7-8700K', performance: 100 });
    assert.equal(hw[1].modifier, '');
    const outside = await p.page.evaluate(() => fetch('https://www.quorin.example/').then(() => 'reached', () => 'blocked'));
    assert.equal(outside, 'blocked');
    assert.ok(p.blocked.includes('https://www.quorin.example/'));
    assert.ok(p.blocked.every((u) => !/^https?:\/\/127\./.test(u)), 'loopback requests pass');
    await p.close();

    suite.sim.clearLog();
    const again = await openPage(suite, { state: { cache: { global: { CMS_SYNC_TOKEN: token }, user: {}, game: {}, userGame: {} } } }, { clock: false });
    await again.page.waitForSelector('#rvn-login', { state: 'visible' });
    await again.page.waitForFunction(() => window.__bridge.callsOf('ClientExtensionCacheGlobalGameString').some((c) => c.args[0] === 'CMS_SYNC_TOKEN'));
    const syncs = suite.sim.requestLog({ path: '/content/spaces/launcher/environments/master/sync' }).entries;
    assert.equal(syncs.length, 1);
    assert.equal(new URLSearchParams(syncs[0].query).get('sync_token'), JSON.parse(token));
    await again.close();
  });

  await t.test('a damaged stored sync token starts a fresh sync', async () => {
    suite.sim.clearLog();
    const p = await openPage(suite, { state: { cache: { global: { CMS_SYNC_TOKEN: '{"broken' }, user: {}, game: {}, userGame: {} } } }, { clock: false });
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    await p.page.waitForFunction(() => window.__bridge.callsOf('ClientExtensionAddCachedImages').length === 1);
    const syncs = suite.sim.requestLog({ path: '/content/spaces/launcher/environments/master/sync' }).entries;
    assert.equal(new URLSearchParams(syncs[0].query).get('initial'), 'true');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('no secure connection: no token sign-in; the question decides the pinned-key check', async () => {
    for (const [accept, want] of [[false, true], [true, false]]) {
      const p = await openPage(suite, { state: { insecure: true, tokenUser: 'alice' } }, { clock: false });
      await p.page.waitForSelector('#rvn-secureconnection-modal', { state: 'visible' });
      assert.equal((await calls(p.page, 'ClientExtensionAuthorizeFromToken')).length, 0);
      await p.page.waitForSelector('#rvn-secureconnection-modal .certificate');
      await shot(p.page, 'secure-connection');
      await p.page.check('#confirm-insecure-connection');
      if (accept) await p.page.click('#accept-insecure-connection');
      else await p.page.click('#rvn-secureconnection-modal .cancel');
      await p.page.waitForSelector('#rvn-secureconnection-modal', { state: 'hidden' });
      assert.deepEqual((await calls(p.page, 'ClientExtensionDiagnosticSetSecureConnect')).map((c) => c.args), [[want]]);
      await p.page.waitForSelector('#rvn-favorites .favorite');
      await p.close();
    }
  });
});
