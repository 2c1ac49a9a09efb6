import riot from 'riot';
import { NotifyErrorModalStore } from '../stores/QueueStores.js';
import ProductStore from '../stores/ProductStore.js';
import { NotifyErrorModal } from '../actions/AlertActions.js';
import Product from '../actions/ProductActions.js';
import { showHtml } from '../scripts/helpers.js';
import { openModal, closeModal } from '../utils/ui.js';
import { ALERT_MS } from './rvn-visoralert.js';

riot.tag('rvn-notifyerrormodal', `
  <div id="rvn-notify-error-modal" class="rvn-modal-container">
    <div class="rvn-modal small">
      <button class="close-button" onclick="{ close }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('visorAlert.message.error') }</h3>
      <div id="error-message"></div>
      <button class="button" onclick="{ close }">{ t('nav.signedIn.ok') }</button>
    </div>
  </div>`, function () {
  let timer = null;
  const container = () => this.root.querySelector('#rvn-notify-error-modal');
  const show = () => {
    const next = NotifyErrorModalStore.next || {};
    showHtml(this.root.querySelector('#error-message'), next.message);
    openModal(container());
    if (next.autoDismiss) timer = setTimeout(() => { timer = null; this.close(); }, ALERT_MS);
  };
  this.close = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    return closeModal(container()).then(() => {
      NotifyErrorModal.dequeue();
      if (ProductStore.closeLauncherAfterUninstall) Product.exitLauncher();
    });
  };
  this.on('mount', () => NotifyErrorModalStore.addChangeListener(show));
  this.on('unmount', () => NotifyErrorModalStore.removeChangeListener(show));
});
