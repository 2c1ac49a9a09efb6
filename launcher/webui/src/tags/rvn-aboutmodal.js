import riot from 'riot';
import { About } from '../actions/SettingsActions.js';
import { config } from '../scripts/runtime-config.js';
import { NOTICES } from '../scripts/legal.js';

riot.tag('rvn-aboutmodal', `
  <div id="rvn-about-modal" class="rvn-modal-container">
    <div class="rvn-modal wide">
      <button class="close-button" onclick="{ close }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('nav.signedIn.about') }</h3>
      <div id="about" class="legal-doc-content"><rvn-raw content="{ notices }"></rvn-raw></div>
      <p class="versions"><span id="client-version">Client: { clientVersion }</span> <span id="ui-version">UI: { uiVersion }</span></p>
      <div class="modal-actions"><button id="about-ok" class="button" onclick="{ close }">{ t('misc.okay') }</button></div>
    </div>
  </div>`, function () {
  this.notices = NOTICES;
  this.on('update', () => {
    this.clientVersion = config.clientVersion || '';
    this.uiVersion = config.uiVersion || '';
  });
  this.close = (e) => { e.preventDefault(); About.hide(); };
});
