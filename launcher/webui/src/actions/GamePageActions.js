// The game page's own modals and menus: patch notes, system requirements,
// the social menu.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import {
  Product as P, Session as S, SystemRequirementsModal as R, ProductSocial as PS, Cache as K,
} from '../constants/index.js';
import ProductStore from '../stores/ProductStore.js';
import SessionStore from '../stores/SessionStore.js';
import ProductSocialStore from '../stores/ProductSocialStore.js';
import { SystemRequirementsModalStore } from '../stores/GameModalStores.js';
import { VisorAlert } from './AlertActions.js';
import { ProductOptions } from './InstallActions.js';
import { t } from '../utils/core.js';
import { requirementDictionary, hardwareResults } from '../utils/game.js';
import { animate, showLoader, hideLoader, openModal, closeModal } from '../utils/ui.js';
import { sendGAEvent } from '../scripts/analytics.js';
import Logger from '../scripts/logger.js';

export const PATCH_NOTES_MODAL = '#rvn-patch-notes-modal';
export const REQUIREMENTS_MODAL = '#rvn-systemrequirements-modal';
export const PRELOAD_INFO_MODAL = '#rvn-preloadinfomodal';
const SOCIAL_MENU = '#social-menu';

export class PatchNotesModal {
  // Opening a note marks its version seen for the selected game.
  static async show(gameUuid, version) {
    dispatcher.dispatch({ actionType: P.PRODUCT_SHOW_PATCH_NOTES_MODAL });
    const opened = openModal(PATCH_NOTES_MODAL);
    const uuid = ProductStore.selectedGameId || gameUuid;
    const patchNotesSeen = { ...(SessionStore.patchNotesSeen || {}), [uuid]: version };
    ClientExtension.Cache.setUser(K.PATCH_NOTES_SEEN, JSON.stringify(patchNotesSeen));
    dispatcher.dispatch({ actionType: S.RECEIVED_PATCH_NOTES_SEEN, patchNotesSeen });
    await opened;
  }

  static async hide() {
    await closeModal(PATCH_NOTES_MODAL);
    dispatcher.dispatch({ actionType: P.PRODUCT_HIDE_PATCH_NOTES_MODAL });
    PatchNotesModal.select(null);
  }

  static select(version) { dispatcher.dispatch({ actionType: P.PRODUCT_CHANGE_PATCH_NOTES, selectedPatchNote: version }); }
}

export class SystemRequirements {
  static show(title) {
    sendGAEvent('Game Panel', title, 'Requirements - View');
    dispatcher.dispatch({ actionType: R.SYSTEM_REQUIREMENTS_MODAL_SHOW });
    return openModal(REQUIREMENTS_MODAL);
  }

  static async hide() {
    if (!SystemRequirementsModalStore.isProductSystemRequirementsVisible) return;
    await closeModal(REQUIREMENTS_MODAL);
    dispatcher.dispatch({ actionType: R.SYSTEM_REQUIREMENTS_MODAL_HIDE });
  }

  static async selectTab(tab) {
    if (tab === SystemRequirementsModalStore.selectedTab) return;
    const from = '#' + SystemRequirementsModalStore.selectedTab;
    dispatcher.dispatch({ actionType: R.SYSTEM_REQUIREMENTS_MODAL_SELECT_TAB });
    await animate(REQUIREMENTS_MODAL + ' ' + from, 'transition.slideDownOut', { duration: 250 });
    await animate(REQUIREMENTS_MODAL + ' #' + tab, 'transition.slideDownIn', { duration: 250 });
    dispatcher.dispatch({ actionType: R.SYSTEM_REQUIREMENTS_MODAL_SELECT_TAB_SELECTED, selectedTab: tab });
  }

  // Compares the machine with the selected tab's specification.
  static async check(spec) {
    await showLoader();
    try {
      const reply = await ClientExtension.Game.checkHardwareRequirements(requirementDictionary(spec));
      dispatcher.dispatch({ actionType: R.SYSTEM_REQUIREMENTS_MODAL_HARDWARE_CHECK_SUCCESS, checkedHardware: hardwareResults(reply) });
    } catch (e) {
      Logger.warn('Requirement check failed', e && e.message);
      VisorAlert.enqueue(t('visorAlert.message.errorCheckingSystemRequirements'), 'error');
    }
    await hideLoader();
  }
}

let socialOutside = null;

export class ProductSocial {
  static async show() {
    socialOutside = (e) => {
      const root = globalThis.document && document.querySelector('#rvn-productsocial');
      if (!root || !root.contains(e.target)) ProductSocial.hide();
    };
    document.addEventListener('click', socialOutside, true);
    dispatcher.dispatch({ actionType: PS.PRODUCT_SOCIAL_MENU_ANIMATING });
    if (ProductOptions.isOpen()) await ProductOptions.closeWithSaving();
    await animate(SOCIAL_MENU, 'transition.slideLeftIn', { duration: 250 });
    dispatcher.dispatch({ actionType: PS.PRODUCT_SOCIAL_SHOW_MENU });
  }

  static forget() {
    if (socialOutside && globalThis.document) document.removeEventListener('click', socialOutside, true);
    socialOutside = null;
  }

  static async hide() {
    ProductSocial.forget();
    if (!ProductSocialStore.isSocialMenuVisible) return;
    dispatcher.dispatch({ actionType: PS.PRODUCT_SOCIAL_MENU_ANIMATING });
    await animate(SOCIAL_MENU, 'transition.slideLeftOut', { duration: 250 });
    dispatcher.dispatch({ actionType: PS.PRODUCT_SOCIAL_HIDE_MENU });
  }
}

export const PreloadInfo = {
  show: () => openModal(PRELOAD_INFO_MODAL),
  hide: () => closeModal(PRELOAD_INFO_MODAL),
};
