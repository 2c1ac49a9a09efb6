import riot from 'riot';
import { showHtml } from '../scripts/helpers.js';

// Outside HTML, sanitised; its links open in the external browser.
riot.tag('rvn-raw', '<div class="rvn-raw"></div>', function (opts) {
  let shown;
  const render = () => {
    if (opts.content === shown) return;
    shown = opts.content;
    showHtml(this.root.firstElementChild, opts.content);
  };
  this.on('mount', render);
  this.on('updated', render);
});
