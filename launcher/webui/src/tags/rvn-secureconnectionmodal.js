import riot from 'riot';
import SecureConnectionStore from '../stores/SecureConnectionStore.js';
import SecureConnection from '../actions/SecureConnectionActions.js';

// Cancel and close keep the pinned-key check; accept drops it.
riot.tag('rvn-secureconnectionmodal', `
  <div id="rvn-secureconnection-modal" class="rvn-modal-container">
    <div class="rvn-modal">
      <button class="close-button" onclick="{ keep }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('secureConnection.secureConnectionCannotBeEstablished') }</h3>
      <p>{ t('secureConnection.secureConnectionContinueByAgreeing') }</p>
      <p>{ t('secureConnection.secureConnectionOnlineOperations') }</p>
      <p if="{ certificateInfo }" class="certificate">{ certificateInfo }</p>
      <label><input id="confirm-insecure-connection" type="checkbox" __checked="{ accepted }" onchange="{ toggle }"> { t('secureConnection.allowInsecureConnections') }</label>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ keep }">{ t('downloadManager.cancel') }</a>
        <button id="accept-insecure-connection" class="button" __disabled="{ !accepted }" onclick="{ drop }">{ t('misc.accept') }</button>
      </div>
    </div>
  </div>`, function () {
  this.getState = () => ({ certificateInfo: SecureConnectionStore.certificateInfo, accepted: SecureConnectionStore.isInsecureConnectionAccepted });
  this.subscribe([SecureConnectionStore]);
  this.on('before-mount', () => { SecureConnection.fetchCertificate(); });
  this.toggle = (e) => SecureConnection.setAcceptance(e.target.checked);
  this.keep = (e) => { e.preventDefault(); SecureConnection.setConnectionSetting(true); };
  this.drop = (e) => { e.preventDefault(); if (SecureConnectionStore.isInsecureConnectionAccepted) SecureConnection.setConnectionSetting(false); };
});
