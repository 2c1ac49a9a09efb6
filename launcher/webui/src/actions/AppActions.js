// The menu's refresh.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Page as P } from '../constants/index.js';
import ProductStore from '../stores/ProductStore.js';
import { VisorAlert } from './AlertActions.js';
import { fetchLauncherCoreData, fetchAllGames, fetchGameNews } from '../scripts/api.js';
import { showLoader, hideLoader, hidePage, showPage } from '../utils/ui.js';
import Games, { catalogueOrder } from './GamesActions.js';
import { config } from '../scripts/runtime-config.js';
import { t } from '../utils/core.js';
import Logger from '../scripts/logger.js';

export default class App {
  static async refresh() {
    try {
      await showLoader();
      await ClientExtension.Game.refreshAllGameInfo().catch((e) => Logger.warn(e));
      await Promise.all([
        ClientExtension.Game.refreshEntitlements().catch(() => VisorAlert.enqueue(t('visorAlert.message.errorRefreshingEntitlements'))),
        Promise.resolve(fetchLauncherCoreData()),
        ClientExtension.Core.checkForClientUpdate().catch((e) => Logger.warn(e)),
        fetchAllGames(),
        fetchGameNews(),
      ]);
      await hidePage('#rvn-product-content');
      dispatcher.dispatch({ actionType: P.PAGE_LOAD_DATA_END });
      await showPage('#rvn-product-content');
      const selected = ProductStore.selectedGame;
      if (selected) {
        const entitled = await ClientExtension.Product.entitledToProduct(ProductStore.selectedProductId)
          .then((r) => r.isEntitled === true, () => false);
        const visible = selected.visibleIfUnowned && selected.visibleIfUnowned[config.defaultLocale || 'en'] === true;
        if (!entitled && !visible) {
          const games = ProductStore.games || {};
          const owned = catalogueOrder().find((uuid) => games[uuid] && games[uuid].userOwns);
          if (owned) await Games.select(owned);
        }
      }
    } catch (e) {
      Logger.warn('Refresh failed', e && e.message);
    }
    await hideLoader();
  }
}
