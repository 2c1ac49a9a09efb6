import BaseStore from './BaseStore.js';
import { GlobalSettings as A } from '../constants/index.js';

export default new BaseStore(() => ({ openOnStartup: true, startMinimized: false, saveInProgress: false }), {
  [A.GLOBAL_SETTINGS_SHOW_MODAL](a) { this.saveInProgress = false; this.openOnStartup = a.openOnStartup; this.startMinimized = a.startMinimized; },
  [A.GLOBAL_SETTINGS_HIDE_MODAL]() { this.saveInProgress = false; },
  [A.GLOBAL_SETTINGS_SAVE_PROCESSING]() { this.saveInProgress = true; },
  [A.GLOBAL_SETTINGS_SAVE_SUCCESS](a) { this.saveInProgress = false; this.openOnStartup = a.openOnStartup; this.startMinimized = a.startMinimized; },
  [A.GLOBAL_SETTINGS_SAVE_FAILURE]() { this.saveInProgress = false; },
});
