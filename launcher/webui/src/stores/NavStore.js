import BaseStore from './BaseStore.js';
import { Nav as A } from '../constants/index.js';

export default new BaseStore(() => ({ isLogoMenuVisible: false, isLogoMenuAnimating: false }), {
  [A.LOGO_MENU_ANIMATING]() { this.isLogoMenuAnimating = true; },
  [A.LOGO_MENU_VISIBLE]() { this.isLogoMenuVisible = true; this.isLogoMenuAnimating = false; },
  [A.LOGO_MENU_HIDDEN]() { this.isLogoMenuVisible = false; this.isLogoMenuAnimating = false; },
});
