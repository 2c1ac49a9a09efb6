import BaseStore from './BaseStore.js';
import { Drawer as A, Session as S } from '../constants/index.js';

export default new BaseStore(() => ({ isOpen: false, filteredGames: null }), {
  [A.DRAWER_TOGGLE]() { this.isOpen = !this.isOpen; },
  [A.DRAWER_UPDATE_PRODUCTS](a) { this.filteredGames = a.filteredGames; },
  [S.SESSION_DESTROY_SUCCESS]() { this.isOpen = false; },
});
