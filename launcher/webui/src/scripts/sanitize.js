// Every HTML from outside the page passes here before it is shown: scripts,
// styles, frames, objects, event attributes and script URLs are removed.
import DOMPurify from 'dompurify';

const OPTIONS = {
  FORBID_TAGS: ['script', 'style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'link', 'meta', 'base', 'form'],
  FORBID_ATTR: ['srcdoc', 'formaction'],
  ALLOW_DATA_ATTR: true,
};

export function sanitize(html) {
  return DOMPurify.sanitize(String(html === undefined || html === null ? '' : html), OPTIONS);
}
