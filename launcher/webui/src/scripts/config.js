// The boot: gather what native code knows, choose the environment, set up the
// translator, read the web-app data service's core data.
import i18next from 'i18next';
import dispatcher from './dispatcher.js';
import ClientExtension from './client-extension/offline/index.js';
import { call, parseJson } from './client-extension/bridge.js';
import { config, resetConfig } from './runtime-config.js';
import production from '../environments/production.js';
import staging from '../environments/staging.js';
import CoreStore from '../stores/CoreStore.js';
import SessionStore from '../stores/SessionStore.js';
import { SecureConnection as SC, Cache as K } from '../constants/index.js';
import { addLanguageCodeToDom, setTranslator } from '../utils/core.js';
import { animate } from '../utils/ui.js';
import Logger from './logger.js';
import { get } from './http.js';
import { syncOfflineData, fetchLauncherCoreData } from './api.js';
import { initGA } from './analytics.js';
import Session from '../actions/SessionActions.js';

// Built-in addresses used when native code cannot give them.
export const FALLBACK = Object.freeze({
  webSite: 'https://www.quorin.example/',
  services: 'https://services.quorin.example/',
  accounts: 'https://accounts.quorin.example/',
  mods: 'https://mods.quorin.example/',
});
export const DEFAULT_LANGUAGE_CODES = Object.freeze(['en', 'fr', 'it', 'de', 'es', 'pl', 'pt', 'ru']);

// A gathered call that never answers must not hold the boot: each step
// resolves with its fallback after this long.
export const GATHER_TIMEOUT_MS = 15000;

function gather(promise, fallback) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), GATHER_TIMEOUT_MS); });
  return Promise.race([Promise.resolve(promise).then((v) => v, () => fallback), timeout]).finally(() => clearTimeout(timer));
}

export function buildGamesIdMapping(list) {
  const mapping = {};
  for (const e of Array.isArray(list) ? list : []) {
    if (!e || typeof e.id !== 'string') continue;
    mapping[e.id] = { product_id: [e.product_id], branch_id: [e.branch_id], status_id: [e.status_id] };
  }
  return mapping;
}

// The token is stored as JSON text; anything else counts as none.
export function parseSyncToken(text) {
  const v = parseJson(text, null);
  return typeof v === 'string' && v !== '' ? v : false;
}

export async function gatherNativeValues() {
  const Core = ClientExtension.Core;
  const values = await Promise.all([
    gather(Core.getQwaDataUrl(), FALLBACK.webSite),
    gather(Core.getCountryCode().then((c) => (c ? String(c).toUpperCase() : 'US')), 'US'),
    gather(Core.getLanguageCode().then((c) => c || 'en'), 'en'),
    gather(Core.getTranslations().then((v) => (v && typeof v === 'object' ? v : {})), {}),
    gather(Core.getSupportedLanguageCodes().then((v) => (Array.isArray(v) && v.length ? v : DEFAULT_LANGUAGE_CODES)), DEFAULT_LANGUAGE_CODES),
    gather(Core.getRvsUrl(), FALLBACK.services),
    gather(call('ClientExtensionIsProductionVersion').then(([r, , v]) => r === 0 && v === true), false),
    gather(Core.getAccountsUrl(), FALLBACK.accounts),
    gather(Core.hasSecureConnection(), { hasInternetConnection: false, hasSecureConnection: false }),
    gather(ClientExtension.User.getSavedUsername(), null),
    gather(Core.getVersion(), ''),
    gather(Core.getModsUrl(), FALLBACK.mods),
    gather(ClientExtension.Cache.fetchCachedGameData(K.CMS_SYNC_TOKEN), null),
    gather(ClientExtension.Product.getInfo().then(buildGamesIdMapping), {}),
  ]);
  const [qwa, countryCode, languageCode, translations, supportedLanguageCodes, rvsUrl, isProduction, accountsUrl,
    connection, savedUsername, clientVersion, modsUrl, syncToken, gamesIdMapping] = values;
  return {
    qwa, countryCode, languageCode, translations, supportedLanguageCodes, rvsUrl, isProduction, accountsUrl,
    connection, savedUsername, clientVersion, modsUrl, syncToken, gamesIdMapping,
  };
}

export function initTranslator(languageCode, translations) {
  const instance = i18next.createInstance();
  const ready = instance.init({
    lng: languageCode,
    fallbackLng: 'en',
    ns: ['rvn', 'quorin'],
    defaultNS: 'rvn',
    fallbackNS: 'rvn',
    interpolation: { prefix: '__', suffix: '__' },
    resources: translations,
    initImmediate: false,
    showSupportNotice: false,
  }).catch(() => {});
  setTranslator(instance);
  globalThis.i18n = instance;
  return ready.then(() => instance);
}

export default class RVNConfig {
  static fadeInLoader() {
    return animate('#rvn-loadinganimation', { opacity: [1, 0], scale: [1, 0.5] }, { duration: 250 });
  }

  static fadeOutLoader() {
    return animate('#rvn-loadinganimation', { opacity: [0, 1], scale: [0.5, 1] }, { duration: 250 });
  }

  // Always resolves.
  static async bootstrap() {
    try {
      await RVNConfig.fadeInLoader();
      const v = await gatherNativeValues();
      resetConfig({ ...(v.isProduction ? production : staging) });
      Object.assign(config, {
        qwaDataUrl: v.qwa + 'data',
        modsUrl: v.modsUrl,
        countryCode: v.countryCode,
        rvsUrl: v.rvsUrl,
        accountsUrl: v.accountsUrl,
        supportedLanguageCodes: v.supportedLanguageCodes,
        clientVersion: v.clientVersion,
        syncToken: parseSyncToken(v.syncToken),
        gamesIdMapping: v.gamesIdMapping,
      });
      CoreStore.languageCode = v.languageCode;
      SessionStore.savedUsername = v.savedUsername || null;
      CoreStore.hasSecureConnection = v.connection.hasSecureConnection;
      CoreStore.hasInternetConnection = v.connection.hasInternetConnection;
      addLanguageCodeToDom(v.languageCode, v.supportedLanguageCodes);
      await initTranslator(v.languageCode, v.translations);
      if (!v.connection.hasInternetConnection) {
        Logger.warn('There is no active network connection');
      } else {
        await RVNConfig.fetchCoreData();
      }
    } catch (e) {
      Logger.error('Boot step failed', e && e.message);
    }
  }

  static async fetchCoreData() {
    try {
      const reply = await get(config.qwaDataUrl + '/core', { as: 'json' });
      if (reply.status >= 200 && reply.status <= 399 && reply.body && typeof reply.body === 'object') {
        config.tarrowContentful = reply.body.contentful;
        config.launcherContentful = reply.body.launcherContentful;
        syncOfflineData();
      }
    } catch (e) {
      Logger.warn('Unable to read the core data', e && e.message);
    }
  }

  // What follows the bootstrap, up to the point where the application mounts.
  static async afterBootstrap() {
    fetchLauncherCoreData();
    await initGA();
    if (CoreStore.hasSecureConnection) {
      SessionStore.hasValidAuthToken = await Session.validateToken();
      await ClientExtension.Core.setSecureConnect(true).catch(() => {});
      dispatcher.dispatch({ actionType: SC.SECURE_CONNECTION_CHECKED });
    }
  }
}

