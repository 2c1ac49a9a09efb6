import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import dispatcher from '../../src/scripts/dispatcher.js';
import Stores from '../../src/stores/index.js';
import Constants from '../../src/constants/index.js';
import { config } from '../../src/scripts/runtime-config.js';

const T = Constants.ActionTypes;
beforeEach(() => { for (const s of Object.values(Stores)) s.reset(); });

function changes(store, action) {
  let n = 0;
  const fn = () => { n += 1; };
  store.addChangeListener(fn);
  dispatcher.dispatch(action);
  store.removeChangeListener(fn);
  return n;
}

test('action types equal their names, save the two documented ones', () => {
  const seen = new Map();
  for (const [area, types] of Object.entries(T)) {
    for (const [name, value] of Object.entries(types)) {
      if (name === 'PRODUCT_LEGALDOC_TOGGLE_BETA_AGREEMENT') assert.equal(value, 'PRODUCT_LEGALDOC_TOGGLE_LEGALDOC');
      else if (name === 'SESSION_SYNC_TOKEN') assert.equal(value, 'SESSION_SYNC_TOKEN:');
      else assert.equal(value, name);
      if (value === name) {
        assert.ok(!seen.has(value), `${value} in ${area} and ${seen.get(value)}`);
        seen.set(value, area);
      }
    }
  }
});

test('session: what each action does to the kept credentials, and which stay silent', () => {
  const S = Stores.Session;
  const cases = [
    // action, fields after, emits
    [{ actionType: T.Session.SESSION_CREATE_PROCESSING, username: 'a', password: 'p', rememberUsername: true }, { isSubmitting: true, cachedUsername: 'a', cachedPassword: 'p' }, 1],
    [{ actionType: T.Session.SESSION_CREATE_FAILURE_OTP }, { isSubmitting: false, cachedPassword: 'p', hasUnverifiedDevice: true }, 0],
    [{ actionType: T.Session.SESSION_CREATE_FAILURE_LEGAL }, { cachedPassword: 'p', hasUnverifiedDevice: false, hasUnacceptedLegalDocs: true }, 0],
    [{ actionType: T.Session.SESSION_CREATE_FAILURE_EMAIL }, { cachedPassword: null, hasUnacceptedLegalDocs: false, hasUnverifiedEmail: true }, 1],
    [{ actionType: T.Session.SESSION_CREATE_PROCESSING, username: 'a', password: 'p2', rememberUsername: false }, { cachedPassword: 'p2' }, 1],
    [{ actionType: T.Session.SESSION_CREATE_SUCCESS }, { hasValidAuthToken: true, cachedPassword: null, hasUnverifiedEmail: false }, 0],
    [{ actionType: T.Session.SESSION_CREATE_SUCCESS_SET_DETAILS, username: 'Alice', avatar: '' }, { cachedUsername: 'Alice', cachedAvatar: 'images/default-avatar.jpg' }, 1],
    [{ actionType: T.Session.SESSION_DESTROY_SUCCESS, savedUsername: 'a' }, { hasValidAuthToken: false, cachedUsername: null, savedUsername: 'a' }, 0],
    [{ actionType: T.Session.SESSION_CREATE_PROCESSING, username: 'a', password: 'p3' }, { cachedPassword: 'p3' }, 1],
    [{ actionType: T.Session.SESSION_CREATE_FAILURE_OTHER }, { cachedPassword: null, isSubmitting: false }, 1],
  ];
  for (const [action, fields, emits] of cases) {
    assert.equal(changes(S, action), emits, action.actionType);
    for (const [k, v] of Object.entries(fields)) assert.deepEqual(S[k], v, `${action.actionType}: ${k}`);
  }
});

test('favourites: set, added and removed by index', () => {
  const S = Stores.Session;
  dispatcher.dispatch({ actionType: T.Session.RECEIVED_USER_FAVORITES, userFavorites: ['a', 'b', 'c'] });
  dispatcher.dispatch({ actionType: T.Session.REMOVE_FAVORITE, index: 1 });
  assert.deepEqual(S.favorites, ['a', 'c']);
  dispatcher.dispatch({ actionType: T.Session.ADD_FAVORITE, favorites: ['c', 'a'] });
  assert.deepEqual(S.favorites, ['c', 'a']);
});

test('product: a state change before the games are loaded changes nothing and says nothing', () => {
  const P = Stores.Product;
  assert.equal(changes(P, { actionType: T.Product.PRODUCT_UPDATE_STATE, gameId: 'g', state: 'ready' }), 0);
  assert.equal(P.games, null);
  dispatcher.dispatch({ actionType: T.Game.FETCH_GAMES_SUCCESS, games: { g: { productId: 1, state: 'ready' } }, sort: ['g'], filters: {} });
  assert.equal(changes(P, { actionType: T.Product.PRODUCT_UPDATE_STATE, gameId: 'g', state: 'update_available' }), 1);
  assert.deepEqual([P.games.g.state, P.games.g.updateAvailable, P.games.g.updateRequired], ['update_available', true, false]);
  dispatcher.dispatch({ actionType: T.Game.FETCH_SELECTED_GAME_SUCCESS, selectedGameId: 'g', selectedProductId: 1 });
  assert.equal(P.selectedGame, P.games.g);
});

test('sign-out resets the game panel flags silently and closes the drawer', () => {
  const P = Stores.Product;
  dispatcher.dispatch({ actionType: T.Product.PRODUCT_TRANSITION_START });
  dispatcher.dispatch({ actionType: T.Product.PRODUCT_SHOW_UNINSTALL_MODAL, productIdToUninstall: 1, productTitleToUninstall: 'x', closeLauncherAfterUninstall: true });
  dispatcher.dispatch({ actionType: T.Drawer.DRAWER_TOGGLE });
  assert.equal(changes(P, { actionType: T.Session.SESSION_DESTROY_SUCCESS, savedUsername: '' }), 0);
  assert.deepEqual([P.isTransitioning, P.isUninstallModalVisible, P.productIdToUninstall], [false, false, null]);
  assert.equal(Stores.Drawer.isOpen, false);
  assert.equal(Stores.SystemRequirementsModal.isProductSystemRequirementsVisible, false);
});

test('pausing an operation and saving the settings each change only their own store', () => {
  const counts = new Map();
  const listeners = Object.entries(Stores).map(([name, s]) => {
    const fn = () => counts.set(name, (counts.get(name) || 0) + 1);
    s.addChangeListener(fn);
    return () => s.removeChangeListener(fn);
  });
  dispatcher.dispatch({ actionType: T.OperationManager.OPERATION_USER_PAUSE });
  dispatcher.dispatch({ actionType: T.GlobalSettings.GLOBAL_SETTINGS_SAVE_SUCCESS, openOnStartup: false, startMinimized: true });
  listeners.forEach((off) => off());
  assert.deepEqual([...counts.keys()], ['GlobalSettings']);
  assert.equal(Stores.OperationManager.currentOperationUserPaused, true);
});

test('operation tracking: progress rounded up, size done, time parts', () => {
  const O = Stores.OperationManager;
  dispatcher.dispatch({ actionType: T.OperationManager.OPERATION_START, productId: 102, operationSize: 1000 });
  dispatcher.dispatch({ actionType: T.OperationManager.OPERATION_TRACK, progress: 12.1, timeRemainingInSeconds: 3725, hoursRemaining: 1, minutesRemaining: 2 });
  assert.deepEqual([O.currentOperationProgress, Math.round(O.currentOperationSizeCompleted), O.currentOperationSecondsRemaining, O.currentOperationMinutesRemaining, O.currentOperationHoursRemaining], [13, 121, 5, 2, 1]);
  dispatcher.dispatch({ actionType: T.OperationManager.OPERATION_FINISH });
  assert.equal(O.currentOperationProductId, null);
});

test('alert queue: enqueue is silent, dequeue takes the first and remembers close-after', () => {
  const V = Stores.VisorAlert;
  assert.equal(changes(V, { actionType: T.VisorAlert.VISOR_ALERT_ENQUEUE, alert: { message: 'a', closeAfter: false } }), 0);
  dispatcher.dispatch({ actionType: T.VisorAlert.VISOR_ALERT_ENQUEUE, alert: { message: 'b', closeAfter: true } });
  assert.equal(changes(V, { actionType: T.VisorAlert.VISOR_ALERT_DEQUEUE }), 1);
  assert.deepEqual([V.next.message, V.closeAfter, V.queueProcessing], ['a', false, true]);
  dispatcher.dispatch({ actionType: T.VisorAlert.VISOR_ALERT_DEQUEUE });
  assert.deepEqual([V.next.message, V.closeAfter], ['b', true]);
  assert.equal(changes(V, { actionType: T.VisorAlert.VISOR_ALERT_DEQUEUE }), 0);
  assert.equal(V.queueProcessing, false);
});

test('core: visibility time stamp, silent connection status, account links by language', () => {
  const C = Stores.Core;
  dispatcher.dispatch({ actionType: T.Core.TOGGLED_CLIENT_VISIBILITY, visible: false });
  assert.ok(C.clientVisibilityTimestamp > 0);
  assert.equal(changes(C, { actionType: T.Core.RECEIVED_CONNETION_STATUS, connection: { hasInternetConnection: true, hasSecureConnection: false } }), 0);
  Object.assign(config, { accountsUrl: 'https://accounts.example/', modsUrl: 'https://mods.example/' });
  const links = [
    ['fr', () => C.getModsUrl(), 'https://mods.example/fr/mods/varnholt'],
    ['de', () => C.getForgotPasswordUrl(), 'https://accounts.example/de/account-help-password?r=fp'],
    ['pt', () => C.getCreateAccountUrl(), 'https://accounts.example/en/join'],
    ['es', () => C.getRedeemCodeUrl(), 'https://accounts.example/es/settings/redeem-code'],
    ['en', () => C.getStoreUrl(), ''],
  ];
  for (const [lang, fn, want] of links) {
    C.languageCode = lang;
    assert.equal(fn(), want, lang);
  }
});
