// Every store: an emitter of "change" that registers one callback with the
// dispatcher. A handler returns false to stay silent.
import dispatcher from '../scripts/dispatcher.js';

export class Emitter {
  constructor() { this._listeners = new Map(); }

  on(event, fn) {
    if (!this._listeners.has(event)) this._listeners.set(event, []);
    this._listeners.get(event).push(fn);
  }

  off(event, fn) {
    const list = this._listeners.get(event);
    if (!list) return;
    const i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  }

  emit(event, ...args) {
    for (const fn of [...(this._listeners.get(event) || [])]) fn(...args);
  }
}

export default class BaseStore extends Emitter {
  constructor(initial, handlers) {
    super();
    this._initial = initial;
    Object.assign(this, initial());
    this._handlers = handlers;
    this.dispatchToken = dispatcher.register((action) => this._onAction(action));
  }

  _onAction(action) {
    const handler = this._handlers[action.actionType];
    if (!handler) return;
    if (handler.call(this, action) !== false) this.emitChange();
  }

  emitChange() { this.emit('change'); }

  addChangeListener(callback) { this.on('change', callback); }

  removeChangeListener(callback) { this.off('change', callback); }

  // Back to the constructor's values; for tests that reuse the page's stores.
  reset() { Object.assign(this, this._initial()); }
}
