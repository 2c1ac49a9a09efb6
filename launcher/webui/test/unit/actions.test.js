import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installDouble } from './double.js';
import { uuidOf } from '../fixtures/scenario.js';
import Stores from '../../src/stores/index.js';
import dispatcher from '../../src/scripts/dispatcher.js';
import Constants from '../../src/constants/index.js';
import { mergeFavorites } from '../../src/actions/GamesActions.js';
import { VisorAlert } from '../../src/actions/AlertActions.js';
import { gatherNativeValues, buildGamesIdMapping, parseSyncToken, GATHER_TIMEOUT_MS, DEFAULT_LANGUAGE_CODES, FALLBACK } from '../../src/scripts/config.js';
import { handlers } from '../../src/scripts/cpp-extension.js';
import { config } from '../../src/scripts/runtime-config.js';

const T = Constants.ActionTypes;
const settle = () => new Promise((r) => setImmediate(r));
const games = () => Object.fromEntries(['ashfall', 'voidrunner', 'tidebreaker'].map((k, i) => [uuidOf(k), { productId: 101 + i }]));

test('favourites: the older product-id list first, duplicates once, the older list emptied after the write', async () => {
  const b = installDouble({ state: { cache: { global: {}, game: {}, userGame: {}, user: {
    'user:FAVORITES_CACHE': JSON.stringify([103, 101, 999]),
    'user:USER_FAVORITES': JSON.stringify([uuidOf('voidrunner'), uuidOf('ashfall')]),
  } } } });
  const favorites = await mergeFavorites(games());
  assert.deepEqual(favorites, [uuidOf('tidebreaker'), uuidOf('ashfall'), uuidOf('voidrunner')]);
  assert.equal(b.state.cache.user['user:FAVORITES_CACHE'], '');
  assert.deepEqual(JSON.parse(b.state.cache.user['user:USER_FAVORITES']), favorites);
  const writes = b.callsOf('ClientExtensionCacheUserString').map((c) => c.args[0]);
  assert.deepEqual(writes, ['user:USER_FAVORITES', 'user:FAVORITES_CACHE']);
});

test('favourites: when the merged list cannot be written the older list is kept', async () => {
  const b = installDouble({
    state: { cache: { global: {}, game: {}, userGame: {}, user: { 'user:FAVORITES_CACHE': JSON.stringify([101]) } } },
    overrides: { ClientExtensionCacheUserString: { result: 19 } },
  });
  await mergeFavorites(games());
  assert.equal(b.callsOf('ClientExtensionCacheUserString').length, 1);
  assert.equal(b.state.cache.user['user:FAVORITES_CACHE'], '[101]');
});

test('favourites: damaged stored lists count as empty', async () => {
  installDouble({ state: { cache: { global: {}, game: {}, userGame: {}, user: { 'user:FAVORITES_CACHE': '{bad', 'user:USER_FAVORITES': '"x"' } } } });
  assert.deepEqual(await mergeFavorites(games()), []);
});

test('boot gathering: every call failing gives every fallback', async () => {
  const overrides = {};
  for (const n of ['GetQWADataUrl', 'GetCountryCode', 'GetLanguageCode', 'GetAllLocalizedStrings', 'GetLanguageCodeList', 'GetRVSDataUrl',
    'IsProductionVersion', 'GetAccountsUrl', 'DiagnosticCanConnectSecurely', 'GetSavedUserName', 'ClientVersion', 'GetModsUrl',
    'GetCachedGlobalGameString', 'GetProductsInfo']) overrides['ClientExtension' + n] = { result: 19, values: [] };
  installDouble({ overrides });
  const v = await gatherNativeValues();
  assert.deepEqual(v, {
    qwa: FALLBACK.webSite, countryCode: 'US', languageCode: 'en', translations: {}, supportedLanguageCodes: DEFAULT_LANGUAGE_CODES,
    rvsUrl: FALLBACK.services, isProduction: false, accountsUrl: FALLBACK.accounts,
    connection: { hasInternetConnection: false, hasSecureConnection: false }, savedUsername: null, clientVersion: '',
    modsUrl: FALLBACK.mods, syncToken: null, gamesIdMapping: {},
  });
});

test('boot gathering: a call that never answers resolves with its fallback after the time-out', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  installDouble({ overrides: { ClientExtensionGetProductsInfo: { never: true }, ClientExtensionGetLanguageCode: { never: true } } });
  let done = null;
  gatherNativeValues().then((v) => { done = v; });
  for (let i = 0; i < 5; i++) await settle();
  assert.equal(done, null);
  t.mock.timers.tick(GATHER_TIMEOUT_MS);
  for (let i = 0; i < 5 && !done; i++) await settle();
  assert.ok(done);
  assert.deepEqual([done.languageCode, done.gamesIdMapping, done.countryCode], ['en', {}, 'DE']);
});

test('games-id mapping and the stored sync token', () => {
  assert.deepEqual(buildGamesIdMapping([{ id: 'u', product_id: 5, branch_id: 6, status_id: 7 }, { product_id: 1 }, null]),
    { u: { product_id: [5], branch_id: [6], status_id: [7] } });
  assert.deepEqual(buildGamesIdMapping(undefined), {});
  const tokens = [['"abc"', 'abc'], ['', false], [null, false], ['{damaged', false], ['42', false], ['""', false]];
  for (const [text, want] of tokens) assert.equal(parseSyncToken(text), want, String(text));
});

function withGames() {
  const b = installDouble();
  config.defaultLocale = 'en';
  dispatcher.dispatch({ actionType: T.Game.FETCH_GAMES_SUCCESS, sort: [uuidOf('ashfall')], filters: {}, games: {
    [uuidOf('ashfall')]: { productId: 101, launcherUuid: { en: uuidOf('ashfall') }, title: { en: 'Ashfall' }, state: 'ready', userOwns: true },
  } });
  return b;
}

test('native errors: the game title goes first for a known game, never for the launcher itself', () => {
  withGames();
  handlers.CPP_NotifyErrorCallback(101, 'error.gameUninstall', 0, '2.19.0.1.2.3', 0);
  handlers.CPP_NotifyErrorCallback(0, 'error.gameUninstall', 1, '', 0);
  handlers.CPP_NotifyErrorCallback(101, '<b>x</b>', 0, '', 0);
  const alerts = [Stores.VisorAlert.next, ...Stores.VisorAlert.queue];
  assert.equal(alerts[0].message, 'Ashfall: error.gameUninstall (2.19.0.1.2.3)');
  assert.equal(alerts[0].autoDismiss, false);
  assert.equal(Stores.NotifyErrorModal.next.message, 'error.gameUninstall ');
  assert.equal(alerts[1].message, 'Ashfall: <b>x</b> ');
});

test('native callbacks: window state, visibility, unknown products, unreadable results', async () => {
  const b = withGames();
  const states = [['minimized', 0], ['maximized', 2], ['normal', 1], ['other', 1]];
  for (const [s, want] of states) {
    handlers.CPP_ClientWindowStateCallback(s);
    assert.equal(Stores.Core.clientWindowState, want, s);
  }
  handlers.CPP_ClientVisibilityCallback('background');
  assert.equal(Stores.Core.isClientVisible, false);
  handlers.CPP_GameStateChangeCallback(555, 'downloading');
  handlers.CPP_GameStateChangeCallback('101', 'downloading');
  assert.equal(Stores.Product.games[uuidOf('ashfall')].state, 'ready', 'ids compare strictly');
  handlers.CPP_GameStateChangeCallback(101, 'update_available');
  assert.equal(Stores.Product.games[uuidOf('ashfall')].updateAvailable, true);
  dispatcher.dispatch({ actionType: T.Game.FETCH_SELECTED_GAME_SUCCESS, selectedGameId: uuidOf('ashfall'), selectedProductId: 101 });
  handlers.CPP_OperationFinishedCallback(101, 'eula', 1, '{not json');
  assert.equal(Stores.VisorAlert.next.message, 'visorAlert.message.errorFetchingEula');
  assert.equal(Stores.Product.isTransitioning, false);
  await settle();
  assert.equal(b.calls.length, 0);
});

test('an alert that carries the close-after mark exits the launcher at the next dequeue', async () => {
  const b = installDouble();
  VisorAlert.enqueue('bye', 'error', true, true);
  VisorAlert.enqueue('never shown');
  assert.equal(Stores.VisorAlert.next.message, 'bye');
  VisorAlert.dequeue();
  await settle();
  assert.equal(b.callsOf('ClientExtensionExit').length, 1);
  assert.equal(Stores.VisorAlert.next.message, 'bye');
});

test('connection back online before the question was settled re-tests the connection', async () => {
  const b = installDouble();
  handlers.CPP_ConnectionStateChangeCallback('online');
  assert.equal(Stores.SecureConnection.hasInternetConnection, true);
  await settle();
  assert.equal(b.callsOf('ClientExtensionDiagnosticCanConnectSecurely').length, 1);
  dispatcher.dispatch({ actionType: T.SecureConnection.SECURE_CONNECTION_CHECKED });
  handlers.CPP_ConnectionStateChangeCallback('offline');
  handlers.CPP_ConnectionStateChangeCallback('online');
  await settle();
  assert.equal(b.callsOf('ClientExtensionDiagnosticCanConnectSecurely').length, 1);
  assert.equal(Stores.SecureConnection.hasInternetConnection, true);
});

test('the operation manager starts only for the head of the queue, and retries a zero size', async () => {
  const b = installDouble();
  const OperationManager = (await import('../../src/actions/OperationManagerActions.js')).default;
  assert.equal(await OperationManager.start(101, 'downloading'), false, 'not the head');
  assert.equal(await OperationManager.start(102, 'installing'), false, 'another state');
  b.set('ClientExtensionGetProductOperationSize', { values: ['0', '102', 'downloading'], times: 2 });
  assert.equal(await OperationManager.start(102, 'downloading'), true);
  assert.equal(b.callsOf('ClientExtensionGetQueueList').length, 5);
  assert.equal(Stores.OperationManager.currentOperationSizeTotal, 2147483648);
  OperationManager.finish(102, 'downloading');
  assert.equal(Stores.OperationManager.currentOperationProductId, null);
});
