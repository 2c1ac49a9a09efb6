// Flows of the game page and the menu against the bridge double, in node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { installDouble } from './double.js';
import Stores from '../../src/stores/index.js';
import { config } from '../../src/scripts/runtime-config.js';
import { getTranslator } from '../../src/utils/core.js';
import { GlobalSettings } from '../../src/actions/SettingsActions.js';
import { ProductOptions } from '../../src/actions/InstallActions.js';
import Product from '../../src/actions/ProductActions.js';
import { syncOfflineData, resetClients } from '../../src/scripts/api.js';
import { initTranslator } from '../../src/scripts/config.js';
import { translations } from '../fixtures/translations.js';

const require = createRequire(import.meta.url);
const { start: startSim } = require('../../../../tools/platform-sim/sim.js');
const { contentOf } = require('../../../../tools/platform-sim/lib/routes/content.js');
const alerts = () => [Stores.VisorAlert.next, ...Stores.VisorAlert.queue].filter((a) => a && a.message).map((a) => [a.type, a.message]);

test('settings: the language was set but another setting failed: translations follow native code, the failure is reported', async () => {
  const b = installDouble({ overrides: { ClientExtensionSetRunsOnStartup: { result: 19 } } });
  await initTranslator('en', { en: translations.en });
  assert.equal(await GlobalSettings.save({ openOnStartup: false, startMinimized: true, language: '3' }), false);
  assert.equal(getTranslator().language, 'de');
  assert.equal(Stores.Core.languageCode, 'de');
  assert.equal(Stores.GlobalSettings.saveInProgress, false);
  assert.equal(Stores.GlobalSettings.openOnStartup, true, 'the failed save changed nothing in the store');
  assert.deepEqual(alerts(), [['error', 'Die Einstellungen konnten nicht gespeichert werden.']]);
  assert.deepEqual(b.callsOf('ClientExtensionSetLanguage').map((c) => c.args), [['3']]);
});

test('settings: the language setter failing leaves the translations alone', async () => {
  const b = installDouble({ overrides: { ClientExtensionSetLanguage: { result: 1 } } });
  await initTranslator('en', { en: translations.en });
  assert.equal(await GlobalSettings.save({ openOnStartup: true, startMinimized: false, language: '3' }), false);
  assert.equal(getTranslator().language, 'en');
  assert.equal(b.callsOf('ClientExtensionGetAllLocalizedStrings').length, 0);
  assert.deepEqual(alerts(), [['error', 'The settings could not be saved.']]);
});

test('game options: a failed save keeps what native code holds', async () => {
  const cases = [
    // stored flag, shown flag, shown branch, failing call, flag afterwards
    [true, true, '1022', 'ClientExtensionSwitchGameToBranch', true],
    [false, true, '1021', 'ClientExtensionSetBackgroundUpdate', false],
    [false, true, '1022', 'ClientExtensionSwitchGameToBranch', true],
  ];
  for (const [stored, shownFlag, shownBranch, failing, after] of cases) {
    const b = installDouble({ overrides: { [failing]: { result: 1 } } });
    const g = b.state.games.find((x) => x.productId === '102');
    Object.assign(g, { autoUpdate: stored, branches: [{ id: '1021', name: 'main' }, { id: '1022', name: 'beta' }] });
    await ProductOptions.showOptionsMenu({ productId: 102, read: () => ({ isAutoUpdate: shownFlag, branchId: shownBranch }) });
    assert.equal(await ProductOptions.closeWithSaving(), false);
    assert.equal(Stores.ProductOptions.isAutoUpdate, after, `${failing} failing`);
    assert.equal(Stores.ProductOptions.isProductOptionsMenuVisible, true, 'the menu stays open');
    assert.equal(alerts().length, 1);
  }
});

test('game options: the changes go to the game whose menu was opened', async () => {
  const b = installDouble();
  b.state.games.find((x) => x.productId === '101').branches = [{ id: '1011', name: 'main' }, { id: '1012', name: 'beta' }];
  await ProductOptions.showOptionsMenu({ productId: 101, read: () => ({ isAutoUpdate: true, branchId: '1012' }) });
  Stores.Product.selectedProductId = 102;
  assert.equal(await ProductOptions.closeWithSaving(), true);
  assert.deepEqual(b.callsOf('ClientExtensionSwitchGameToBranch').map((c) => c.args), [['101', '1012']]);
  assert.deepEqual(b.callsOf('ClientExtensionSetBackgroundUpdate').map((c) => c.args), [[true, '101']]);
  assert.equal(Stores.ProductOptions.currentBranch, '1012');
});

test('a download needs a folder that is not only blanks', async () => {
  const b = installDouble();
  await initTranslator('en', { en: translations.en });
  for (const folder of ['   ', '', null]) assert.equal(await Product.download(103, false, false, folder), false);
  assert.equal(b.callsOf('ClientExtensionDownloadGame').length, 0);
  assert.equal(alerts()[0][1], 'That folder cannot be used.');
  assert.equal(await Product.download(103, true, false, '  /srv/games  '), true);
  assert.deepEqual(b.callsOf('ClientExtensionDownloadGame').map((c) => c.args), [['103', true, false, true, '/srv/games']]);
});

test('image sync against the content service: one call a run, deletions leave the cache, the token is stored last', async (t) => {
  const sim = await startSim({ http: true });
  t.after(() => sim.stop());
  const core = await (await fetch(sim.info.url + 'qwa/data/core')).json();
  const setUp = (changes) => {
    const b = installDouble(changes);
    resetClients();
    Object.assign(config, { launcherContentful: core.launcherContentful, syncToken: b.state.syncToken || false });
    return b;
  };
  const syncs = () => sim.requestLog({ path: '/content/spaces/launcher/environments/master/sync' }).entries.length;

  let b = setUp();
  assert.equal(await syncOfflineData(), true);
  const global = b.state.cache.global;
  const token = JSON.parse(global.CMS_SYNC_TOKEN);
  const added = b.callsOf('ClientExtensionAddCachedImages')[0].args[0];
  assert.ok(added.length > 20 && added.every((u) => u.startsWith('//127.0.0.1:')));
  assert.equal(syncs(), 1);
  const writes = b.callsOf('ClientExtensionCacheGlobalGameString').map((c) => c.args[0]);
  assert.deepEqual(writes, ['CMS_ASSET_URLS', 'CMS_SYNC_TOKEN'], 'the token goes last');

  // The next run starts from the token; a deleted asset leaves the cache.
  contentOf(sim).remove('launcher', 'ashfall-icon');
  b = setUp({ state: { cache: { global: { ...global }, user: {}, game: {}, userGame: {} }, syncToken: token } });
  assert.equal(await syncOfflineData(), true);
  const removed = b.callsOf('ClientExtensionDeleteCachedImages')[0].args[0];
  assert.equal(removed.length, 1);
  assert.match(removed[0], /\/content-assets\/ashfall-icon\.svg$/);
  assert.equal(JSON.parse(b.state.cache.global.CMS_ASSET_URLS)['ashfall-icon'], undefined);
  assert.notEqual(JSON.parse(b.state.cache.global.CMS_SYNC_TOKEN), token);

  // A cache call that never answers: no token is stored.
  b = setUp({ overrides: { ClientExtensionDeleteCachedImages: { never: true } } });
  const run = syncOfflineData();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(b.callsOf('ClientExtensionCacheGlobalGameString').length, 0);
  void run;

  // A reply without a token stops the run after its one call.
  sim.inject({ path: '/content/spaces/launcher/environments/master/sync', status: 200, body: '{"sys":{"type":"Array"},"items":[]}' });
  b = setUp();
  const before = syncs();
  assert.equal(await syncOfflineData(), false);
  assert.equal(syncs(), before + 1);
  assert.equal(b.callsOf('ClientExtensionAddCachedImages').length, 0);
  assert.equal(b.callsOf('ClientExtensionCacheGlobalGameString').length, 0);
});
