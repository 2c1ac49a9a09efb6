// Signing in and out. The typed password goes to native code and into the
// session store only; it is never logged or cached.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Session as S, LegalDoc as L, Page as P } from '../constants/index.js';
import { VisorAlert } from './AlertActions.js';
import SessionStore from '../stores/SessionStore.js';
import { t } from '../utils/core.js';
import { get } from '../scripts/http.js';
import { sendGAEvent, setUserId } from '../scripts/analytics.js';
import { showLoader, hideLoader, animate, expandIn, hidePage, showPage, closeModal } from '../utils/ui.js';
import Logger from '../scripts/logger.js';

const LOGIN = '#rvn-login';
const OTP = '#rvn-otp-container';
const LEGAL = '#rvn-legaldocs-container';
const AUTH = '#rvn-authorization';
const pageEnd = () => dispatcher.dispatch({ actionType: P.PAGE_LOAD_DATA_END });

async function showSignedIn() {
  await hidePage(AUTH);
  pageEnd();
  await showPage(AUTH);
  await hideLoader();
}

async function showStep(selector) {
  pageEnd();
  await expandIn(selector);
  await hideLoader();
}

export default class Session {
  static async create(username, password, remember) {
    dispatcher.dispatch({ actionType: S.SESSION_CREATE_PROCESSING, username, password, rememberUsername: remember });
    sendGAEvent('Account', 'Authenticate', 'Login - Panel');
    await showLoader();
    ClientExtension.User.setSavedUsername(remember ? username : '').catch(() => {});
    let outcome;
    try {
      await ClientExtension.User.login(username, password);
      dispatcher.dispatch({ actionType: S.SESSION_CREATE_SUCCESS });
      outcome = 'signedIn';
    } catch (code) {
      const [email, device, legal] = await Promise.all([
        ClientExtension.Core.isUnverifiedEmailError(code),
        ClientExtension.Core.isUnverifiedDeviceError(code),
        ClientExtension.Core.isUnacceptedLegalDocsError(code),
      ]);
      if (email) {
        dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_EMAIL });
        VisorAlert.enqueue(t('visorAlert.message.unverifiedEmailError', {
          customerSupport: t('visorAlert.message.unverifiedEmailErrorCustomerSupportLink'),
          resendEmail: t('visorAlert.message.unverifiedEmailErrorResendEmailLink'),
          interpolation: { escapeValue: false },
        }), 'error', false);
        outcome = 'failure';
      } else if (device) {
        dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_OTP });
        outcome = 'otp';
      } else if (legal) {
        outcome = await Session.getPendingLegalDoc(username, password);
      } else {
        dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_OTHER });
        VisorAlert.enqueue(t('visorAlert.message.errorSigningIn'));
        outcome = 'failure';
      }
    }
    if (outcome === 'failure') {
      await hideLoader();
      return outcome;
    }
    await animate(LOGIN, { opacity: 0 }, { display: 'none' });
    if (outcome === 'legal') await showStep(LEGAL);
    else if (outcome === 'otp') await showStep(OTP);
    else await showSignedIn();
    return outcome;
  }

  // Outcome "legal" (a document to accept), "signedIn" or "failure".
  static async getPendingLegalDoc(username, password) {
    let pending = null;
    try {
      pending = await ClientExtension.User.getLegalDocs(0, false);
    } catch {
      pending = null;
    }
    if (pending) {
      let doc;
      try {
        doc = await ClientExtension.User.getFirstPendingLegalDoc();
      } catch {
        dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_OTHER });
        VisorAlert.enqueue(t('visorAlert.message.invalidLegalDoc'));
        return 'failure';
      }
      let reply;
      try {
        reply = await get(doc.url);
      } catch {
        reply = null;
      }
      if (!reply || reply.status < 200 || reply.status > 399) {
        dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_OTHER });
        VisorAlert.enqueue(t('visorAlert.message.errorFetchingLegalDocument'));
        return 'failure';
      }
      dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_LEGAL });
      dispatcher.dispatch({ actionType: L.LEGAL_DOC_SHOW_NEXT, type: doc.doctype, url: doc.url, id: parseInt(doc.id, 10), content: reply.body });
      return 'legal';
    }
    try {
      await ClientExtension.User.login(username, password);
      dispatcher.dispatch({ actionType: S.SESSION_CREATE_SUCCESS });
      return 'signedIn';
    } catch {
      dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_OTHER });
      VisorAlert.enqueue(t('visorAlert.message.errorSigningIn'));
      return 'failure';
    }
  }

  static async otp(username, password, code) {
    dispatcher.dispatch({ actionType: S.SESSION_DISABLE_SUBMIT });
    await showLoader();
    let outcome;
    try {
      await ClientExtension.User.authorizeOnDevice(username, password, code);
      dispatcher.dispatch({ actionType: S.SESSION_CREATE_SUCCESS });
      outcome = 'signedIn';
    } catch (c) {
      if (await ClientExtension.Core.isUnacceptedLegalDocsError(c)) {
        outcome = await Session.getPendingLegalDoc(username, password);
      } else {
        dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_OTHER });
        VisorAlert.enqueue(t('visorAlert.message.errorVerifyingDevice'));
        outcome = 'failure';
      }
    }
    await animate(OTP, { opacity: 0 }, { display: 'none' });
    if (outcome === 'legal') await showStep(LEGAL);
    else if (outcome === 'signedIn') await showSignedIn();
    else {
      await hideLoader();
      pageEnd();
      await expandIn(LOGIN);
    }
    return outcome;
  }

  static async acceptLegalDoc(username, password, docId) {
    dispatcher.dispatch({ actionType: S.SESSION_DISABLE_SUBMIT });
    await showLoader();
    let outcome;
    try {
      await ClientExtension.User.acceptLegalDocById(docId);
      outcome = await Session.getPendingLegalDoc(username, password);
    } catch {
      dispatcher.dispatch({ actionType: S.SESSION_CREATE_FAILURE_LEGAL });
      VisorAlert.enqueue(t('visorAlert.message.errorAcceptingLegalDoc'));
      outcome = 'failure';
    }
    if (outcome === 'legal') {
      await animate(LEGAL, { opacity: 0 });
      pageEnd();
      const view = globalThis.document && document.querySelector('#rvn-legaldocs-container .legal-doc-content');
      if (view) view.scrollTop = 0;
      await expandIn(LEGAL);
      await hideLoader();
    } else if (outcome === 'signedIn') {
      await animate(LEGAL, { opacity: 0 }, { display: 'none' });
      await showSignedIn();
    } else {
      await hideLoader();
    }
    return outcome;
  }

  // Settles in every case; a failure leaves the user signed in.
  static async destroy() {
    dispatcher.dispatch({ actionType: S.SESSION_DISABLE_SUBMIT });
    await showLoader();
    let savedUsername;
    try {
      [, savedUsername] = await Promise.all([ClientExtension.User.logout(), ClientExtension.User.getSavedUsername()]);
    } catch {
      dispatcher.dispatch({ actionType: S.SESSION_DESTROY_FAILURE });
      VisorAlert.enqueue(t('visorAlert.message.errorSigningOut'));
      await hideLoader();
      return false;
    }
    dispatcher.dispatch({ actionType: S.SESSION_DESTROY_SUCCESS, savedUsername });
    await hidePage(AUTH);
    const confirm = globalThis.document && document.querySelector('#rvn-session-destroy-modal');
    if (confirm) await closeModal(confirm);
    pageEnd();
    await showPage(AUTH);
    await expandIn(LOGIN);
    await hideLoader();
    return true;
  }

  static async setDetails() {
    const account = await ClientExtension.User.getAccountDetails().catch(() => false);
    if (!account) return false;
    setUserId(account.account_id);
    dispatcher.dispatch({ actionType: S.SESSION_CREATE_SUCCESS_SET_DETAILS, username: account.username, avatar: account.avatar });
    return true;
  }

  static validateToken() { return ClientExtension.User.authorizeFromToken().then(() => true, () => false); }

  // The resend link inside the unverified-e-mail alert.
  static resendVerificationEmail() {
    return ClientExtension.Core.resendVerificationEmail(SessionStore.cachedUsername).then(() => true, () => {
      Logger.warn('Unable to resend the verification e-mail');
      return false;
    });
  }
}
