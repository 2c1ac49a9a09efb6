import riot from 'riot';
import { showHtml } from '../scripts/helpers.js';
import { loc, en } from '../utils/game.js';

// The message of the day of an installed game, else the game's overview.
riot.tag('rvn-motd', `
  <div id="rvn-motd" class="motd">
    <div class="motd-title">
      <img if="{ opts.gameIcon }" class="motd-icon" riot-src="{ opts.gameIcon }" alt="">
      <div>
        <span class="motd-subtitle" riot-style="color: { opts.color }">{ subtitle }</span>
        <h3 class="motd-heading">{ heading }</h3>
      </div>
    </div>
    <div id="motd-body" class="motd-body"></div>
  </div>`, function (opts) {
  let shown = null;
  const compute = () => {
    const entry = en(opts.motd);
    const fields = (entry && entry.fields) || {};
    const title = loc(fields.title);
    const body = loc(fields.body);
    this.isMotd = Boolean(opts.gameInstalled && title && body);
    this.subtitle = this.t(this.isMotd ? 'misc.messageOfTheDay' : 'misc.overview');
    this.heading = this.isMotd ? title : opts.gameTitle;
    this.markdown = (this.isMotd ? body : loc(opts.description)) || '';
  };
  const render = () => {
    const html = this.md.render(String(this.markdown));
    if (html === shown) return;
    shown = html;
    showHtml(this.root.querySelector('#motd-body'), html);
  };
  this.on('update', compute);
  this.on('mount', render);
  this.on('updated', render);
});
