import riot from 'riot';
import { sanitize } from '../scripts/sanitize.js';
import Core from '../actions/CoreActions.js';

// Outside HTML, sanitised; its links open in the external browser.
riot.tag('rvn-raw', '<div class="rvn-raw"></div>', function (opts) {
  const render = () => {
    const box = this.root.firstElementChild;
    box.innerHTML = sanitize(opts.content);
    for (const a of box.querySelectorAll('a[href]')) {
      a.removeAttribute('target');
      a.addEventListener('click', (e) => {
        e.preventDefault();
        Core.openLinkInExternalBrowser(a.getAttribute('href'));
      });
    }
  };
  this.on('mount', render);
  this.on('updated', render);
});
