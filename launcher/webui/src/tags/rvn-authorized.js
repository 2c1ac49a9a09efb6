import riot from 'riot';
import PageStore from '../stores/PageStore.js';
import CoreStore from '../stores/CoreStore.js';
import SessionStore from '../stores/SessionStore.js';
import ProductStore from '../stores/ProductStore.js';
import OperationManagerStore from '../stores/OperationManagerStore.js';
import { SystemRequirementsModalStore } from '../stores/GameModalStores.js';
import DrawerStore from '../stores/DrawerStore.js';
import Games from '../actions/GamesActions.js';

// The signed-in view: favourites bar and drawer on the left, the selected
// game on the right.
riot.tag('rvn-authorized', `
  <div id="rvn-authorized">
    <div id="games">
      <rvn-gameslist if="{ gamesLoaded }" drawer-is-open="{ drawerIsOpen }" favorites="{ favorites }" games="{ games }"
        filtered-games="{ filteredGames }" filters="{ filters }" current-operation-product-id="{ currentOperationProductId }"
        current-operation-progress="{ currentOperationProgress }" current-operation-hours-remaining="{ currentOperationHoursRemaining }"
        current-operation-minutes-remaining="{ currentOperationMinutesRemaining }" current-operation-seconds-remaining="{ currentOperationSecondsRemaining }"
        current-operation-total-time-remaining-in-seconds="{ currentOperationTotalTimeRemainingInSeconds }"
        is-transitioning="{ isTransitioning }" selected-game-id="{ selectedGameId }" sort="{ sort }"></rvn-gameslist>
      <rvn-productcontent if="{ selectedGameId }" selected-game-id="{ selectedGameId }" selected-game="{ selectedGame }"
        games="{ games }" is-product-transitioning="{ isTransitioning }" is-client-visible="{ isClientVisible }"></rvn-productcontent>
    </div>
    <rvn-sessiondestroymodal></rvn-sessiondestroymodal>
  </div>`, function () {
  this.getState = () => ({
    games: ProductStore.games,
    sort: ProductStore.sort,
    filters: ProductStore.filters,
    selectedGameId: ProductStore.selectedGameId,
    selectedGame: ProductStore.selectedGame,
    isTransitioning: ProductStore.isTransitioning,
    favorites: SessionStore.favorites,
    gamesLoaded: ProductStore.games !== null && SessionStore.favorites !== null,
    drawerIsOpen: DrawerStore.isOpen,
    filteredGames: DrawerStore.filteredGames,
    isClientVisible: CoreStore.isClientVisible,
    isProductSystemRequirementsVisible: SystemRequirementsModalStore.isProductSystemRequirementsVisible,
    ...Object.fromEntries(Object.entries(OperationManagerStore).filter(([k]) => k.startsWith('currentOperation'))),
  });
  this.subscribe([PageStore, CoreStore, SessionStore, ProductStore, OperationManagerStore, SystemRequirementsModalStore, DrawerStore]);
  this.on('mount', () => { Games.loadSignedInView(); });
});
