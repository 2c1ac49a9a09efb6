import riot from 'riot';
import Core from '../actions/CoreActions.js';
import { sendGAEvent } from '../scripts/analytics.js';
import { config } from '../scripts/runtime-config.js';
import { backgroundStyle } from '../utils/game.js';
import { animate } from '../utils/ui.js';

// One tile per article; a click opens it outside with the campaign parameters.
riot.tag('rvn-news', `
  <div id="rvn-news" class="news">
    <a each="{ a in opts.articles }" href="#" class="news-tile" riot-style="{ parent.background(a) }" onclick="{ parent.open }">
      <span class="news-title">{ parent.title(a) }</span>
    </a>
  </div>`, function (opts) {
  const field = (v) => (v && typeof v === 'object' ? Object.values(v)[0] : v);
  this.title = (a) => field(a.title) || '';
  this.background = (a) => backgroundStyle(a.fullImagePath);
  this.open = (e) => {
    e.preventDefault();
    const a = e.item.a;
    sendGAEvent('Game Panel', opts.selectedProductTitle, 'Article - ' + this.title(a));
    Core.openLinkInExternalBrowser(a.url + ((config.googleAnalytics && config.googleAnalytics.gaUTM) || ''));
  };
  this.on('mount', () => animate(this.root.querySelectorAll('.news-tile'), 'transition.slideDownIn', { duration: 250 }));
});
