// The content service (through its own client), the page caches kept by
// native code, and the user service's server status.
import contentful from 'contentful';
import dispatcher from './dispatcher.js';
import ClientExtension from './client-extension/offline/index.js';
import { config } from './runtime-config.js';
import { Core as C, Game as G, Cache as K } from '../constants/index.js';
import Logger from './logger.js';
import { get } from './http.js';
import { normaliseGames } from './schema.js';
import ProductStore from '../stores/ProductStore.js';
import CoreStore from '../stores/CoreStore.js';
import { preloadImage, localised } from '../utils/core.js';

const clients = new Map();

export function getClient(configuration) {
  if (!configuration) return null;
  if (!clients.has(configuration)) clients.set(configuration, contentful.createClient(configuration));
  return clients.get(configuration);
}

export function resetClients() { clients.clear(); }

const launcherClient = () => getClient(config.launcherContentful);
const siteClient = () => getClient(config.tarrowContentful);
const en = (field) => (field ? field[config.defaultLocale || 'en'] : undefined);

function parse(text) {
  if (!text) return null;
  try { return JSON.parse(text); } catch { return null; }
}

// ---- launcher core data ----

export function fetchLauncherCoreData() {
  loadLauncherCoreData().catch((e) => Logger.warn('Unable to fetch launcher core data', e && e.message));
}

async function loadLauncherCoreData() {
  const client = launcherClient();
  if (!client) {
    Logger.warn('Unable to fetch launcher core data', 'Launcher Contentful configuration unavailable');
    return useCachedLauncherConfig();
  }
  try {
    const reply = await client.withAllLocales.getEntries({ content_type: 'launcherConfig', include: 10 });
    const entry = reply.items && reply.items[0];
    if (!entry) return useCachedLauncherConfig();
    dispatcher.dispatch({ actionType: C.RECEIVED_LAUNCHER_CONFIG, config: entry.fields });
    cacheLauncherCoreData(entry);
    sendHardwareData(entry);
  } catch (e) {
    Logger.warn('Unable to fetch launcher core data', e && e.message);
    return useCachedLauncherConfig();
  }
}

async function useCachedLauncherConfig() {
  const entry = await fetchLauncherCoreDataCache();
  if (!entry) {
    Logger.info('There is no cached launcher config');
    return;
  }
  dispatcher.dispatch({ actionType: C.RECEIVED_LAUNCHER_CONFIG, config: entry.fields });
  sendHardwareData(entry);
}

export function cacheLauncherCoreData(entry) {
  return ClientExtension.Cache.cacheGameData(toPlain(entry), K.LAUNCHER_CONFIG_CACHE).catch(() => {});
}

export async function fetchLauncherCoreDataCache() {
  const entry = parse(await ClientExtension.Cache.fetchCachedGameData(K.LAUNCHER_CONFIG_CACHE));
  return entry && typeof entry === 'object' && entry.fields ? entry : null;
}

// Resolved entries are circular; the cache keeps a plain copy.
function toPlain(value, seen = new Set()) {
  if (!value || typeof value !== 'object') return value;
  if (seen.has(value)) return undefined;
  seen.add(value);
  const out = Array.isArray(value) ? value.map((v) => toPlain(v, seen)) : Object.fromEntries(
    Object.entries(value).filter(([k]) => typeof value[k] !== 'function').map(([k, v]) => [k, toPlain(v, seen)]));
  seen.delete(value);
  return out;
}

export function sendHardwareData(entry) {
  const list = en(entry.fields.minimumHardwareSpecificationDatabase) || [];
  const items = list.filter(Boolean).map((hw) => {
    const f = hw.fields || {};
    const linkedName = (field) => {
      const entry = en(field);
      return entry && entry.fields ? en(entry.fields.name) : undefined;
    };
    const type = linkedName(f.type);
    const item = {
      type,
      manufacturer: linkedName(f.manufacturer),
      model: parseInt(en(f.model), 10),
      modifier: en(f.modifier) || '',
      name: en(f.name),
      performance: en(f.performance),
    };
    return type === 'CPU' ? { frequency: en(f.frequency), ...item } : item;
  });
  return ClientExtension.Core.setHardwareInfo(items).catch((e) => Logger.warn(e && e.message));
}

// ---- the catalogue ----

export async function fetchAllGames() {
  const client = launcherClient();
  if (!client) {
    Logger.warn('Unable to fetch game data', 'Launcher Contentful configuration unavailable');
    return loadGamesFromCache();
  }
  try {
    const reply = await client.withAllLocales.getEntries({ content_type: 'game', include: 4 });
    const mapping = config.gamesIdMapping || {};
    const kept = reply.items.filter((e) => mapping[en(e.fields.launcherUuid)] !== undefined);
    const { games, sort } = normaliseGames(kept.map((e) => ({ ...toPlain(e.fields), ...ids(mapping[en(e.fields.launcherUuid)]) })),
      (g) => en(g.launcherUuid));
    await storeGames(games, sort);
  } catch (e) {
    Logger.warn('Unable to fetch game data', e && e.message);
    await loadGamesFromCache();
  }
}

function ids(m) {
  return { productId: m.product_id[0], branchId: m.branch_id[0], statusId: m.status_id[0] };
}

async function loadGamesFromCache() {
  const cached = parse(await ClientExtension.Cache.fetchCachedGameData(K.GAME_CACHE));
  if (!cached || typeof cached !== 'object') {
    Logger.info('Problem getting cached data');
    return;
  }
  const mapping = config.gamesIdMapping || {};
  const games = {};
  const sort = [];
  for (const uuid of Object.keys(cached)) {
    const g = cached[uuid];
    const m = mapping[uuid];
    if (!g || !m || mapping[en(g.launcherUuid)] === undefined) continue;
    games[uuid] = { ...g, ...ids(m) };
    sort.push(uuid);
  }
  await storeGames(games, sort);
}

async function storeGames(games, sort) {
  const filters = {};
  await Promise.all(sort.map((uuid) => decorate(games[uuid], filters)));
  await cacheData(games);
  dispatcher.dispatch({ actionType: G.FETCH_GAMES_SUCCESS, games, sort, filters });
}

async function decorate(game, filters) {
  for (const f of en(game.launcherFilters) || []) {
    const name = f && f.fields && en(f.fields.name);
    if (name && filters[name] === undefined) filters[name] = f.fields.displayName;
  }
  const { productId, branchId } = game;
  try {
    const [product, state, branch, spec, launched] = await Promise.all([
      ClientExtension.Product.entitledToProduct(productId),
      ClientExtension.Game.state(productId),
      ClientExtension.Branch.getBranchEntitlement(branchId, productId),
      ClientExtension.Branch.getSpec(branchId, productId),
      ClientExtension.Cache.getProduct(productId, K.GAME_INITIAL_LAUNCH).catch(() => false),
    ]);
    Object.assign(game, {
      userOwns: product.isEntitled === true && branch.isEntitled === true,
      state: state.state,
      updateAvailable: state.state === 'update_available',
      updateRequired: state.state === 'update_required',
      spec,
      hasDlc: Boolean(spec && spec.type === 2),
      hasUgc: Boolean(spec && spec.type === 3),
      launched,
      preloadTimer: false,
      serverStatus: null,
    });
  } catch {
    Object.assign(game, {
      userOwns: false, updateAvailable: false, updateRequired: false, hasUgc: false, hasDlc: false, favorite: false,
      launched: false, state: 'no_data', preloadTimer: false, serverStatus: null,
    });
    Logger.warn('Unable to read the launcher state of a game', en(game.title), en(game.launcherUuid), productId);
  }
}

export async function cacheData(games) {
  const cached = parse(await ClientExtension.Cache.fetchCachedGameData(K.GAME_CACHE)) || {};
  for (const [uuid, g] of Object.entries(games)) cached[uuid] = { ...(cached[uuid] || {}), ...g };
  return ClientExtension.Cache.cacheGameData(cached, K.GAME_CACHE).catch(() => {});
}

export async function updateGameCache(gameUuid, { motd, patchNotes }) {
  const cached = parse(await ClientExtension.Cache.fetchCachedGameData(K.GAME_CACHE));
  if (!cached || !cached[gameUuid]) return;
  cached[gameUuid] = { ...cached[gameUuid], motd, patchNotes };
  await ClientExtension.Cache.cacheGameData(cached, K.GAME_CACHE).catch(() => {});
}

// ---- per game ----

export async function fetchGameData(gameUuid) {
  const client = launcherClient();
  if (!client) return;
  try {
    const reply = await client.withAllLocales.getEntries({
      content_type: 'game', 'fields.launcherUuid': gameUuid, select: 'fields.motd,fields.patchNotes',
    });
    const item = reply.items && reply.items[0];
    if (!item) throw new Error('no entry');
    const data = { motd: toPlain(item.fields.motd), patchNotes: toPlain(item.fields.patchNotes) };
    await updateGameCache(gameUuid, data);
    dispatcher.dispatch({ actionType: G.FETCH_GAME_DATA_SUCCESS, gameId: gameUuid, data });
  } catch (e) {
    Logger.warn('Unable to fetch game data', e && e.message);
    dispatcher.dispatch({ actionType: G.FETCH_GAME_DATA_FAILURE });
  }
}

export const SITE_URL = 'https://www.quorin.example/';

export async function fetchGameNews() {
  const client = siteClient();
  const gameId = ProductStore.selectedGameId;
  const game = gameId && ProductStore.games && ProductStore.games[gameId];
  if (!client || !game) return;
  const locale = CoreStore.languageCode || config.defaultLocale || 'en';
  try {
    const found = await client.getEntries({ content_type: 'game', locale, 'fields.launcherUuid': gameId, limit: 1, include: 0 });
    if (!found.items.length) {
      Logger.info('Game not found in Quorin Contentful space');
      dispatcher.dispatch({ actionType: G.FETCH_GAME_NEWS_SUCCESS, gameId });
      return;
    }
    const reply = await client.getEntries({
      content_type: 'article', locale, order: '-fields.lastUpdatedOverride', limit: 3,
      'fields.games.sys.id': found.items[0].sys.id, 'fields.namespace': 'launcher',
    });
    if (!reply.items.length) Logger.info('No news articles found for selected game');
    const news = reply.items.map((a) => ({
      ...toPlain(a.fields),
      id: a.sys.id,
      url: SITE_URL + locale + '/article/' + a.sys.id + '/' + a.fields.slug,
      fullImagePath: 'https:' + a.fields.articleImage[1].fields.file.url,
    }));
    for (const n of news) preloadImage(n.fullImagePath);
    dispatcher.dispatch({ actionType: G.FETCH_GAME_NEWS_SUCCESS, gameId, news });
  } catch (e) {
    Logger.warn('Unable to fetch game news', e && e.message);
    dispatcher.dispatch({ actionType: G.FETCH_GAME_NEWS_FAILURE });
    ClientExtension.Core.logMessage('External Data Request (News): ' + String(e && e.message), game.productId).catch(() => {});
  }
}

export async function fetchGameServerStatus(gameUuid) {
  const game = ProductStore.games && ProductStore.games[gameUuid];
  if (!game || !game.statusId) return;
  let serverStatus;
  try {
    const reply = await get(config.rvsUrl + 'status/ext-server-status?product_id=' + game.statusId, { timeoutMs: 10000, as: 'json' });
    const response = reply.body && reply.body.platform && reply.body.platform.response;
    if (reply.status >= 200 && reply.status <= 399 && response && typeof response === 'object') {
      serverStatus = Object.values(response).some((v) => String(v).toLowerCase() === 'down') ? 'down' : 'up';
    } else {
      serverStatus = 'down';
    }
  } catch {
    serverStatus = 'unknown';
  }
  dispatcher.dispatch({ actionType: G.FETCH_GAME_SERVER_STATUS_SUCCESS, selectedGameId: gameUuid, serverStatus });
}

// ---- offline images ----

export async function fetchSyncToken() {
  const token = parse(await ClientExtension.Cache.fetchCachedGameData(K.CMS_SYNC_TOKEN));
  return typeof token === 'string' && token ? token : false;
}

export function changeSyncToken(token) { return ClientExtension.Cache.cacheGameData(token, K.CMS_SYNC_TOKEN); }

export async function syncOfflineData() {
  const client = launcherClient();
  if (!client) {
    Logger.warn('Unable to sync offline data');
    return;
  }
  try {
    const stored = typeof config.syncToken === 'string' && config.syncToken ? config.syncToken : false;
    const query = stored ? { nextSyncToken: stored } : { initial: true };
    const reply = await client.sync(query);
    await changeSyncToken(reply.nextSyncToken);
    const urls = (list) => list.flatMap((a) => (a.fields && a.fields.file ? Object.values(a.fields.file).map((f) => f && f.url).filter(Boolean) : []));
    await Promise.all([
      ClientExtension.Cache.addCachedImages(urls(reply.assets || [])),
      ClientExtension.Cache.removeCachedImages(urls(reply.deletedAssets || [])),
    ]);
  } catch (e) {
    Logger.warn('Unable to sync offline data', e && e.message);
  }
}

export { localised };
