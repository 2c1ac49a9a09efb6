// Mixins every tag gets, and the store subscription pattern.
import riot from 'riot';
import MarkdownIt from 'markdown-it';
import { t, addHttpProtocol } from '../utils/core.js';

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
