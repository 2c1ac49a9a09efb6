// Mixins every tag gets, and the store subscription pattern.
import riot from 'riot';
import MarkdownIt from 'markdown-it';
import { t, addHttpProtocol, getTranslator } from '../utils/core.js';
import { sanitize } from './sanitize.js';
import Core from '../actions/CoreActions.js';

// Raw HTML in Markdown is escaped, not rendered.
export const md = new MarkdownIt({ html: false, linkify: false });

export function installMixins() {
  riot.mixin({
    addHttpProtocol,
    md,
    t: (key, options) => t(key, options),
    // Re-reads getState() and re-renders whenever one of the stores changes.
    subscribe(stores, event = 'mount') {
      const onChange = () => {
        if (this.getState) Object.assign(this, this.getState());
        if (this.isMounted) this.update();
      };
      if (this.getState) Object.assign(this, this.getState());
      // A tag shown later than its stores changed reads them again on mount.
      this.on(event, () => {
        stores.forEach((s) => s.addChangeListener(onChange));
        if (event === 'mount') {
          if (this.getState) Object.assign(this, this.getState());
          this.update();
        }
      });
      this.on('unmount', () => stores.forEach((s) => s.removeChangeListener(onChange)));
    },
  });
}

// Mounts one tag in a container, unmounting the one before it.
export function swapChild(host, container, tagName, opts = {}) {
  if (host._children && host._children[container.id]) {
    const prev = host._children[container.id];
    if (prev.tagName === tagName) return prev.tag;
    prev.tag.unmount(true);
  }
  host._children = host._children || {};
  container.innerHTML = '';
  const el = document.createElement(tagName);
  container.appendChild(el);
  const [tag] = riot.mount(el, tagName, opts);
  host._children[container.id] = { tagName, tag };
  return tag;
}

export function unmountChild(host, container) {
  const prev = host._children && host._children[container.id];
  if (prev) {
    prev.tag.unmount(true);
    delete host._children[container.id];
  }
  container.innerHTML = '';
}

// Where a link of outside HTML leads. Its address is taken as written, never
// against the page's own file address: a protocol-relative one ("//host/x")
// is a web address over https, anything else that is not a whole web address
// is refused where it is opened.
export function outsideLinkAddress(link) {
  const href = link.getAttribute('href') || link.getAttributeNS('http://www.w3.org/1999/xlink', 'href') || '';
  const trimmed = href.trim();
  return /^[\\/]{2}/.test(trimmed) ? 'https:' + trimmed.replace(/^[\\/]{2}/, '//') : trimmed;
}

// Every click on a link inside box (an <a>, also inside SVG, or an image
// map's <area>) is kept from navigating the page. `open(link)` decides what
// the click does; links that the caller wires itself are skipped with `except`.
export function guardLinks(box, open, except = null) {
  if (!box || box.__linksGuarded) return;
  box.__linksGuarded = true;
  box.addEventListener('click', (e) => {
    const link = e.target && e.target.closest ? e.target.closest('a, area') : null;
    if (!link || !box.contains(link)) return;
    e.preventDefault();
    if (except && link.matches(except)) return;
    open(link);
  });
}

// Opens a link of outside HTML in the external browser; an in-page one
// ("#...") does nothing.
export function openOutsideLink(link) {
  const address = outsideLinkAddress(link);
  if (address && !address.startsWith('#')) Core.openLinkInExternalBrowser(address);
}

// Outside HTML into an element: sanitised, and every link opened in the
// external browser (only web addresses leave), never in the page.
export function showHtml(box, html) {
  if (!box) return;
  box.innerHTML = sanitize(html);
  for (const a of box.querySelectorAll('a, area')) a.removeAttribute('target');
  guardLinks(box, openOutsideLink);
}

// A counted text: the launcher's tables name plurals "<key>_plural".
export function tCount(key, count, options = {}) {
  const tr = getTranslator();
  if (count !== 1 && tr && tr.exists(key + '_plural')) return t(key + '_plural', { ...options, count });
  return t(key, { ...options, count });
}
