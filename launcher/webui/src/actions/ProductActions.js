// Switching games, installing, uninstalling and launching: the game flows
// that the game page and the native callbacks start.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Product as A, Page as P, ProductSocial as PS } from '../constants/index.js';
import ProductStore from '../stores/ProductStore.js';
import ProductSocialStore from '../stores/ProductSocialStore.js';
import { VisorAlert } from './AlertActions.js';
import { EulaModal, InstallOptions, ProductOptions, logAndAlert } from './InstallActions.js';
import Launch from './LaunchActions.js';
import { t, tEnglish, localised, gamePageViewName } from '../utils/core.js';
import { animate, showLoader, hideLoader, hidePage, showPage, openModal, closeModal } from '../utils/ui.js';
import { idText } from '../scripts/client-extension/bridge.js';
import { fetchGameData, fetchGameServerStatus, fetchGameNews } from '../scripts/api.js';
import { sendGAVirtualPageView } from '../scripts/analytics.js';
import { config } from '../scripts/runtime-config.js';
import Logger from '../scripts/logger.js';

export const UNINSTALL_MODAL = '#rvn-productuninstall-modal';

export function sendGamePageView(game) {
  if (!game) return;
  sendGAVirtualPageView(gamePageViewName(t(localised(game.title, config.defaultLocale)), game.productId));
}

export default class Product {
  static async transition(gameUuid) {
    dispatcher.dispatch({ actionType: A.PRODUCT_TRANSITION_START });
    try {
      await Promise.all([
        animate('#product-content-footer .info-widget', 'transition.slideDownOut'),
        animate('#rvn-news .news-tile', 'transition.slideUpOut'),
        animate('#product-content-right', 'transition.slideRightOut'),
      ]);
      await showLoader();
      if (ProductOptions.isOpen()) {
        await ProductOptions.closeWithSaving();
      } else if (ProductSocialStore.isSocialMenuVisible) {
        dispatcher.dispatch({ actionType: PS.PRODUCT_SOCIAL_MENU_ANIMATING });
        await animate('#social-menu', 'transition.slideLeftOut');
        dispatcher.dispatch({ actionType: PS.PRODUCT_SOCIAL_HIDE_MENU });
      }
      fetchGameData(gameUuid);
      fetchGameServerStatus(gameUuid);
      try {
        await hidePage('#rvn-product-content');
        dispatcher.dispatch({ actionType: A.PRODUCT_SHOW_CONTENT, selectedGameId: gameUuid });
        fetchGameNews();
        dispatcher.dispatch({ actionType: P.PAGE_LOAD_DATA_END });
        await showPage('#rvn-product-content');
      } catch (e) {
        const game = ProductStore.games && ProductStore.games[gameUuid];
        ClientExtension.Core.logMessage(tEnglish('visorAlert.message.error'), game && game.productId).catch(() => {});
        VisorAlert.enqueue(t('visorAlert.message.error'));
      }
      await hideLoader();
      await Promise.all([
        animate('#product-content-footer .info-widget', 'transition.slideUpIn', { delay: 500, stagger: 250 }),
        animate('#rvn-news .news-tile', 'transition.slideDownIn', { delay: 250 }),
        animate('#product-content-right', 'transition.slideRightIn'),
      ]);
    } catch (e) {
      Logger.warn('Game switch failed', e && e.message);
    }
    dispatcher.dispatch({ actionType: A.PRODUCT_TRANSITION_END });
    sendGamePageView(ProductStore.games && ProductStore.games[gameUuid]);
  }

  static showUninstallModal(productId, title, closeAfter) {
    dispatcher.dispatch({
      actionType: A.PRODUCT_SHOW_UNINSTALL_MODAL,
      productIdToUninstall: productId, productTitleToUninstall: title, closeLauncherAfterUninstall: closeAfter,
    });
    const button = globalThis.document && document.querySelector('#uninstall-button');
    if (button) button.disabled = false;
    return openModal(UNINSTALL_MODAL);
  }

  static startEula(productId) { return EulaModal.get(productId); }
  static showEula(productId, eulaPath) { return EulaModal.show(productId, eulaPath); }
  static showInstallOptions() { return InstallOptions.show(); }

  static eulaFailed() {
    hideLoader();
    VisorAlert.enqueue(t('visorAlert.message.errorFetchingEula'), 'error');
    dispatcher.dispatch({ actionType: A.PRODUCT_TRANSITION_END });
  }

  // The agreement was accepted on the way here.
  static async download(productId, installDesktopShortcut, installStartMenuShortcut, folder) {
    const directory = String(folder === undefined || folder === null ? '' : folder).trim();
    if (!directory) {
      logAndAlert('visorAlert.message.errorSettingInstallDirectory', productId);
      return false;
    }
    try {
      await ClientExtension.Game.downloadGame(idText(productId), Boolean(installDesktopShortcut), Boolean(installStartMenuShortcut), true, directory);
    } catch {
      logAndAlert('visorAlert.message.errorDownloading', productId);
      return false;
    }
    await InstallOptions.cancel();
    return true;
  }

  // Native code answers through the confirm-uninstall callback.
  static confirmUninstall(productId) {
    return ClientExtension.Game.confirmUninstall(productId).catch(() => logAndAlert('downloadManager.confirmUninstallFailed', productId));
  }

  static async uninstall(productId) {
    if (ProductStore.isProductUninstalling) return false;
    dispatcher.dispatch({ actionType: A.PRODUCT_UNINSTALL });
    try {
      await ClientExtension.Game.uninstall(productId);
    } catch {
      logAndAlert('downloadManager.uninstallFailed', productId);
      return false;
    }
    await Product.hideUninstallModal();
    return true;
  }

  static async hideUninstallModal() {
    await closeModal(UNINSTALL_MODAL);
    dispatcher.dispatch({ actionType: A.PRODUCT_HIDE_UNINSTALL_MODAL });
  }

  static preLaunch(productId) { return Launch.preLaunch(productId); }
  static acceptPendingLegalDoc(productId, docId) { return Launch.acceptPendingLegalDoc(productId, docId); }
  static getFirstPendingLegalDoc() { return Launch.getFirstPendingLegalDoc(); }
  static getLegalDocData(record, isPreviousLegalDoc) { return Launch.getLegalDocData(record, isPreviousLegalDoc); }
  static clearPreviousLegalDocs() { return Launch.clearPreviousLegalDocs(); }
  static launch(productId) { return Launch.launch(productId); }
  static setLaunched(productId) { return Launch.setLaunched(productId); }

  static exitLauncher() { return ClientExtension.Core.exit().catch(() => {}); }
}
