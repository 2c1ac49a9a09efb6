import riot from 'riot';
import Games, { isListed, catalogueOrder } from '../actions/GamesActions.js';
import OperationManager from '../actions/OperationManagerActions.js';
import CoreStore from '../stores/CoreStore.js';
import Constants from '../constants/index.js';
import { config } from '../scripts/runtime-config.js';
import { t, localised, addHttpProtocol, timeRemainingText } from '../utils/core.js';
import { animate } from '../utils/ui.js';

const { OPERATING_STATES, PAUSED_STATES, labelKey } = Constants.Product;
const INSTALLING = ['installing', 'installing_update', 'installing_required_update'];
export const REMOVE_BEYOND_PX = 90;
const OPEN_EASING = [0.175, 0.885, 0.32, 1.275];
const CLOSE_EASING = [0.6, -0.28, 0.735, 0.045];

function assetUrl(field) {
  const en = config.defaultLocale || 'en';
  const a = field && (field[en] || Object.values(field)[0]);
  const file = a && a.fields && a.fields.file;
  return file ? addHttpProtocol((file[en] || Object.values(file)[0] || {}).url) : false;
}

riot.tag('rvn-gameslist', `
  <div id="rvn-gameslist">
    <div id="rvn-favorites-container">
      <ul id="rvn-favorites" class="favorites" ondragover="{ dragOver }" ondrop="{ drop }">
        <li each="{ fav in favoriteItems }" class="favorite { active: fav.active }" id="favorite-{ fav.uuid }" data-id="{ fav.uuid }"
          draggable="true" ondragstart="{ parent.dragStartFavorite }" ondragend="{ parent.dragEnd }" onclick="{ parent.selectFavorite }"
          title="{ fav.title }">
          <img class="favorite-icon" riot-src="{ fav.icon }" alt="" draggable="false">
          <span class="active-indicator" riot-style="background-color: { fav.color }"></span>
          <span if="{ fav.tracked }" class="operation-overlay" riot-style="{ fav.overlay }"></span>
        </li>
      </ul>
      <button id="all-games" class="all-games" onclick="{ toggleDrawer }"><i class="fa fa-th"></i><span>{ t('drawer.allGames') }</span></button>
    </div>
    <div id="rvn-drawer-container">
      <div id="rvn-drawer">
        <div class="drawer-header">
          <h4>{ t('games.game_plural') }</h4>
          <button class="close-button" onclick="{ toggleDrawer }" aria-label="close"><i class="fa fa-times"></i></button>
        </div>
        <select id="drawer-filter" onchange="{ filter }">
          <option value="All" __selected="{ filterValue === 'All' }">{ t('games.type.all') }</option>
          <option each="{ f in filterOptions }" value="{ f.value }" __selected="{ f.value === parent.filterValue }">{ f.text }</option>
        </select>
        <ul class="drawer-list">
          <li each="{ g in drawerItems }" class="drawer-product game-draggable" id="drawer-{ g.uuid }" draggable="true"
            data-drag-image="{ g.icon }" data-product-id="{ g.productId }" ondragstart="{ parent.dragStartDrawer }" ondragend="{ parent.dragEnd }"
            onclick="{ parent.selectDrawer }">
            <div class="cover { active-operation: g.tracked, operation-paused: g.paused }" riot-style="background-image: url('{ g.icon }')">
              <img class="box-art" riot-src="{ g.boxArt }" alt="" draggable="false">
              <span if="{ g.owned && g.update }" class="update-overlay"><i class="fa fa-arrow-circle-down"></i></span>
              <span if="{ g.tracked && g.pausable }" class="pause-overlay" onclick="{ parent.pause }"><i class="fa fa-pause"></i></span>
              <span if="{ g.tracked }" class="resume-overlay" onclick="{ parent.resume }"><i class="fa fa-play"></i></span>
            </div>
            <div if="{ !g.busy }" class="drawer-product-info">
              <span class="title">{ g.title }</span>
              <span class="state">{ g.stateLine }</span>
            </div>
            <div if="{ g.busy }" class="drawer-product-progress">
              <div class="progress"><span class="meter" riot-style="width: { g.percent }%"></span></div>
              <span class="state">{ g.stateLabel }</span> <span class="percent">{ g.percent }%</span>
              <span class="time">{ g.timeText }</span>
            </div>
          </li>
        </ul>
      </div>
    </div>
  </div>`, function (opts) {
  const o = (name) => opts[name];
  const en = () => config.defaultLocale || 'en';
  const lang = () => CoreStore.languageCode;
  let drag = null;
  // The bar keeps its own copy, taken on mount and changed by drag and drop.
  let favorites = null;
  const placeholder = document.createElement('li');
  placeholder.className = 'favorite favorite-placeholder';
  placeholder.appendChild(document.createElement('img'));

  const listed = (uuid) => isListed((o('games') || {})[uuid]);
  this.on('mount', () => { favorites = (o('favorites') || []).slice(); this.update(); });
  this.on('update', () => {
    const games = o('games') || {};
    if (favorites === null || (o('favorites') && o('favorites').join() !== favorites.join())) favorites = (o('favorites') || []).slice();
    const trackedId = o('currentOperationProductId') ?? o('current-operation-product-id');
    const progress = Number(o('currentOperationProgress') ?? o('current-operation-progress')) || 0;
    this.favoriteItems = favorites.filter(listed).map((uuid) => {
      const g = games[uuid];
      const tracked = trackedId !== null && trackedId !== undefined && g.productId === trackedId;
      return {
        uuid, active: uuid === (o('selectedGameId') ?? o('selected-game-id')), icon: assetUrl(g.launcherIcon),
        color: localised(g.primaryColor, en()) || '#ffffff', tracked, title: t(localised(g.title, lang(), en()) || ''),
        overlay: 'background: linear-gradient(to top, #18b172 ' + progress + '%, transparent ' + progress + '%)',
      };
    });
    const order = (o('filteredGames') ?? o('filtered-games')) || o('sort') || catalogueOrder();
    const h = Number(o('currentOperationHoursRemaining') ?? o('current-operation-hours-remaining')) || 0;
    const m = Number(o('currentOperationMinutesRemaining') ?? o('current-operation-minutes-remaining')) || 0;
    const s = Number(o('currentOperationSecondsRemaining') ?? o('current-operation-seconds-remaining')) || 0;
    const total = Number(o('currentOperationTotalTimeRemainingInSeconds') ?? o('current-operation-total-time-remaining-in-seconds')) || 0;
    this.drawerItems = order.filter((uuid) => games[uuid] && listed(uuid)).map((uuid) => {
      const g = games[uuid];
      const tracked = trackedId !== null && trackedId !== undefined && g.productId === trackedId;
      const operating = OPERATING_STATES.includes(g.state);
      let stateLine = '';
      if (g.userOwns) stateLine = g.state === 'no_data' ? t('downloadManager.notInstalled') : g.state === 'ready' ? t('downloadManager.installed') : t(labelKey(g.state));
      return {
        uuid, productId: g.productId, icon: assetUrl(g.launcherIcon), boxArt: assetUrl(g.boxArt), tracked,
        paused: PAUSED_STATES.includes(g.state), owned: g.userOwns, update: g.updateAvailable || g.updateRequired,
        pausable: !INSTALLING.includes(g.state), busy: tracked || operating, title: t(localised(g.title, lang(), en()) || ''),
        stateLine, stateLabel: t(labelKey(g.state)), percent: tracked ? progress : 0,
        timeText: tracked && total > 0 ? timeRemainingText(h, m, s, total) : '(' + t('misc.calculating') + ')',
      };
    });
    const filters = o('filters') || {};
    this.filterOptions = Object.keys(filters).map((key) => ({ value: key, text: localised(filters[key], lang(), en()) }));
  });

  // ---- drawer ----
  const drawer = () => this.root.querySelector('#rvn-drawer');
  const outside = (e) => {
    if (!this.root.querySelector('#rvn-drawer-container').contains(e.target) && !this.root.querySelector('#rvn-favorites-container').contains(e.target)) {
      this.toggleDrawer();
    }
  };
  this.toggleDrawer = (e) => {
    if (e) e.preventUpdate = true;
    const opening = !(o('drawerIsOpen') ?? o('drawer-is-open'));
    Games.toggleDrawer();
    if (opening) {
      document.addEventListener('click', outside, true);
      Promise.all([
        animate('#all-games', { boxShadowBlur: 4 }, { easing: 'ease-out' }),
        animate('#product-content-left', 'transition.slideLeftOut'),
        animate(drawer(), { width: 368 }, { easing: OPEN_EASING }),
      ]).then(() => animate(this.root.querySelector('.drawer-list'), 'transition.slideDownIn'));
    } else {
      document.removeEventListener('click', outside, true);
      animate(drawer(), { width: 0 }, { easing: CLOSE_EASING }).then(() => Promise.all([
        animate('#product-content-left', 'transition.slideLeftIn'),
        animate(this.root.querySelector('.drawer-list'), 'transition.slideUpOut'),
        animate('#all-games', { boxShadowBlur: 0 }),
      ]));
    }
  };
  this.on('unmount', () => document.removeEventListener('click', outside, true));
  this.filterValue = 'All';
  this.filter = (e) => { this.filterValue = e.target.value; Games.filter(e.target.value); };
  this.selectFavorite = (e) => { Games.select(e.item.fav.uuid); };
  this.selectDrawer = (e) => { if (!e.target.closest('.pause-overlay, .resume-overlay')) Games.select(e.item.g.uuid); };
  this.pause = (e) => { e.stopPropagation(); OperationManager.pause(e.item.g.productId); };
  this.resume = (e) => { e.stopPropagation(); OperationManager.resume(e.item.g.productId); };

  // ---- drag and drop ----
  const list = () => this.root.querySelector('#rvn-favorites');
  this.dragStartFavorite = (e) => {
    const el = e.currentTarget;
    const icon = el.querySelector('img');
    if (e.dataTransfer) {
      e.dataTransfer.setData('text/plain', e.item.fav.uuid);
      if (icon) e.dataTransfer.setDragImage(icon, 35, 35);
    }
    placeholder.firstChild.src = icon ? icon.src : '';
    drag = { uuid: e.item.fav.uuid, element: el, fromDrawer: false, dropped: false };
    e.preventUpdate = true;
    return true;
  };
  this.dragStartDrawer = (e) => {
    const uuid = e.item.g.uuid;
    e.preventUpdate = true;
    if (favorites.includes(uuid)) {
      const fav = this.root.querySelector('#favorite-' + CSS.escape(uuid));
      if (fav) animate(fav, 'callout.pulse', { duration: 500 });
      e.preventDefault();
      drag = null;
      return false;
    }
    const src = e.currentTarget.getAttribute('data-drag-image');
    if (e.dataTransfer) {
      e.dataTransfer.setData('text/plain', uuid);
      const img = new Image();
      img.src = src;
      e.dataTransfer.setDragImage(img, 35, 35);
    }
    placeholder.firstChild.src = src || '';
    drag = { uuid, element: null, fromDrawer: true, dropped: false };
    return true;
  };
  this.dragOver = (e) => {
    e.preventUpdate = true;
    if (!drag) return true;
    const target = e.target.closest('#rvn-favorites > li');
    if (!(e.target === list() || target)) return true;
    e.preventDefault();
    if (drag.element && drag.element.style.display !== 'none') {
      drag.element.style.display = 'none';
      list().insertBefore(placeholder, drag.element);
    }
    if (target && target !== placeholder) {
      const box = target.getBoundingClientRect();
      const within = e.clientY - box.top;
      if (within < box.height / 2) list().insertBefore(placeholder, target);
      else list().insertBefore(placeholder, target.nextSibling);
    } else if (!target) {
      list().appendChild(placeholder);
    }
    return false;
  };
  this.drop = (e) => {
    e.preventDefault();
    e.preventUpdate = true;
    if (!drag || !placeholder.parentNode) return;
    let position = 0;
    for (const el of list().children) {
      if (el === placeholder) break;
      if (el.classList.contains('favorite') && el !== drag.element) position += 1;
    }
    drag.dropped = true;
    const uuid = drag.uuid;
    cleanUp();
    favorites = favorites.filter((u) => u !== uuid);
    favorites.splice(position, 0, uuid);
    Games.moveFavorite(uuid, position);
  };
  const cleanUp = () => {
    if (drag && drag.element) drag.element.style.display = '';
    if (placeholder.parentNode) placeholder.parentNode.removeChild(placeholder);
  };
  this.dragEnd = (e) => {
    e.preventUpdate = true;
    const d = drag;
    cleanUp();
    drag = null;
    if (!d || d.fromDrawer) return;
    if (e.clientX > REMOVE_BEYOND_PX || e.pageX > REMOVE_BEYOND_PX) {
      favorites = favorites.filter((u) => u !== d.uuid);
      Games.removeFavorite(d.uuid);
    }
  };
});
