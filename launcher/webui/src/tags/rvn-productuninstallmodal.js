import riot from 'riot';
import Product from '../actions/ProductActions.js';

riot.tag('rvn-productuninstallmodal', `
  <div id="rvn-productuninstall-modal" class="rvn-modal-container">
    <div class="rvn-modal small">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('downloadManager.uninstallGameConfirmationHeader') }</h3>
      <p class="uninstall-title">{ t('downloadManager.uninstalling') } <b>{ opts.gameTitle }</b></p>
      <p>{ t('downloadManager.youAreAboutToUninstall', { gameTitle: opts.gameTitle }) }</p>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button id="uninstall-button" class="button alert" __disabled="{ opts.isGameUninstalling }" onclick="{ uninstall }">{ t('downloadManager.uninstall') }</button>
      </div>
    </div>
  </div>`, function (opts) {
  this.cancel = (e) => { e.preventDefault(); Product.hideUninstallModal(); };
  this.uninstall = (e) => {
    e.preventDefault();
    e.currentTarget.disabled = true;
    Product.uninstall(opts.gameLauncherIdToUninstall, opts.closeLauncherAfterUninstall);
  };
});
