// Before a game starts: every pending legal document, first the platform's,
// then the game's own, is shown and accepted; then the launch.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { ProductLegalDocs as L, Cache as K } from '../constants/index.js';
import { ProductLegalDocsStore } from '../stores/GameModalStores.js';
import { VisorAlert } from './AlertActions.js';
import { t, tEnglish } from '../utils/core.js';
import { showLoader, hideLoader, openModal, closeModal } from '../utils/ui.js';
import { get } from '../scripts/http.js';
import Logger from '../scripts/logger.js';

export const LEGAL_DOCS_MODAL = '#rvn-product-legaldocs';

const documents = (productId, getAccepted) => ClientExtension.User.getLegalDocs(productId, getAccepted).catch(() => null);

function scrollDocumentToTop() {
  const view = globalThis.document && document.querySelector('#legaldoc-content');
  if (view) view.scrollTop = 0;
}

export default class Launch {
  static async preLaunch(productId) {
    await showLoader();
    if (await documents(0, false)) {
      await Launch.getFirstPendingLegalDoc();
      return;
    }
    const all = await documents(productId, true);
    if (!all) {
      await hideLoader();
      await Launch.launch(productId);
      return;
    }
    dispatcher.dispatch({ actionType: L.PRODUCT_ALL_LEGALDOCS, allLegalDocs: all });
    const pending = await documents(productId, false);
    if (!pending) {
      await hideLoader();
      await Launch.launch(productId);
      return;
    }
    // The previously accepted ones are worked out once a run.
    if (!ProductLegalDocsStore.pendingLegalDocs.length) {
      dispatcher.dispatch({ actionType: L.PRODUCT_PENDING_LEGALDOCS, pendingLegalDocs: pending });
    }
    await Launch.getFirstPendingLegalDoc();
  }

  static async getFirstPendingLegalDoc() {
    try {
      const record = await ClientExtension.User.getFirstPendingLegalDoc();
      await Launch.getLegalDocData(record, false);
      openModal(LEGAL_DOCS_MODAL);
    } catch (e) {
      Logger.warn('The pending document could not be shown', e && e.message);
      await hideLoader();
      VisorAlert.enqueue(t('visorAlert.message.errorAcceptingLegalDoc'), 'error');
    }
    scrollDocumentToTop();
    await hideLoader();
  }

  static async getLegalDocData(record, isPreviousLegalDoc) {
    const reply = await get(record.url);
    if (reply.status < 200 || reply.status > 399) throw new Error('status ' + reply.status);
    dispatcher.dispatch({
      actionType: L.PRODUCT_LEGALDOC_SHOW_NEXT, type: record.doctype, url: record.url, id: parseInt(record.id, 10),
      content: reply.body, isPreviousLegalDoc,
    });
  }

  // Accepted or refused, the flow runs again: the next document, the same
  // one again, or the launch.
  static async acceptPendingLegalDoc(productId, docId) {
    try {
      await ClientExtension.User.acceptLegalDocById(docId);
      await closeModal(LEGAL_DOCS_MODAL);
    } catch {
      VisorAlert.enqueue(t('visorAlert.message.errorAcceptingLegalDoc'), 'error');
    }
    await Launch.preLaunch(productId);
  }

  static clearPreviousLegalDocs() { dispatcher.dispatch({ actionType: L.PRODUCT_CLEAR_PREVIOUS_LEGALDOCS }); }

  static setLaunched(productId) { return ClientExtension.Cache.setProduct(productId, K.GAME_INITIAL_LAUNCH, true); }

  // The launched mark is stored before every launch request; the launch is
  // asked for even when the mark could not be stored.
  static async launch(productId) {
    const marked = await Launch.setLaunched(productId).then(() => true, () => false);
    const launched = await ClientExtension.Game.launch(productId).then(() => true, () => false);
    if (launched) Launch.clearPreviousLegalDocs();
    if (marked && launched) return true;
    ClientExtension.Core.logMessage(tEnglish('downloadManager.launchGameError'), productId).catch(() => {});
    VisorAlert.enqueue(t('downloadManager.launchGameError'), 'error');
    return false;
  }
}

export class ProductLegalDocs {
  static async cancel() {
    dispatcher.dispatch({ actionType: L.PRODUCT_LEGALDOC_CANCEL });
    scrollDocumentToTop();
    await closeModal(LEGAL_DOCS_MODAL);
  }

  static toggleAcceptance(accepted) { dispatcher.dispatch({ actionType: L.PRODUCT_LEGALDOC_TOGGLE_ACCEPTANCE, accepted }); }
  static toggleAgeGateAcceptance(accepted) { dispatcher.dispatch({ actionType: L.PRODUCT_LEGALDOC_TOGGLE_AGE_GATE, accepted }); }
  static toggleLegalDoc(shown) { dispatcher.dispatch({ actionType: L.PRODUCT_LEGALDOC_TOGGLE_LEGALDOC, shown }); }
}
