import BaseStore from './BaseStore.js';
import { I18n as A } from '../constants/index.js';

export default new BaseStore(() => ({}), { [A.I18N_LANGUAGE_CHANGED]() {} });
