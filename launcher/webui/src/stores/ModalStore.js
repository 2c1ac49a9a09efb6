import BaseStore from './BaseStore.js';
import { Modal as A } from '../constants/index.js';

export default new BaseStore(() => ({ currentModal: null }), {
  [A.MODAL_SET_CURRENT](a) { this.currentModal = a.currentModal; return false; },
});
