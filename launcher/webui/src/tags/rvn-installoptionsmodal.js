import riot from 'riot';
import { InstallOptionsStore } from '../stores/GameModalStores.js';
import { InstallOptions, hasRoomFor } from '../actions/InstallActions.js';
import Product from '../actions/ProductActions.js';
import { convertSizeToByteLabel } from '../utils/core.js';

// Where to install, the two shortcuts, and the space it needs.
riot.tag('rvn-installoptionsmodal', `
  <div id="rvn-install-options-modal" class="rvn-modal-container">
    <div class="rvn-modal">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t(preload ? 'downloadManager.preloadOptions' : 'downloadManager.installOptions') }</h3>
      <p class="about-to">{ t(preload ? 'downloadManager.youAreAboutToPreload' : 'downloadManager.youAreAboutToInstall', { game: opts.gameTitle }) }</p>
      <p if="{ preload }" class="preload-description">{ t('downloadManager.preloadDescription') }</p>
      <dl class="disk-space">
        <div><dt>{ t('downloadManager.diskSpaceRequired') }</dt><dd id="disk-space-required">{ required }</dd></div>
        <div><dt>{ t('downloadManager.diskSpaceAvailable') }</dt><dd id="disk-space-available">{ available }</dd></div>
      </dl>
      <label>{ t('downloadManager.chooseFolderToInstallTo') }</label>
      <div class="folder-row">
        <input id="install-folder" type="text" readonly value="{ folder }">
        <button id="choose-folder" class="button secondary { disabled: folderFixed }" onclick="{ browse }">{ t('downloadManager.chooseFolder') }</button>
      </div>
      <label class="check"><input id="install-desktop-icon" type="checkbox" __checked="{ installDesktopShortcut }" onchange="{ desktop }"> { t('downloadManager.installGameIconToDesktop') }</label>
      <label class="check"><input id="install-start-menu-shortcut" type="checkbox" __checked="{ installStartMenuShortcut }" onchange="{ startMenu }"> { t('downloadManager.installStartMenuShortcut') }</label>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button id="install-button" class="button" __disabled="{ !enoughSpace }" onclick="{ install }">{ t(preload ? 'downloadManager.preload' : 'downloadManager.install') }</button>
      </div>
    </div>
  </div>`, function (opts) {
  this.getState = () => ({
    installDesktopShortcut: InstallOptionsStore.installDesktopShortcut,
    installStartMenuShortcut: InstallOptionsStore.installStartMenuShortcut,
    isBrowsingFolder: InstallOptionsStore.isBrowsingFolder,
  });
  this.subscribe([InstallOptionsStore]);
  this.on('update', () => {
    const folder = opts.defaultInstallFolder || {};
    this.preload = opts.gameState === 'preload_available';
    this.folder = folder.directory || '';
    this.folderFixed = folder.isReadOnly === true || this.isBrowsingFolder;
    this.required = convertSizeToByteLabel(opts.uncompressedSize);
    this.available = convertSizeToByteLabel(opts.availableDiskSpace);
    this.enoughSpace = hasRoomFor(opts.availableDiskSpace, opts.uncompressedSize);
  });
  this.browse = (e) => {
    e.preventDefault();
    if (this.folderFixed) return;
    InstallOptions.browseFolder(opts.gameLauncherId, opts.uncompressedSize);
  };
  this.desktop = (e) => InstallOptions.setDesktopShortcut(e.target.checked);
  this.startMenu = (e) => InstallOptions.setStartMenuShortcut(e.target.checked);
  this.cancel = (e) => { e.preventDefault(); InstallOptions.cancel(); };
  this.install = (e) => {
    e.preventDefault();
    if (!this.enoughSpace) return;
    Product.download(opts.gameLauncherId, InstallOptionsStore.installDesktopShortcut, InstallOptionsStore.installStartMenuShortcut, this.folder);
  };
});
