import riot from 'riot';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { VisorAlert } from '../actions/AlertActions.js';
import CoreStore from '../stores/CoreStore.js';
import { config } from '../scripts/runtime-config.js';
import { t, localised, addHttpProtocol } from '../utils/core.js';
import { animate } from '../utils/ui.js';

// The frame of the selected game's page: its art, logo, the three areas the
// switch animates, and the page-ready report to native code.
riot.tag('rvn-productcontent', `
  <div id="rvn-product-content" riot-style="{ background }">
    <div id="product-content-left">
      <img if="{ logo }" class="product-logo" riot-src="{ logo }" alt="">
      <h1 class="product-title">{ title }</h1>
      <p class="product-state">{ stateLabel }</p>
    </div>
    <div id="product-content-right"></div>
    <div id="product-content-footer"></div>
  </div>`, function (opts) {
  const asset = (field) => {
    const en = config.defaultLocale || 'en';
    const a = field && (field[CoreStore.languageCode] || field[en]);
    const file = a && a.fields && a.fields.file;
    return file ? addHttpProtocol((file[CoreStore.languageCode] || file[en] || {}).url) : false;
  };
  this.on('update', () => {
    const game = opts.selectedGame || opts['selected-game'] || {};
    const bg = asset(game.launcherBackground);
    this.background = bg ? 'background-image: url("' + encodeURI(bg) + '")' : '';
    this.logo = asset(game.launcherLogo);
    this.title = t(localised(game.title, CoreStore.languageCode, config.defaultLocale) || '');
    this.stateLabel = game.state ? t('games.clientStates.' + game.state) : '';
  });
  this.on('mount', () => {
    animate(this.root.querySelector('#rvn-product-content'), { opacity: [1, 0] });
    ClientExtension.Core.uiReady().catch(() => VisorAlert.enqueue(t('visorAlert.message.error')));
  });
});
