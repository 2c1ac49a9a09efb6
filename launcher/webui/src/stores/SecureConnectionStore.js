import BaseStore from './BaseStore.js';
import { SecureConnection as A } from '../constants/index.js';

export default new BaseStore(() => ({
  hasSecureConnection: false, hasInternetConnection: true, connectionChecked: false,
  isInsecureConnectionAccepted: false, certificateInfo: null,
}), {
  [A.SECURE_CONNECTION_SET_ACCEPTANCE](a) { this.isInsecureConnectionAccepted = a.accepted; },
  [A.SECURE_CONNECTION_CHECKED]() { this.connectionChecked = true; },
  [A.SECURE_CONNECTION_CERT](a) { this.certificateInfo = a.certificateInfo; },
  [A.CONNECTION_STATUS_CHANGED](a) { this.hasInternetConnection = a.hasInternetConnection; return false; },
});
