// Documents the account must accept before sign-in completes.
import BaseStore from './BaseStore.js';
import { LegalDoc as A } from '../constants/index.js';
import { legalDocName } from '../utils/core.js';

export default new BaseStore(() => ({
  legalDocId: null, legalDocType: null, legalDocUrl: null, legalDocName: null, legalDocContent: null, isLegalDocAccepted: false,
}), {
  [A.LEGAL_DOC_SHOW_NEXT](a) {
    this.legalDocId = a.id;
    this.legalDocType = a.type;
    this.legalDocUrl = a.url;
    this.legalDocContent = a.content;
    this.legalDocName = legalDocName(a.type, false);
    this.isLegalDocAccepted = false;
    return false;
  },
  [A.LEGAL_DOC_TOGGLE_ACCEPTANCE](a) { this.isLegalDocAccepted = a.accepted; },
});
