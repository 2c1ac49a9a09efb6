// Animations, the loader, page blur and the modal manager. The animation
// engine is handed in by the start script, so the actions run without a
// browser in the unit tests (every animation then ends at once).
import dispatcher from '../scripts/dispatcher.js';
import { Modal as M } from '../constants/index.js';
import ModalStore from '../stores/ModalStore.js';
import { Animation } from '../constants/index.js';

let engine = null;
export function setAnimationEngine(velocity) { engine = velocity; }

const doc = () => globalThis.document;

export function element(target) {
  if (!target) return null;
  if (typeof target === 'string') return doc() ? doc().querySelector(target) : null;
  return target;
}

function elements(target) {
  if (typeof target === 'string') return doc() ? [...doc().querySelectorAll(target)] : [];
  if (!target) return [];
  return target.length !== undefined && !target.nodeType ? [...target] : [target];
}

// Resolves when the animation has ended; a missing element ends at once.
export function animate(target, props, options = {}) {
  const els = elements(target);
  if (!engine || !els.length) {
    for (const el of els) applyFinal(el, props, options);
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    engine(els, props, { duration: Animation.FAST, ...options, complete: () => resolve() });
  });
}

function applyFinal(el, props, options) {
  if (!el.style) return;
  if (options.display !== undefined) el.style.display = options.display === null ? '' : options.display;
  if (typeof props === 'object' && props.opacity !== undefined) el.style.opacity = Array.isArray(props.opacity) ? props.opacity[0] : props.opacity;
}

export function fadeIn(target, options = {}) { return animate(target, { opacity: [1, 0] }, { display: 'block', ...options }); }
export function fadeOut(target, options = {}) { return animate(target, { opacity: [0, 1] }, { display: 'none', ...options }); }
export function expandIn(target, options = {}) { return animate(target, 'transition.expandIn', options); }
export function expandOut(target, options = {}) { return animate(target, 'transition.expandOut', options); }

// Hiding part of the page blurs it away; showing brings it back.
export function hidePage(target = 'body') { return animate(target, { opacity: 0, blur: 10 }); }
export function showPage(target = 'body') { return animate(target, { opacity: 1, blur: 0 }); }

let loader = null;
export function setLoader(impl) { loader = impl; }
export function showLoader() { return loader ? loader.show() : Promise.resolve(); }
export function hideLoader() { return loader ? loader.hide() : Promise.resolve(); }

// The modal manager: one modal at a time, the focus kept inside it. Opening
// and closing run one after the other, so a modal asked for while another
// is still opening waits for it and then closes it.
let focusRule = null;
let modalChain = Promise.resolve();

function serial(fn) {
  const run = modalChain.then(fn, fn);
  modalChain = run.catch(() => {});
  return run;
}

export function openModal(container) { return serial(() => doOpen(container)); }
export function closeModal(container) { return serial(() => doClose(container)); }

async function doOpen(container) {
  const el = element(container);
  if (!el) return;
  const current = ModalStore.currentModal;
  if (current && current !== el.id) await doClose('#' + current);
  await animate(el, { opacity: [1, 0] }, { display: 'flex', duration: Animation.MODAL });
  dispatcher.dispatch({ actionType: M.MODAL_SET_CURRENT, currentModal: el.id });
  await expandIn(el.querySelector('.rvn-modal'), { duration: Animation.MODAL });
  keepFocus(el);
}

async function doClose(container) {
  const el = element(container);
  if (!el) return;
  await expandOut(el.querySelector('.rvn-modal'), { duration: Animation.MODAL });
  await animate(el, { opacity: [0, 1] }, { display: 'none', duration: Animation.MODAL });
  if (ModalStore.currentModal === el.id || !ModalStore.currentModal) {
    dispatcher.dispatch({ actionType: M.MODAL_SET_CURRENT, currentModal: null });
  }
  releaseFocus();
}

function keepFocus(el) {
  releaseFocus();
  if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
  el.focus();
  focusRule = (e) => {
    const current = ModalStore.currentModal && doc().getElementById(ModalStore.currentModal);
    if (current && !current.contains(e.target)) current.focus();
  };
  doc().addEventListener('focusin', focusRule);
}

function releaseFocus() {
  if (focusRule && doc()) doc().removeEventListener('focusin', focusRule);
  focusRule = null;
}
