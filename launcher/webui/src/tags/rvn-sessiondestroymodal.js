import riot from 'riot';
import dispatcher from '../scripts/dispatcher.js';
import SessionStore from '../stores/SessionStore.js';
import Session from '../actions/SessionActions.js';
import { Core as C } from '../constants/index.js';
import { closeModal } from '../utils/ui.js';

riot.tag('rvn-sessiondestroymodal', `
  <div id="rvn-session-destroy-modal" class="rvn-modal-container">
    <div class="rvn-modal small">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('nav.signedIn.confirmLogout') }</h3>
      <p>{ t('nav.signedIn.areYouSureYouWishToLogOut') }</p>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button id="confirm-sign-out" class="button" __disabled="{ isSubmitting }" onclick="{ confirm }">{ t('nav.signedIn.ok') }</button>
      </div>
    </div>
  </div>`, function () {
  this.getState = () => ({ isSubmitting: SessionStore.isSubmitting });
  this.subscribe([SessionStore]);
  this.cancel = (e) => {
    e.preventDefault();
    closeModal(this.root.querySelector('#rvn-session-destroy-modal')).then(() => dispatcher.dispatch({ actionType: C.SESSION_DESTROY_MODAL_HIDE }));
  };
  this.confirm = (e) => { e.preventDefault(); Session.destroy(); };
});
