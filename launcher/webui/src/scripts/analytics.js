// Web analytics. The vendor's script runs in a sandboxed frame of its own with
// no access to this window (and so none to the bridge); commands are posted
// to it.
import { config } from './runtime-config.js';

export const VENDOR_SCRIPT = 'https://www.analytics.quorin.example/analytics.js';
let frame = null;
let queue = null;

function post(args) {
  if (frame && frame.contentWindow) frame.contentWindow.postMessage({ ga: args }, '*');
}

export function initGA() {
  const ga = config.googleAnalytics || {};
  if (ga.disabled || !ga.trackingId || !globalThis.document) return Promise.resolve();
  const name = ga.gaGlobal || 'ga';
  queue = (...args) => { queue.q.push(args); post(args); };
  queue.q = [];
  queue.l = Date.now();
  globalThis[name] = queue;
  frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.style.display = 'none';
  frame.srcdoc = '<script async src="' + VENDOR_SCRIPT + '"></' + 'script>' +
    '<script>window.addEventListener("message",function(e){var a=e.data&&e.data.ga;if(a&&window.ga)window.ga.apply(null,a);});</' + 'script>';
  document.body.appendChild(frame);
  queue('create', ga.trackingId, { cookieDomain: 'auto', storage: 'none' });
  queue('set', 'checkProtocolTask', null);
  return Promise.resolve();
}

export function sendGAEvent(eventCategory, eventAction, eventLabel = null, eventValue = null, nonInteraction = false) {
  if (!queue) return false;
  queue('send', 'event', { eventCategory, eventAction, eventLabel, eventValue, nonInteraction });
  return true;
}

export function sendGAVirtualPageView(page) {
  if (!queue) return false;
  queue('set', 'page', page);
  queue('send', 'pageview');
  return true;
}

export function setUserId(id) {
  if (!queue) return false;
  queue('set', 'userId', id);
  return true;
}
