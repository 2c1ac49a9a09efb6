import BaseStore from './BaseStore.js';
import { Product as A, Game as G, Session as S } from '../constants/index.js';

function game(store, id) { return store.games ? store.games[id] : undefined; }

export default new BaseStore(() => ({
  games: null, sort: null, filters: null, selectedPatchNote: null, selectedGame: null, selectedProductId: null,
  selectedGameId: null, isTransitioning: false, isEulaVisible: false, isInstallOptionsVisible: false,
  isPatchNotesModalVisible: false, isUninstallModalVisible: false, isAbortOperationModalVisible: false,
  isProductUninstalling: false, closeLauncherAfterUninstall: null, productIdToUninstall: null, productTitleToUninstall: null,
}), {
  [G.FETCH_GAMES_SUCCESS](a) {
    this.games = a.games;
    this.sort = a.sort;
    this.filters = a.filters;
    if (this.selectedGameId && this.games[this.selectedGameId]) this.selectedGame = this.games[this.selectedGameId];
  },
  [G.FETCH_SELECTED_GAME_SUCCESS](a) {
    this.selectedGameId = a.selectedGameId;
    this.selectedProductId = a.selectedProductId;
    this.selectedGame = game(this, a.selectedGameId) || null;
  },
  [G.FETCH_GAME_NEWS_SUCCESS](a) { const g = game(this, a.gameId); if (g) g.news = a.news || []; },
  [G.FETCH_GAME_NEWS_FAILURE]() { const g = game(this, this.selectedGameId); if (g) g.news = []; },
  [G.FETCH_GAME_DATA_SUCCESS](a) {
    const g = game(this, a.gameId);
    if (g) { g.motd = a.data.motd; g.patchNotes = a.data.patchNotes; }
  },
  [G.FETCH_GAME_DATA_FAILURE]() {},
  [G.FETCH_GAME_SERVER_STATUS_SUCCESS](a) { const g = game(this, a.selectedGameId); if (g) g.serverStatus = a.serverStatus; },
  [G.UPDATED_PRELOAD_COUNTDOWN_TIMER](a) { const g = game(this, a.gameId); if (g) g.preloadTimer = a.timer; },
  [A.PRODUCT_SHOW_CONTENT](a) {
    this.selectedGameId = a.selectedGameId;
    const g = game(this, a.selectedGameId);
    this.selectedGame = g || null;
    this.selectedProductId = g ? g.productId : null;
  },
  [A.PRODUCT_TRANSITION_START]() { this.isTransitioning = true; },
  [A.PRODUCT_TRANSITION_END]() { this.isTransitioning = false; },
  [A.PRODUCT_SHOW_ABORT_MODAL]() { this.isAbortOperationModalVisible = true; },
  [A.PRODUCT_HIDE_ABORT_MODAL]() { this.isAbortOperationModalVisible = false; },
  [A.PRODUCT_SHOW_EULA]() { this.isEulaVisible = true; },
  [A.PRODUCT_HIDE_EULA]() { this.isEulaVisible = false; },
  [A.PRODUCT_SHOW_INSTALL_OPTIONS](a) {
    const g = game(this, this.selectedGameId);
    if (g) {
      g.availableDiskSpace = a.availableDiskSpace;
      g.uncompressedSize = a.uncompressedSize;
      g.defaultInstallFolder = { directory: a.defaultInstallFolder.directory, isReadOnly: a.defaultInstallFolder.isReadOnly };
    }
    this.isEulaVisible = false;
    this.isInstallOptionsVisible = true;
  },
  [A.PRODUCT_UPDATE_INSTALL_OPTIONS_DIRECTORY](a) {
    const g = game(this, a.gameId);
    if (!g) return;
    g.availableDiskSpace = a.availableDiskSpace;
    g.defaultInstallFolder = { ...(g.defaultInstallFolder || {}), directory: a.selectedFolder };
  },
  [A.PRODUCT_HIDE_INSTALL_OPTIONS]() { this.isInstallOptionsVisible = false; },
  [A.PRODUCT_UPDATE_STATE](a) {
    const g = game(this, a.gameId);
    if (!g) return false;
    g.state = a.state;
    g.updateAvailable = a.state === 'update_available';
    g.updateRequired = a.state === 'update_required';
  },
  [A.PRODUCT_SHOW_PATCH_NOTES_MODAL]() { this.isPatchNotesModalVisible = true; },
  [A.PRODUCT_HIDE_PATCH_NOTES_MODAL]() { this.isPatchNotesModalVisible = false; },
  [A.PRODUCT_CHANGE_PATCH_NOTES](a) { this.selectedPatchNote = a.selectedPatchNote; },
  [A.PRODUCT_SHOW_UNINSTALL_MODAL](a) {
    this.isUninstallModalVisible = true;
    this.productIdToUninstall = a.productIdToUninstall;
    this.productTitleToUninstall = a.productTitleToUninstall;
    this.closeLauncherAfterUninstall = a.closeLauncherAfterUninstall;
  },
  [A.PRODUCT_HIDE_UNINSTALL_MODAL]() {
    this.isUninstallModalVisible = false;
    this.productIdToUninstall = null;
    this.productTitleToUninstall = null;
    this.closeLauncherAfterUninstall = null;
    this.isProductUninstalling = false;
  },
  [A.PRODUCT_UNINSTALL]() { this.isProductUninstalling = true; },
  [S.SESSION_DESTROY_SUCCESS]() {
    this.isTransitioning = false;
    this.isEulaVisible = false;
    this.isInstallOptionsVisible = false;
    this.isPatchNotesModalVisible = false;
    this.isUninstallModalVisible = false;
    this.productIdToUninstall = null;
    this.productTitleToUninstall = null;
    return false;
  },
});
