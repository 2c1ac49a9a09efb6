import BaseStore from './BaseStore.js';
import { ProductSocial as A } from '../constants/index.js';

export default new BaseStore(() => ({ isSocialMenuVisible: false, isSocialMenuAnimating: false }), {
  [A.PRODUCT_SOCIAL_MENU_ANIMATING]() { this.isSocialMenuAnimating = true; },
  [A.PRODUCT_SOCIAL_SHOW_MENU]() { this.isSocialMenuVisible = true; this.isSocialMenuAnimating = false; },
  [A.PRODUCT_SOCIAL_HIDE_MENU]() { this.isSocialMenuVisible = false; this.isSocialMenuAnimating = false; },
});
