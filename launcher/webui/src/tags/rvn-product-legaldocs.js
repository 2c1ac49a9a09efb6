import riot from 'riot';
import { ProductLegalDocsStore } from '../stores/GameModalStores.js';
import { ProductLegalDocs } from '../actions/LaunchActions.js';
import Product from '../actions/ProductActions.js';

// A pending document to accept before the game starts.
riot.tag('rvn-product-legaldocs', `
  <div id="rvn-product-legaldocs" class="rvn-modal-container">
    <div class="rvn-modal wide">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ isPreviousLegalDoc ? t('legal.beta.notification') : legalDocName }</h3>
      <div if="{ isPreviousLegalDoc }" id="beta-agreement">
        <p>{ t('legal.softwareSubjectTo', { document: legalDocName }) }</p>
        <p>{ t('legal.previouslyAcceptedAgreement') }</p>
        <p>{ t('legal.pressOkToContinue') }</p>
        <button class="button secondary" onclick="{ toggleShown }">{ t(isLegalDocShown ? 'legal.hideLegalDoc' : 'legal.showLegalDoc') }</button>
      </div>
      <div id="legaldoc-content" class="legal-doc-content { show: !isPreviousLegalDoc || isLegalDocShown, previous: isPreviousLegalDoc }">
        <rvn-raw content="{ legalDocContent }"></rvn-raw>
      </div>
      <button class="button secondary print" onclick="{ print }"><i class="fa fa-print"></i> { t('misc.print') }</button>
      <div if="{ isPreviousLegalDoc }" class="modal-actions"><button id="previous-legal-ok" class="button" onclick="{ again }">{ t('nav.signedIn.ok') }</button></div>
      <div if="{ !isPreviousLegalDoc }" class="current-doc">
      <label class="accept"><input id="accept-legal" type="checkbox" __checked="{ isCurrentLegalDocAccepted }" onchange="{ toggle }">
        { t('legal.iHaveReadAndAgreeToTheDocumentAbove', { document: legalDocName }) }</label>
      <label if="{ isBeta }" class="accept"><input id="accept-legal-age-gate" type="checkbox" __checked="{ isCurrentLegalDocAgeGateAccepted }"
        onchange="{ toggleAge }"> { t('legal.iAm18OrOlder') }</label>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button id="continue-legal" class="button" __disabled="{ !canAccept }" onclick="{ accept }">{ t('misc.accept') }</button>
      </div>
      </div>
    </div>
  </div>`, function (opts) {
  this.getState = () => ({
    legalDocName: ProductLegalDocsStore.legalDocName,
    legalDocContent: ProductLegalDocsStore.legalDocContent,
    legalDocId: ProductLegalDocsStore.legalDocId,
    isCurrentLegalDocAccepted: ProductLegalDocsStore.isCurrentLegalDocAccepted,
    isCurrentLegalDocAgeGateAccepted: ProductLegalDocsStore.isCurrentLegalDocAgeGateAccepted,
    isBeta: String(ProductLegalDocsStore.legalDocType || '').toLowerCase() === 'beta',
    isPreviousLegalDoc: ProductLegalDocsStore.isPreviousLegalDoc === true,
    isLegalDocShown: ProductLegalDocsStore.isLegalDocShown,
  });
  this.subscribe([ProductLegalDocsStore]);
  this.on('update', () => {
    this.canAccept = this.isCurrentLegalDocAccepted && (!this.isBeta || this.isCurrentLegalDocAgeGateAccepted);
  });
  this.toggle = (e) => ProductLegalDocs.toggleAcceptance(e.target.checked);
  this.toggleAge = (e) => ProductLegalDocs.toggleAgeGateAcceptance(e.target.checked);
  this.cancel = (e) => { e.preventDefault(); ProductLegalDocs.cancel(); };
  this.toggleShown = (e) => { e.preventDefault(); ProductLegalDocs.toggleLegalDoc(!ProductLegalDocsStore.isLegalDocShown); };
  // A document accepted before, shown once more: OK goes on with the launch.
  this.again = (e) => { e.preventDefault(); ProductLegalDocs.cancel().then(() => Product.preLaunch(opts.gameLauncherId)); };
  this.print = (e) => { e.preventDefault(); globalThis.print(); };
  this.accept = (e) => {
    e.preventDefault();
    if (!this.canAccept) return;
    Product.acceptPendingLegalDoc(opts.gameLauncherId, this.legalDocId);
  };
});
