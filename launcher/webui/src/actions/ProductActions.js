// Switching games, and the entry points of the game flows that the native
// callbacks start.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Product as A, Page as P, ProductSocial as PS } from '../constants/index.js';
import ProductStore from '../stores/ProductStore.js';
import ProductSocialStore from '../stores/ProductSocialStore.js';
import { ProductOptionsStore } from '../stores/GameModalStores.js';
import { VisorAlert } from './AlertActions.js';
import { t, tEnglish, localised, gamePageViewName } from '../utils/core.js';
import { animate, showLoader, hideLoader, hidePage, showPage, openModal } from '../utils/ui.js';
import { fetchGameData, fetchGameServerStatus, fetchGameNews } from '../scripts/api.js';
import { sendGAVirtualPageView } from '../scripts/analytics.js';
import { config } from '../scripts/runtime-config.js';
import Logger from '../scripts/logger.js';

// Flows of the game page register here; until then the callbacks that would
// start them only log.
export const gameFlows = {
  closeOptionsMenuWithSaving: null,
  startEula: null,
  showEula: null,
  showInstallOptions: null,
  preLaunch: null,
};

function runFlow(name, ...args) {
  const fn = gameFlows[name];
  if (typeof fn === 'function') return Promise.resolve(fn(...args));
  Logger.info('No game flow for ' + name);
  return Promise.resolve();
}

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
      if (ProductOptionsStore.isProductOptionsMenuVisible) {
        await runFlow('closeOptionsMenuWithSaving');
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
    return openModal('#rvn-productuninstall-modal');
  }

  static startEula(productId) { return runFlow('startEula', productId); }
  static showEula(productId, eulaPath) { return runFlow('showEula', productId, eulaPath); }
  static showInstallOptions() { return runFlow('showInstallOptions'); }
  static preLaunch(productId) { return runFlow('preLaunch', productId); }

  static eulaFailed() {
    hideLoader();
    VisorAlert.enqueue(t('visorAlert.message.errorFetchingEula'), 'error');
    dispatcher.dispatch({ actionType: A.PRODUCT_TRANSITION_END });
  }

  static exitLauncher() { return ClientExtension.Core.exit().catch(() => {}); }
}
