import riot from 'riot';
import { ProductOptionsStore } from '../stores/GameModalStores.js';
import { ProductOptions } from '../actions/InstallActions.js';
import Product from '../actions/ProductActions.js';
import Core from '../actions/CoreActions.js';
import Constants from '../constants/index.js';
import { sendGAEvent } from '../scripts/analytics.js';
import { loc } from '../utils/game.js';

const { OPERATING_STATES, PAUSED_STATES, QUEUED_STATES, UPDATE_STATES } = Constants.Product;

// The game's links and, for an installed game, automatic updates, branch,
// update check, file check and uninstall.
riot.tag('rvn-productoptions', `
  <div id="rvn-productoptions" class="product-options { has-alert: alert }">
    <button id="options-button" class="button secondary" onclick="{ toggle }"><i class="fa fa-cog"></i> { t('downloadManager.gameOptions') }</button>
    <div id="options-menu" class="options-menu" onmouseleave="{ leave }">
      <ul if="{ links.length }" class="game-links">
        <li each="{ l in links }"><a href="#" class="game-link" onclick="{ parent.openLink }">{ l.name }</a></li>
      </ul>
      <div if="{ opts.gameOwnedAndInstalled }" class="owned-options">
        <div if="{ isAutoUpdate !== null }" class="switch-row">
          <input id="auto-update-switch" type="checkbox" __checked="{ autoUpdate }" onchange="{ flip }">
          <label for="auto-update-switch">{ t('games.autoUpdate') }</label>
        </div>
        <select id="product-branch" if="{ branches.length > 1 }" __disabled="{ opts.gameState === 'running' }" onchange="{ chooseBranch }">
          <option each="{ b in branches }" value="{ b.id }" __selected="{ String(b.id) === String(parent.branchId) }">{ b.name }</option>
        </select>
        <button id="check-update" class="options-button { alert-text: alert }" __disabled="{ busy }" onclick="{ check }">{ t('downloadManager.checkUpdate') }</button>
        <button id="validate-files" class="options-button" __disabled="{ busy }" onclick="{ verify }">{ t('downloadManager.validateFiles') }</button>
        <button id="options-uninstall" class="options-button" __disabled="{ busy }" onclick="{ uninstall }">{ t('downloadManager.uninstall') }</button>
      </div>
    </div>
  </div>`, function (opts) {
  let heldFlag;
  this.autoUpdate = false;
  this.branchId = null;
  this.getState = () => ({
    isProductOptionsMenuVisible: ProductOptionsStore.isProductOptionsMenuVisible,
    isProductOptionsMenuAnimating: ProductOptionsStore.isProductOptionsMenuAnimating,
    isAutoUpdate: ProductOptionsStore.isAutoUpdate,
    branches: Array.isArray(ProductOptionsStore.branches) ? ProductOptionsStore.branches : [],
    currentBranch: ProductOptionsStore.currentBranch,
  });
  this.subscribe([ProductOptionsStore]);
  const compute = () => {
    const state = opts.gameState;
    this.alert = Boolean(opts.gameEntitlement && UPDATE_STATES.includes(state));
    this.busy = [...OPERATING_STATES, ...PAUSED_STATES, ...QUEUED_STATES, 'running', 'checking_for_update'].includes(state);
    this.links = (Array.isArray(opts.gameLinks) ? opts.gameLinks : []).filter((l) => l && l.fields)
      .map((l) => ({ name: loc(l.fields.linkDisplayName) || '', url: loc(l.fields.linkUrl) }));
    // What the switch and the select show follows the store whenever the
    // store's value changes (opening, saving, a failed save).
    if (this.isAutoUpdate !== heldFlag) {
      heldFlag = this.isAutoUpdate;
      this.autoUpdate = this.isAutoUpdate === true;
      this.branchId = this.currentBranch;
    }
    if (this.branchId === null || this.branchId === undefined) this.branchId = this.currentBranch;
  };
  this.on('update', compute);
  const shown = () => ({ isAutoUpdate: this.isAutoUpdate === null ? undefined : this.autoUpdate, branchId: this.branchId });

  this.toggle = (e) => {
    e.preventUpdate = true;
    if (ProductOptionsStore.isProductOptionsMenuAnimating || opts.isGameTransitioning) return;
    if (ProductOptions.isOpen()) {
      ProductOptions.closeWithSaving();
    } else {
      heldFlag = undefined;
      this.branchId = null;
      ProductOptions.showOptionsMenu({ productId: opts.gameId, read: shown });
    }
  };
  this.leave = (e) => {
    e.preventUpdate = true;
    if (ProductOptions.isOpen()) ProductOptions.closeWithSaving();
  };
  // A menu whose page went away (a sign-out) is forgotten, not saved.
  this.on('unmount', () => ProductOptions.forget());
  this.flip = (e) => { this.autoUpdate = e.target.checked; };
  this.chooseBranch = (e) => { this.branchId = e.target.value; };
  this.openLink = (e) => {
    e.preventDefault();
    sendGAEvent('Game Panel', opts.gameTitle, e.item.l.name);
    if (e.item.l.url) Core.openLinkInExternalBrowser(e.item.l.url);
  };
  this.check = (e) => { e.preventDefault(); ProductOptions.checkForUpdates(opts.gameId); };
  this.verify = (e) => { e.preventDefault(); ProductOptions.verify(opts.gameId); };
  this.uninstall = (e) => { e.preventDefault(); Product.confirmUninstall(opts.gameId); };
});
