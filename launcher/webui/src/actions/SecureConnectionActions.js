import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Core as C, SecureConnection as A, Session as S } from '../constants/index.js';
import { showLoader, hideLoader, openModal, closeModal } from '../utils/ui.js';
import Session from './SessionActions.js';

export const SECURE_CONNECTION_MODAL = '#rvn-secureconnection-modal';

export default class SecureConnection {
  static openSecureConnectionModal() {
    dispatcher.dispatch({ actionType: C.SECURE_CONNETION_MODAL_OPENED });
    return openModal(SECURE_CONNECTION_MODAL);
  }

  static closeSecureConnectionModal() {
    return closeModal(SECURE_CONNECTION_MODAL).then(() => dispatcher.dispatch({ actionType: C.SECURE_CONNETION_MODAL_CLOSED }));
  }

  static setAcceptance(accepted) { dispatcher.dispatch({ actionType: A.SECURE_CONNECTION_SET_ACCEPTANCE, accepted }); }

  static fetchCertificate() {
    return ClientExtension.Core.getCertInfo().then((certificateInfo) => certificateInfo, () => null)
      .then((certificateInfo) => dispatcher.dispatch({ actionType: A.SECURE_CONNECTION_CERT, certificateInfo }));
  }

  // keepCheck true keeps the pinned-key check; false lets the library go on without it.
  static async setConnectionSetting(keepCheck) {
    await showLoader();
    await ClientExtension.Core.setSecureConnect(keepCheck).catch(() => {});
    const hasValidAuthToken = await Session.validateToken();
    dispatcher.dispatch({ actionType: S.SESSION_VALIDATE_TOKEN, hasValidAuthToken });
    await SecureConnection.closeSecureConnectionModal();
    await hideLoader();
    dispatcher.dispatch({ actionType: A.SECURE_CONNECTION_CHECKED });
  }
}
