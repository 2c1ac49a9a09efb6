import BaseStore from './BaseStore.js';
import { Page as A } from '../constants/index.js';

// Its change is the page's signal to re-read every store.
export default new BaseStore(() => ({}), { [A.PAGE_LOAD_DATA_END]() {} });
