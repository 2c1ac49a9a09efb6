// Installing a game: the licence-agreement step and modal, the install
// options, and the game's options menu.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import {
  Product as P, EulaModal as E, InstallOptions as I, ProductOptions as O,
} from '../constants/index.js';
import ProductStore from '../stores/ProductStore.js';
import { ProductOptionsStore } from '../stores/GameModalStores.js';
import { VisorAlert } from './AlertActions.js';
import { t, tEnglish, fileUrlFromPath } from '../utils/core.js';
import { en } from '../utils/game.js';
import { animate, showLoader, hideLoader, openModal, closeModal } from '../utils/ui.js';
import { get } from '../scripts/http.js';
import Logger from '../scripts/logger.js';

export const EULA_MODAL = '#rvn-eula-modal';
export const INSTALL_OPTIONS_MODAL = '#rvn-install-options-modal';

export const alertError = (key, options) => VisorAlert.enqueue(t(key, options), 'error', true);

// Logged in English to native code (only while online, not awaited) and
// alerted in the user's language.
export function logAndAlert(key, productId) {
  ClientExtension.Core.logMessage(tEnglish(key), productId).catch(() => {});
  alertError(key);
}

const endTransition = () => dispatcher.dispatch({ actionType: P.PRODUCT_TRANSITION_END });

export class EulaModal {
  // Refreshes entitlements, checks the product and asks native code for the
  // agreement; the answer comes back through the operation-finished callback.
  static async get(productId) {
    dispatcher.dispatch({ actionType: P.PRODUCT_TRANSITION_START });
    await showLoader();
    try {
      try {
        await ClientExtension.Game.refreshEntitlements();
      } catch (e) {
        alertError('visorAlert.message.errorRefreshingEntitlements');
        throw e;
      }
      const { isEntitled } = await ClientExtension.Product.entitledToProduct(productId);
      if (isEntitled !== true) {
        alertError('visorAlert.message.errorDownloading');
        throw new Error('not entitled');
      }
      await ClientExtension.Game.fetchEula(productId);
    } catch (e) {
      Logger.warn('The licence agreement could not be requested', productId, e && e.message);
      await hideLoader();
      const button = globalThis.document && document.querySelector('#cta-install');
      if (button) button.disabled = false;
      alertError('visorAlert.message.errorFetchingEula');
      endTransition();
    }
  }

  static async show(productId, eulaPath) {
    dispatcher.dispatch({ actionType: P.PRODUCT_SHOW_EULA, productId, eulaPath });
    await openModal(EULA_MODAL);
    await hideLoader();
    endTransition();
  }

  static async cancel() {
    await closeModal(EULA_MODAL);
    dispatcher.dispatch({ actionType: P.PRODUCT_HIDE_EULA });
  }

  static async accept() {
    dispatcher.dispatch({ actionType: P.PRODUCT_TRANSITION_START });
    await closeModal(EULA_MODAL);
    dispatcher.dispatch({ actionType: P.PRODUCT_HIDE_EULA });
    await InstallOptions.show();
  }

  static setAcceptance(isEulaAccepted) { dispatcher.dispatch({ actionType: E.EULA_MODAL_SET_ACCEPTANCE, isEulaAccepted }); }

  // The agreement lies at an absolute path on this machine; it is read
  // through its file URL, never relative to the page.
  static async fetchDocument(eulaPath) {
    const url = fileUrlFromPath(eulaPath);
    if (!url) throw new Error('not an absolute path');
    const reply = await get(url);
    if (reply.status !== 0 && (reply.status < 200 || reply.status > 399)) throw new Error('status ' + reply.status);
    return reply.body;
  }
}

const freeSpace = (folder) => ClientExtension.Core.getAvailableDiskSpace(folder);
export const hasRoomFor = (available, required) => Number(available) - Number(required) > 0;

export class InstallOptions {
  // The free space is that of the folder the game would go to.
  static async show() {
    const gameId = ProductStore.selectedGameId;
    const productId = ProductStore.selectedProductId;
    await showLoader();
    try {
      const defaultInstallFolder = await ClientExtension.Product.getDefaultInstallFolder(productId);
      const [availableDiskSpace, uncompressedSize] = await Promise.all([
        freeSpace(defaultInstallFolder.directory),
        ClientExtension.Product.getProductUncompressedSize(productId),
      ]);
      dispatcher.dispatch({
        actionType: P.PRODUCT_SHOW_INSTALL_OPTIONS, availableDiskSpace, uncompressedSize, defaultInstallFolder, selectedGameId: gameId,
      });
      openModal(INSTALL_OPTIONS_MODAL);
    } catch (e) {
      Logger.warn('Install options unavailable', e && e.message);
      alertError('visorAlert.message.errorGettingInstallOptions');
    }
    await hideLoader();
    endTransition();
  }

  static async browseFolder(productId, uncompressedSize) {
    dispatcher.dispatch({ actionType: I.INSTALL_OPTIONS_SHOW_BROWSE_FOLDER });
    let folder;
    try {
      folder = await ClientExtension.Core.browseFolder(productId);
    } catch (code) {
      dispatcher.dispatch({ actionType: I.INSTALL_OPTIONS_HIDE_BROWSE_FOLDER });
      if (!(await ClientExtension.Core.isUserAbortedError(code))) alertError('visorAlert.message.errorBrowsingFolders');
      return;
    }
    dispatcher.dispatch({ actionType: I.INSTALL_OPTIONS_HIDE_BROWSE_FOLDER });
    const availableDiskSpace = await freeSpace(folder).catch(() => 0);
    if (!hasRoomFor(availableDiskSpace, uncompressedSize)) alertError('visorAlert.message.notEnoughDiskSpace');
    const game = ProductStore.selectedGame;
    dispatcher.dispatch({
      actionType: P.PRODUCT_UPDATE_INSTALL_OPTIONS_DIRECTORY, selectedFolder: folder, availableDiskSpace,
      gameId: (game && en(game.launcherUuid)) || ProductStore.selectedGameId,
    });
  }

  static async cancel() {
    await closeModal(INSTALL_OPTIONS_MODAL);
    dispatcher.dispatch({ actionType: P.PRODUCT_HIDE_INSTALL_OPTIONS });
    dispatcher.dispatch({ actionType: I.INSTALL_OPTIONS_RESET });
  }

  static setDesktopShortcut(value) { dispatcher.dispatch({ actionType: I.INSTALL_OPTIONS_SET_DESKTOP_SHORTCUT, value }); }
  static setStartMenuShortcut(value) { dispatcher.dispatch({ actionType: I.INSTALL_OPTIONS_SET_START_MENU_SHORTCUT, value }); }
}

// The open options menu: its game and a reader of what the switch and the
// select show, so that whoever closes it saves for that game.
let openMenu = null;
const OPTIONS_MENU = '#options-menu';

function outsideClick(e) {
  if (!openMenu) return;
  const root = globalThis.document && document.querySelector('#rvn-productoptions');
  if (root && root.contains(e.target)) return;
  ProductOptions.closeWithSaving();
}

export class ProductOptions {
  static async showOptionsMenu({ productId, read }) {
    openMenu = { productId, read };
    if (globalThis.document) document.addEventListener('click', outsideClick, true);
    dispatcher.dispatch({ actionType: O.PRODUCT_OPTIONS_MENU_ANIMATING });
    await showLoader();
    try {
      const [isAutoUpdate, { branchesList, currentBranch }] = await Promise.all([
        ClientExtension.Product.getAutoUpdate(productId),
        ClientExtension.Branch.getMainBranchesList(productId),
      ]);
      dispatcher.dispatch({ actionType: O.PRODUCT_OPTIONS_SHOW_MENU, isAutoUpdate, branches: branchesList, currentBranch });
      await animate(OPTIONS_MENU, 'transition.slideDownIn', { duration: 250 });
    } catch (e) {
      Logger.warn('The options menu could not be opened', e && e.message);
    }
    await hideLoader();
  }

  static async hideOptionsMenu({ productId, saveAutoUpdate, saveBranch, isAutoUpdate, branchId }) {
    dispatcher.dispatch({ actionType: O.PRODUCT_OPTIONS_MENU_ANIMATING });
    const [flag, branch] = await Promise.allSettled([
      saveAutoUpdate ? ClientExtension.Product.setAutoUpdate(isAutoUpdate, productId) : null,
      saveBranch ? ClientExtension.Branch.switchGameToBranch(productId, branchId) : null,
    ]);
    if (flag.status === 'rejected' || branch.status === 'rejected') {
      Logger.warn('Game options not saved', productId);
      // The switch shows what native code now holds: the new flag only when
      // that part was saved.
      const held = saveAutoUpdate && flag.status === 'rejected' ? !isAutoUpdate : isAutoUpdate;
      dispatcher.dispatch({ actionType: O.PRODUCT_OPTIONS_SAVE_FAILURE, isAutoUpdate: held });
      alertError('visorAlert.message.errorSavingSettings');
      return false;
    }
    if (globalThis.document) document.removeEventListener('click', outsideClick, true);
    openMenu = null;
    await animate(OPTIONS_MENU, 'transition.slideUpOut', { duration: 250 });
    dispatcher.dispatch({
      actionType: O.PRODUCT_OPTIONS_HIDE_MENU, isAutoUpdate,
      currentBranch: saveBranch ? String(branchId) : ProductOptionsStore.currentBranch,
    });
    return true;
  }

  // Closes the open menu, saving what changed for the game it was opened for.
  static closeWithSaving() {
    if (!openMenu || !ProductOptionsStore.isProductOptionsMenuVisible || ProductOptionsStore.isProductOptionsMenuAnimating) {
      return Promise.resolve(false);
    }
    const { productId, read } = openMenu;
    const shown = read ? read() : {};
    const isAutoUpdate = shown.isAutoUpdate === undefined ? ProductOptionsStore.isAutoUpdate : shown.isAutoUpdate;
    const branchId = shown.branchId === undefined || shown.branchId === null ? ProductOptionsStore.currentBranch : shown.branchId;
    return ProductOptions.hideOptionsMenu({
      productId,
      saveAutoUpdate: ProductOptionsStore.isAutoUpdate !== null && isAutoUpdate !== ProductOptionsStore.isAutoUpdate,
      saveBranch: branchId !== null && String(branchId) !== String(ProductOptionsStore.currentBranch),
      isAutoUpdate,
      branchId,
    });
  }

  static forget() {
    if (globalThis.document) document.removeEventListener('click', outsideClick, true);
    openMenu = null;
  }

  static isOpen() { return Boolean(openMenu) && ProductOptionsStore.isProductOptionsMenuVisible; }

  static checkForUpdates(productId) {
    return ClientExtension.Game.checkGameForUpdates(productId).catch(() => logAndAlert('downloadManager.checkGameForUpdatesError', productId));
  }

  static verify(productId) {
    return ClientExtension.Game.verifyGame(productId).catch(() => logAndAlert('downloadManager.verifyGameError', productId));
  }
}
