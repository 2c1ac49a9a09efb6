// State of the game page's install, options and requirement modals; the
// screens that drive them come with the game page.
import BaseStore from './BaseStore.js';
import {
  EulaModal as E, Product as P, InstallOptions as I, ProductOptions as O, ProductLegalDocs as L,
  SystemRequirementsModal as R, Session as S,
} from '../constants/index.js';
import { legalDocName } from '../utils/core.js';

export const EulaModalStore = new BaseStore(() => ({ isEulaAccepted: false, eulaPath: null }), {
  [P.PRODUCT_SHOW_EULA](a) { this.isEulaAccepted = false; this.eulaPath = a.eulaPath; },
  [E.EULA_MODAL_SET_ACCEPTANCE](a) { this.isEulaAccepted = a.isEulaAccepted; },
  [P.PRODUCT_HIDE_EULA]() { this.eulaPath = null; },
});

export const InstallOptionsStore = new BaseStore(() => ({ installDesktopShortcut: false, installStartMenuShortcut: false, isBrowsingFolder: false }), {
  [I.INSTALL_OPTIONS_SET_DESKTOP_SHORTCUT](a) { this.installDesktopShortcut = a.value; },
  [I.INSTALL_OPTIONS_SET_START_MENU_SHORTCUT](a) { this.installStartMenuShortcut = a.value; },
  [I.INSTALL_OPTIONS_RESET]() { this.installDesktopShortcut = false; this.installStartMenuShortcut = false; },
  [I.INSTALL_OPTIONS_SHOW_BROWSE_FOLDER]() { this.isBrowsingFolder = true; },
  [I.INSTALL_OPTIONS_HIDE_BROWSE_FOLDER]() { this.isBrowsingFolder = false; },
});

export const ProductOptionsStore = new BaseStore(() => ({
  isProductOptionsMenuVisible: false, isProductOptionsMenuAnimating: false, isAutoUpdate: false, branches: [], currentBranch: null,
}), {
  [O.PRODUCT_OPTIONS_SHOW_MENU](a) {
    this.isProductOptionsMenuVisible = true; this.isProductOptionsMenuAnimating = false;
    this.isAutoUpdate = a.isAutoUpdate; this.branches = a.branches; this.currentBranch = a.currentBranch;
  },
  [O.PRODUCT_OPTIONS_HIDE_MENU](a) {
    this.isProductOptionsMenuVisible = false; this.isProductOptionsMenuAnimating = false;
    this.isAutoUpdate = a.isAutoUpdate; this.currentBranch = a.currentBranch;
  },
  [O.PRODUCT_OPTIONS_MENU_ANIMATING]() { this.isProductOptionsMenuAnimating = true; },
  [O.PRODUCT_OPTIONS_SAVE_FAILURE](a) { this.isProductOptionsMenuAnimating = false; this.isAutoUpdate = a.isAutoUpdate; },
});

export const ProductLegalDocsStore = new BaseStore(() => ({
  allLegalDocs: [], pendingLegalDocs: [], previouslyAcceptedLegalDocs: [], legalDocId: null, legalDocType: null,
  legalDocUrl: null, legalDocName: null, legalDocContent: null, isCurrentLegalDocAccepted: false,
  isCurrentLegalDocAgeGateAccepted: false, isLegalDocShown: false, isPreviousLegalDoc: false,
}), {
  [L.PRODUCT_ALL_LEGALDOCS](a) { this.allLegalDocs = a.allLegalDocs || []; return false; },
  [L.PRODUCT_PENDING_LEGALDOCS](a) {
    this.pendingLegalDocs = a.pendingLegalDocs;
    this.previouslyAcceptedLegalDocs = this.allLegalDocs.filter((id) => !a.pendingLegalDocs.includes(id));
    return false;
  },
  [L.PRODUCT_LEGALDOC_SHOW_NEXT](a) {
    this.legalDocId = a.id; this.legalDocType = a.type; this.legalDocUrl = a.url; this.legalDocContent = a.content;
    this.isPreviousLegalDoc = a.isPreviousLegalDoc; this.legalDocName = legalDocName(a.type, true);
    this.isCurrentLegalDocAccepted = false; this.isCurrentLegalDocAgeGateAccepted = false;
  },
  [L.PRODUCT_LEGALDOC_TOGGLE_ACCEPTANCE](a) { this.isCurrentLegalDocAccepted = a.accepted; },
  [L.PRODUCT_LEGALDOC_TOGGLE_AGE_GATE](a) { this.isCurrentLegalDocAgeGateAccepted = a.accepted; },
  [L.PRODUCT_LEGALDOC_TOGGLE_LEGALDOC](a) { this.isLegalDocShown = a.shown; },
  [L.PRODUCT_LEGALDOC_CANCEL]() { this.isCurrentLegalDocAccepted = false; this.isCurrentLegalDocAgeGateAccepted = false; },
  [L.PRODUCT_CLEAR_PREVIOUS_LEGALDOCS]() { this.previouslyAcceptedLegalDocs = []; },
});

const ICONS = { true: 'fa-check-circle', false: 'fa-times-circle', unknown: 'fa-question-circle' };
export const SystemRequirementsModalStore = new BaseStore(() => ({
  isHardwareInfoUpdated: null, selectedTab: 'minimum', hardwareCheckResults: {}, isProductSystemRequirementsVisible: false, icons: ICONS,
}), {
  [R.SYSTEM_REQUIREMENTS_MODAL_HARDWARE_INFO_UPDATED]() { this.isHardwareInfoUpdated = true; },
  [R.SYSTEM_REQUIREMENTS_MODAL_SHOW]() { this.isProductSystemRequirementsVisible = true; },
  [R.SYSTEM_REQUIREMENTS_MODAL_HIDE]() { this.isProductSystemRequirementsVisible = false; this.selectedTab = 'minimum'; this.hardwareCheckResults = {}; },
  [R.SYSTEM_REQUIREMENTS_MODAL_SELECT_TAB]() { this.hardwareCheckResults = {}; },
  [R.SYSTEM_REQUIREMENTS_MODAL_SELECT_TAB_SELECTED](a) { this.selectedTab = a.selectedTab; },
  [R.SYSTEM_REQUIREMENTS_MODAL_HARDWARE_CHECK_SUCCESS](a) {
    const c = a.checkedHardware;
    const icon = (v) => ICONS[String(v)];
    this.hardwareCheckResults = { ...this.hardwareCheckResults, [this.selectedTab]: { cpu: icon(c.cpu), ram: icon(c.ram), os: icon(c.os), gpu: icon(c.gpu), disk: icon(c.disk) } };
  },
  [S.SESSION_DESTROY_SUCCESS]() { this.isProductSystemRequirementsVisible = false; return false; },
});
