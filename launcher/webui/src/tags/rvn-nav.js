import riot from 'riot';
import dispatcher from '../scripts/dispatcher.js';
import CoreStore from '../stores/CoreStore.js';
import NavStore from '../stores/NavStore.js';
import SessionStore from '../stores/SessionStore.js';
import PageStore from '../stores/PageStore.js';
import { Nav as N, Core as C } from '../constants/index.js';
import Core from '../actions/CoreActions.js';
import App from '../actions/AppActions.js';
import { animate, openModal } from '../utils/ui.js';
import { sendGAEvent } from '../scripts/analytics.js';
import Logger from '../scripts/logger.js';

// The settings and diagnostics screens register here when they exist.
export const menuFlows = { settings: null, diagnostics: null };

riot.tag('rvn-nav', `
  <nav id="rvn-nav" class="navigation stuck">
    <div class="left-nav">
      <button id="logo-button" class="logo-button" onclick="{ toggleMenu }">
        <img src="images/logo.svg" alt="Quorin"><i class="fa { isLogoMenuVisible ? 'fa-angle-up' : 'fa-angle-down' }"></i>
      </button>
      <div id="logo-menu" class="logo-menu" onmouseleave="{ closeMenu }">
        <ul class="menu-group">
          <li if="{ signedIn }"><a href="#" onclick="{ link('account') }">{ t('quorin:settings.accountSettings') }</a></li>
          <li if="{ signedIn }"><a href="#" onclick="{ link('redeem') }">{ t('nav.signedIn.redeemCode') }</a></li>
          <li><a href="#" onclick="{ link('support') }">{ t('nav.signedIn.support') }</a></li>
          <li if="{ storeUrl }"><a href="#" onclick="{ link('store') }">{ t('nav.signedIn.store') }</a></li>
          <li><a href="#" onclick="{ link('mods') }">{ t('nav.signedIn.mods') }</a></li>
        </ul>
        <ul class="menu-group">
          <li><a href="#" onclick="{ about }">{ t('nav.signedIn.about') }</a></li>
          <li><a href="#" onclick="{ flow('settings') }">{ t('nav.signedIn.settings') }</a></li>
          <li if="{ signedIn }"><a href="#" id="menu-refresh" onclick="{ refresh }">{ t('nav.signedIn.refresh') }</a></li>
        </ul>
        <ul class="menu-group">
          <li><a href="#" onclick="{ flow('diagnostics') }">{ t('diagnosticTest.runDiagnostic') }</a></li>
        </ul>
        <ul class="menu-group">
          <li if="{ signedIn }"><a href="#" id="menu-sign-out" onclick="{ signOut }">{ t('nav.signedIn.signOut') }</a></li>
          <li><a href="#" id="menu-exit" onclick="{ exit }">{ t('nav.signedIn.exit') }</a></li>
        </ul>
      </div>
    </div>
    <div id="right-nav">
      <a if="{ !signedIn }" href="#" class="join-now" onclick="{ link('join') }">{ t('nav.signedOut.joinNow') }</a>
      <span if="{ signedIn }" class="user-name">{ username }</span>
      <img if="{ signedIn }" id="user-icon" riot-src="{ avatar }" alt="">
    </div>
  </nav>`, function () {
  this.getState = () => ({
    isLogoMenuVisible: NavStore.isLogoMenuVisible,
    isLogoMenuAnimating: NavStore.isLogoMenuAnimating,
    signedIn: SessionStore.hasValidAuthToken,
    username: SessionStore.cachedUsername,
    avatar: SessionStore.cachedAvatar,
    storeUrl: CoreStore.getStoreUrl(),
  });
  this.subscribe([NavStore, SessionStore, PageStore, CoreStore]);
  const menu = () => this.root.querySelector('#logo-menu');
  const outside = (e) => { if (!menu().contains(e.target) && !this.root.querySelector('#logo-button').contains(e.target)) this.closeMenu(); };

  this.on('mount', () => animate(this.root.querySelector('#rvn-nav'), { translateY: [0, -44] }, { easing: 'ease-out' }));
  this.on('unmount', () => document.removeEventListener('click', outside, true));

  this.toggleMenu = (e) => {
    e.preventUpdate = true;
    if (NavStore.isLogoMenuAnimating) return;
    if (NavStore.isLogoMenuVisible) { this.closeMenu(); return; }
    dispatcher.dispatch({ actionType: N.LOGO_MENU_ANIMATING });
    document.addEventListener('click', outside, true);
    animate(menu(), 'transition.slideDownIn').then(() => dispatcher.dispatch({ actionType: N.LOGO_MENU_VISIBLE }));
  };
  this.closeMenu = () => {
    if (!NavStore.isLogoMenuVisible || NavStore.isLogoMenuAnimating) return;
    document.removeEventListener('click', outside, true);
    dispatcher.dispatch({ actionType: N.LOGO_MENU_ANIMATING });
    animate(menu(), 'transition.slideUpOut').then(() => dispatcher.dispatch({ actionType: N.LOGO_MENU_HIDDEN }));
  };

  const urls = {
    account: () => CoreStore.getAccountSettingsUrl(),
    redeem: () => { sendGAEvent('Navigation', 'Redeem Code', 'LDM'); return CoreStore.getRedeemCodeUrl(); },
    support: () => { sendGAEvent('Navigation', 'Support', 'LDM'); return CoreStore.getSupportUrl(); },
    store: () => CoreStore.getStoreUrl(),
    mods: () => { sendGAEvent('Navigation', 'Mods', 'LDM'); return CoreStore.getModsUrl(); },
    join: () => CoreStore.getCreateAccountUrl(),
  };
  this.link = (which) => (e) => {
    e.preventDefault();
    Core.openLinkInExternalBrowser(urls[which]());
    this.closeMenu();
  };
  this.about = (e) => {
    e.preventDefault();
    this.closeMenu();
    dispatcher.dispatch({ actionType: C.ABOUT_MODAL_VISIBLE });
    openModal('#rvn-about-modal');
  };
  this.flow = (name) => (e) => {
    e.preventDefault();
    this.closeMenu();
    if (typeof menuFlows[name] === 'function') menuFlows[name]();
    else Logger.info('No screen for ' + name);
  };
  this.refresh = (e) => { e.preventDefault(); this.closeMenu(); App.refresh(); };
  this.signOut = (e) => {
    e.preventDefault();
    this.closeMenu();
    dispatcher.dispatch({ actionType: C.SESSION_DESTROY_MODAL_SHOW });
    openModal('#rvn-session-destroy-modal');
  };
  this.exit = (e) => { e.preventDefault(); Core.exit(); };
});
