// The signed-in view: account details, catalogue, favourites, first selection.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Session as S, Game as G, Drawer as D, Cache as K } from '../constants/index.js';
import ProductStore from '../stores/ProductStore.js';
import SessionStore from '../stores/SessionStore.js';
import DrawerStore from '../stores/DrawerStore.js';
import Session from './SessionActions.js';
import Product, { sendGamePageView } from './ProductActions.js';
import { VisorAlert } from './AlertActions.js';
import { fetchAllGames, fetchGameNews, fetchGameServerStatus } from '../scripts/api.js';
import { sendGAEvent } from '../scripts/analytics.js';
import { config } from '../scripts/runtime-config.js';
import { t } from '../utils/core.js';
import Logger from '../scripts/logger.js';

function parseList(text) {
  if (!text) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

const en = (field) => (field ? field[config.defaultLocale || 'en'] : undefined);

// Listed in the bar and the drawer: owned, or visible when not owned.
export function isListed(game) { return Boolean(game && (game.userOwns || en(game.visibleIfUnowned) === true)); }

export function catalogueOrder() {
  return ProductStore.sort || Object.keys(ProductStore.games || {});
}

// The older product-id list comes first; it is emptied only after the merged
// list has been written, so a failed write loses nothing.
export async function mergeFavorites(games) {
  const byProduct = new Map(Object.entries(games || {}).map(([uuid, g]) => [String(g.productId), uuid]));
  const older = parseList(await ClientExtension.Cache.getUser(K.FAVORITES_CACHE))
    .map((id) => byProduct.get(String(id))).filter(Boolean);
  const first = [...new Set(older)];
  const newer = parseList(await ClientExtension.Cache.getUser(K.USER_FAVORITES)).filter((u) => !first.includes(u));
  const favorites = [...first, ...new Set(newer)];
  const written = await ClientExtension.Cache.setUser(K.USER_FAVORITES, JSON.stringify(favorites));
  if (written === 0 && first.length) await ClientExtension.Cache.setUser(K.FAVORITES_CACHE, '');
  return favorites;
}

export function saveFavorites(favorites) {
  return ClientExtension.Cache.setUser(K.USER_FAVORITES, JSON.stringify(favorites));
}

export default class Games {
  static async loadSignedInView() {
    try {
      await Session.setDetails();
      await fetchAllGames();
      const games = ProductStore.games || {};
      let favorites = await mergeFavorites(games);
      if (favorites.length) {
        dispatcher.dispatch({ actionType: S.RECEIVED_USER_FAVORITES, userFavorites: favorites });
      } else {
        favorites = catalogueOrder().filter((uuid) => isListed(games[uuid]));
        dispatcher.dispatch({ actionType: S.RECEIVED_USER_FAVORITES, userFavorites: favorites });
      }
      let seen = {};
      try {
        const text = await ClientExtension.Cache.getUser(K.PATCH_NOTES_SEEN);
        const v = text ? JSON.parse(text) : {};
        seen = v && typeof v === 'object' && !Array.isArray(v) ? v : {};
      } catch {
        seen = {};
      }
      dispatcher.dispatch({ actionType: S.RECEIVED_PATCH_NOTES_SEEN, patchNotesSeen: seen });
      const first = favorites.find((uuid) => games[uuid]) ||
        catalogueOrder().find((uuid) => en(games[uuid] && games[uuid].visibleIfUnowned) === true);
      if (!first) return;
      dispatcher.dispatch({ actionType: G.FETCH_SELECTED_GAME_SUCCESS, selectedGameId: first, selectedProductId: games[first].productId });
      fetchGameNews();
      fetchGameServerStatus(first);
      sendGamePageView(games[first]);
    } catch (e) {
      Logger.warn('Loading the signed-in view failed', e && e.message);
      VisorAlert.enqueue(t('visorAlert.message.error'));
    }
  }

  static select(gameUuid) {
    if (ProductStore.selectedGameId === gameUuid || ProductStore.isTransitioning) return Promise.resolve(false);
    if (DrawerStore.isOpen) Games.toggleDrawer();
    return Product.transition(gameUuid).then(() => true);
  }

  static toggleDrawer() {
    dispatcher.dispatch({ actionType: D.DRAWER_TOGGLE });
    sendGAEvent('Navigation', 'All Games', 'View');
  }

  static filter(value) {
    const games = ProductStore.games || {};
    const filteredGames = value === 'All' ? null : catalogueOrder().filter((uuid) => {
      const list = en(games[uuid] && games[uuid].launcherFilters) || [];
      return list.some((f) => f && f.fields && en(f.fields.name) === value);
    });
    dispatcher.dispatch({ actionType: D.DRAWER_UPDATE_PRODUCTS, filteredGames });
  }

  static async moveFavorite(uuid, position) {
    const list = (SessionStore.favorites || []).filter((u) => u !== uuid);
    list.splice(Math.max(0, Math.min(position, list.length)), 0, uuid);
    await saveFavorites(list);
    dispatcher.dispatch({ actionType: S.ADD_FAVORITE, favorites: list });
    return list;
  }

  static async removeFavorite(uuid) {
    const index = (SessionStore.favorites || []).indexOf(uuid);
    if (index < 0) return;
    const list = SessionStore.favorites.filter((_, i) => i !== index);
    await saveFavorites(list);
    dispatcher.dispatch({ actionType: S.REMOVE_FAVORITE, index });
  }
}
