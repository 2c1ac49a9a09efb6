import riot from 'riot';
import { EulaModalStore } from '../stores/GameModalStores.js';
import { EulaModal } from '../actions/InstallActions.js';
import Logger from '../scripts/logger.js';

// The licence agreement, read from the file native code downloaded.
riot.tag('rvn-eulamodal', `
  <div id="rvn-eula-modal" class="rvn-modal-container">
    <div class="rvn-modal wide">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('downloadManager.eula') }</h3>
      <div id="eula" class="legal-doc-content"><rvn-raw content="{ content }"></rvn-raw></div>
      <label class="accept"><input id="accept-eula" type="checkbox" __checked="{ isEulaAccepted }" onchange="{ toggle }">
        { t('legal.iHaveReadAndAgreeToTheDocumentAbove', { document: t('downloadManager.eula') }) }</label>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button id="accept-eula-button" class="button" __disabled="{ !isEulaAccepted }" onclick="{ accept }">{ t('misc.accept') }</button>
      </div>
    </div>
  </div>`, function () {
  let loadedPath = null;
  this.content = '';
  this.getState = () => ({ isEulaAccepted: EulaModalStore.isEulaAccepted, eulaPath: EulaModalStore.eulaPath });
  this.subscribe([EulaModalStore]);
  this.on('update', () => {
    if (!this.eulaPath || this.eulaPath === loadedPath) return;
    const path = this.eulaPath;
    loadedPath = path;
    this.content = '';
    EulaModal.fetchDocument(path).then((text) => {
      if (loadedPath !== path) return;
      this.content = text;
      if (this.isMounted) this.update();
    }, (e) => Logger.warn('The licence agreement could not be read', e && e.message));
  });
  this.toggle = (e) => EulaModal.setAcceptance(e.target.checked);
  this.cancel = (e) => { e.preventDefault(); EulaModal.cancel(); };
  this.accept = (e) => { e.preventDefault(); if (EulaModalStore.isEulaAccepted) EulaModal.accept(); };
});
