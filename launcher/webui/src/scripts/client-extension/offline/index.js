// The registry every screen imports: calls that work without the services,
// and the online calls behind the internet pre-check.
import { call, expect, online, idText } from '../bridge.js';
import {
  RVNOnlineCore, RVNOnlineGame, RVNOnlineProduct, RVNOnlineQueue, RVNOnlineUser,
} from '../online/index.js';

const always = (name, args = [], pick = () => undefined) => call(name, ...args).then(([, , ...v]) => pick(v));
const nonEmpty = (v) => (v !== undefined && v !== null && v !== '' ? v : Promise.reject());

export class RVNOfflineCore extends RVNOnlineCore {
  static setHardwareInfo(list) {
    return expect('ClientExtensionSetHardwareListInfo', [JSON.stringify(list), false], () => undefined,
      () => ({ message: 'Unable to set hardware information' }));
  }

  static minimizeClientWindow() { return always('ClientExtensionMinimizeWindow'); }
  static maximizeClientWindow() { return always('ClientExtensionMaximizeRestoreWindow'); }
  static closeClientWindow() { return expect('ClientExtensionCloseWindow', []); }
  static fetchClientTitle() { return expect('ClientExtensionGetTitleName', [], ([title]) => nonEmpty(title)); }

  static setClientTitleArea(titleBarHeight, buttonAreaWidth, buttonAreaHeight) {
    return always('ClientExtensionSetTitleArea', [titleBarHeight, buttonAreaWidth, buttonAreaHeight]);
  }

  static initializeDiagnosticTest() { return always('ClientExtensionRunDiagnosticTests'); }
  static cancelDiagnosticTest() { return always('ClientExtensionCancelDiagnosticTests'); }
  static getDiagnosticTestOutputFilename() { return expect('ClientExtensionGetDiagnosticTestOutputFilename', [], ([v]) => v); }
  static getLanguage() { return expect('ClientExtensionGetLanguage', [], ([v]) => v, (r, key) => key); }

  static setLanguage(index) {
    return expect('ClientExtensionSetLanguage', [String(index)], () => 0, (r, key) => key);
  }

  static openLinkInExternalBrowser(url) {
    return call('ClientExtensionOpenURLInExternalBrowser', url).then(([r, , opened]) =>
      (r === 0 && opened === true ? r : Promise.reject(r)));
  }

  static getTranslations() { return expect('ClientExtensionGetAllLocalizedStrings', [], ([v]) => v); }
  static getLanguages() { return always('ClientExtensionGetLanguageList', [], ([v]) => v); }

  static getAvailableDiskSpace(directory = '') {
    return always('ClientExtensionGetFreeSpaceForDrive', [String(directory)], ([v]) => nonEmpty(v));
  }

  static browseFolder(productId) {
    return call('ClientExtensionBrowseFolder', productId).then(([r, , folder]) => (r === 0 ? (folder || '') : Promise.reject(r)));
  }

  static getOpenOnStartup() { return expect('ClientExtensionGetRunsOnStartup', [], ([v]) => v); }
  static setOpenOnStartup(flag) { return expect('ClientExtensionSetRunsOnStartup', [flag], () => 0, (r) => r); }
  static getStartMinimized() { return expect('ClientExtensionGetLaunchesMinimized', [], ([v]) => v); }
  static setStartMinimized(flag) { return expect('ClientExtensionSetLaunchesMinimized', [flag], () => 0, (r) => r); }
  static getRvsUrl() { return always('ClientExtensionGetRVSDataUrl', [], ([v]) => nonEmpty(v)); }
  static getModsUrl() { return always('ClientExtensionGetModsUrl', [], ([v]) => nonEmpty(v)); }
  static getQwaDataUrl() { return always('ClientExtensionGetQWADataUrl', [], ([v]) => nonEmpty(v)); }
  static getLanguageCode() { return always('ClientExtensionGetLanguageCode', [], ([v]) => v); }

  static hasInternetConnection() {
    return call('ClientExtensionDiagnosticTestInternet').then(([r]) => r === 0);
  }

  static hasSecureConnection() {
    return call('ClientExtensionDiagnosticCanConnectSecurely').then(([r, , internet, secure]) => (r === 0
      ? { hasInternetConnection: internet === true, hasSecureConnection: secure === true }
      : { hasInternetConnection: false, hasSecureConnection: false }));
  }

  static setSecureConnect(flag) { return expect('ClientExtensionDiagnosticSetSecureConnect', [flag], () => 0, (r) => r); }
  static getCertInfo() { return expect('ClientExtensionDiagnosticGetCertInfo', [], ([v]) => v); }
  static getCountryCode() { return online(() => super.getCountryCode()); }
  static getVersion() { return call('ClientExtensionClientVersion').then(([r, , v]) => (r === 0 ? v : '')); }
  static getSupportedLanguageCodes() { return expect('ClientExtensionGetLanguageCodeList', [], ([v]) => v); }

  static checkForClientUpdate() {
    return online(() => super.checkForClientUpdate()).catch((e) => Promise.reject(e || 'Unable to check for client updates.'));
  }

  static isProductionVersion() {
    return call('ClientExtensionIsProductionVersion').then(([r, , v]) => (r === 0 && v === true ? true : Promise.reject(v)));
  }

  static getAccountsUrl() { return expect('ClientExtensionGetAccountsUrl', [], ([v]) => nonEmpty(v)); }
  static isUserAbortedError(code) { return yes('ClientExtensionIsUserAbortedError', code); }
  static isUnverifiedEmailError(code) { return yes('ClientExtensionIsUnverifiedEmailError', code); }
  static isUnverifiedDeviceError(code) { return yes('ClientExtensionIsUnverifiedDeviceError', code); }
  static isUnacceptedLegalDocsError(code) { return yes('ClientExtensionIsUnacceptedLegalDocsError', code); }
  static resendVerificationEmail(username) { return online(() => super.resendVerificationEmail(username)); }
  static exit() { return expect('ClientExtensionExit', [], () => 0); }
  static uiReady() { return expect('ClientExtensionUIReady', [], () => 0); }
  static logMessage(message, productId) { return online(() => super.logMessage(message, productId)); }
}

// Error-code tests never reject; a non-integer code reads as 0 natively.
function yes(name, code) {
  return call(name, Number.isInteger(code) ? code : 0).then(([r, , v]) => r === 0 && v === true);
}

export class RVNOfflineGame extends RVNOnlineGame {
  static state(productId) {
    return expect('ClientExtensionGetGameState', [productId], ([state]) => ({ productId, state }),
      () => 'Unable to fetch game state for: ' + productId);
  }

  static launch(productId) { return expect('ClientExtensionLaunchGame', [productId], () => 0); }
  static fetchEula(productId) { return online(() => super.fetchEula(productId)); }

  static downloadGame(productId, desktop, startMenu, eulaAccepted, folder) {
    return online(() => super.downloadGame(productId, desktop, startMenu, eulaAccepted, folder));
  }

  static confirmUninstall(productId) { return expect('ClientExtensionConfirmUninstall', [productId], () => 0); }
  static uninstall(productId) { return expect('ClientExtensionUninstallGame', [productId], () => 0); }
  static checkGameForUpdates(productId) { return online(() => super.checkGameForUpdates(productId)); }

  static refreshAllGameInfo() {
    return expect('ClientExtensionRefreshAllGameInfo', [], () => 0, () => 'Unable to refresh game information');
  }

  static verifyGame(productId) { return online(() => super.verifyGame(productId)); }
  static refreshEntitlements() { return online(() => super.refreshEntitlements()); }

  static checkHardwareRequirements(dictionary) {
    return expect('ClientExtensionCheckHardwareRequirements', [dictionary], ([v]) => v,
      (r, key) => ({ message: 'Unable to perform system requirements hardware check', string: key }));
  }
}

export class RVNOfflineProduct extends RVNOnlineProduct {
  static getProductUncompressedSize(productId) {
    return expect('ClientExtensionGetProductUncompressedSize', [productId], ([v]) => v);
  }

  static getProductOperationProgress(productId) { return online(() => super.getProductOperationProgress(productId)); }
  static pauseOperation(productId) { return online(() => super.pauseOperation(productId)); }
  static resumeOperation(productId) { return online(() => super.resumeOperation(productId)); }
  static abortOperation(productId) { return online(() => super.abortOperation(productId)); }

  static entitledToProduct(productId) {
    return expect('ClientExtensionEntitledToProduct', [productId], ([v]) => ({ isEntitled: v, productId }),
      (code, reason) => ({ message: 'Unable to fetch entitlement status for: ' + productId, reason, code }));
  }

  static getOperationSize(productId) { return always('ClientExtensionGetProductOperationSize', [productId], ([v]) => v); }
  static getTimeRemaining(productId) { return always('ClientExtensionGetProductOperationTimeRemaining', [productId], ([v]) => v); }

  static getInfo() {
    return call('ClientExtensionGetProductsInfo').then(([r, , list]) => (r === 0 && Array.isArray(list)
      ? list.map(({ id, product_id, branch_id, status_id }) => ({ id, product_id, branch_id, status_id }))
      : Promise.reject({ message: 'Unable to fetch product info' })));
  }

  static getAutoUpdate(productId) {
    return call('ClientExtensionGetBackgroundUpdate', productId).then(([r, , v]) => (r === 0 ? v : null));
  }

  static setAutoUpdate(autoUpdate, productId) { return expect('ClientExtensionSetBackgroundUpdate', [autoUpdate, productId], () => 0); }

  static getDefaultInstallFolder(productId) {
    return expect('ClientExtensionGetDefaultInstallFolder', [productId], ([directory, isReadOnly]) => ({ directory, isReadOnly }));
  }
}

export class RVNOfflineQueue extends RVNOnlineQueue {}

export class RVNOfflineUser extends RVNOnlineUser {
  static logout() { return expect('ClientExtensionLogout', [], () => 0); }
  static login(username, password) { return expect('ClientExtensionAuthorizeUser', [username, password], () => 0, (r) => r); }
  static authorizeFromToken() { return expect('ClientExtensionAuthorizeFromToken', [], () => 0); }

  static getAccountDetails() {
    return expect('ClientExtensionGetUserAccountDetails', [], ([a]) => (a && a.username && a.account_id ? a : false));
  }

  static getLegalDocs(productId, getAccepted) {
    return expect('ClientExtensionRetrievePendingLegalDocs', [productId, getAccepted === true],
      ([list]) => (Array.isArray(list) && list.length ? list : Promise.reject()));
  }

  // Judged by the record alone: an id must parse to a non-zero integer.
  static getFirstPendingLegalDoc() {
    return call('ClientExtensionGetFirstPendingLegalDoc').then(([, , doc]) => (isValidLegalDoc(doc) ? doc : Promise.reject(false)));
  }

  static acceptLegalDocById(docId) {
    return call('ClientExtensionAcceptPendingLegalDoc', docId).then(([r, , , accepted]) =>
      (r === 0 && accepted === true ? r : Promise.reject(r)));
  }

  static authorizeOnDevice(username, password, otpCode) {
    return expect('ClientExtensionAuthorizeUserOnDevice', [username, password, otpCode], () => 0, (r) => r);
  }

  static getSavedUsername() { return expect('ClientExtensionGetSavedUserName', [], ([v]) => v); }
  static setSavedUsername(username) { return expect('ClientExtensionSetSavedUserName', [String(username)], () => 0); }
}

export function isValidLegalDoc(doc) {
  if (!doc || typeof doc !== 'object') return false;
  const id = /^\d+$/.test(String(doc.id)) ? parseInt(doc.id, 10) : 0;
  return Boolean(doc.doctype && doc.full_name && id && doc.url);
}

export class RVNOfflineBranch {
  static getBranchEntitlement(branchId, productId) {
    return expect('ClientExtensionEntitledToBranch', [branchId, productId], ([v]) => ({ isEntitled: v, branchId }),
      (code, reason) => ({ reason, code }));
  }

  static getSpec(branchId, productId) {
    return expect('ClientExtensionGetBranchSpecification', [branchId, productId], ([v]) => v,
      () => 'Unable to fetch spec for: ' + productId);
  }

  static getMainBranchesList(productId) {
    return call('ClientExtensionGetMainBranchesList', productId).then(([r, , list, current]) =>
      (r === 0 && Array.isArray(list) && list.length && current !== undefined && current !== null
        ? { branchesList: list, currentBranch: String(current) }
        : { branchesList: [], currentBranch: null }));
  }

  static switchGameToBranch(productId, branchId) { return expect('ClientExtensionSwitchGameToBranch', [productId, branchId], () => 0); }
}
RVNOfflineBranch.SPEC_TYPE_MAPPING = Object.freeze({ NORMAL: 1, DLC: 2, UGC: 3 });

export class RVNOfflineCache {
  static addCachedImages(urls) { return always('ClientExtensionAddCachedImages', [urls]); }
  static removeCachedImages(urls) { return always('ClientExtensionDeleteCachedImages', [urls]); }
  static cacheGameData(data, key) { return expect('ClientExtensionCacheGlobalGameString', [key, JSON.stringify(data)]); }

  static fetchCachedGameData(key) {
    return call('ClientExtensionGetCachedGlobalGameString', key).then(([r, , v]) => (r === 0 && v ? v : null));
  }

  static getProduct(productId, key) {
    return expect('ClientExtensionGetCachedGameString', [productId, 'product:' + key], ([v]) => nonEmpty(v));
  }

  static setProduct(productId, key, value) {
    return expect('ClientExtensionCacheGameString', [productId, 'product:' + key, String(value)], () => 0);
  }

  static getUser(key) {
    return call('ClientExtensionGetCachedUserString', 'user:' + key).then(([r, , v]) => (r === 0 && v ? v : undefined));
  }

  static setUser(key, value) {
    return call('ClientExtensionCacheUserString', 'user:' + key, String(value)).then(([r]) => (r === 0 ? 0 : undefined));
  }
}

const RVNOfflineClientExtension = {
  SUCCESS: 0,
  Branch: RVNOfflineBranch,
  Cache: RVNOfflineCache,
  Core: RVNOfflineCore,
  Game: RVNOfflineGame,
  Product: RVNOfflineProduct,
  Queue: RVNOfflineQueue,
  User: RVNOfflineUser,
};
export default RVNOfflineClientExtension;
export { idText };
