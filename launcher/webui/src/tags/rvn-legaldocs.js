import riot from 'riot';
import dispatcher from '../scripts/dispatcher.js';
import SessionStore from '../stores/SessionStore.js';
import LegalDocStore from '../stores/LegalDocStore.js';
import PageStore from '../stores/PageStore.js';
import Session from '../actions/SessionActions.js';
import { LegalDoc as L } from '../constants/index.js';

riot.tag('rvn-legaldocs', `
  <div id="rvn-legaldocs-container" class="rvn-panel-container">
    <div id="rvn-legaldocs" class="rvn-panel wide">
      <h2>{ legalDocName }</h2>
      <div class="legal-doc-content"><rvn-raw content="{ legalDocContent }"></rvn-raw></div>
      <label class="accept"><input id="accept-legal" type="checkbox" __checked="{ isLegalDocAccepted }" onchange="{ toggle }"> { t('legal.iHaveReadAndAgreeToTheDocumentAbove', { document: legalDocName }) }</label>
      <button id="continue-legal" class="button expand" __disabled="{ !isLegalDocAccepted || isSubmitting }" onclick="{ accept }">{ t('misc.continue') }</button>
    </div>
  </div>`, function () {
  this.getState = () => ({
    legalDocName: LegalDocStore.legalDocName,
    legalDocContent: LegalDocStore.legalDocContent,
    legalDocId: LegalDocStore.legalDocId,
    isLegalDocAccepted: LegalDocStore.isLegalDocAccepted,
    isSubmitting: SessionStore.isSubmitting,
  });
  this.subscribe([SessionStore, LegalDocStore, PageStore]);
  this.toggle = (e) => dispatcher.dispatch({ actionType: L.LEGAL_DOC_TOGGLE_ACCEPTANCE, accepted: e.target.checked });
  this.accept = (e) => {
    e.preventDefault();
    Session.acceptLegalDoc(SessionStore.cachedUsername, SessionStore.cachedPassword, LegalDocStore.legalDocId);
  };
});
