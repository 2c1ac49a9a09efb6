'use strict';
// Faults injected per route for the next N requests: a status, a delay, a
// connection reset, a truncated, stalled or corrupted body. Queued in order;
// a request uses the first pending fault whose path and method match it.
const { checkPath, checkMethod, checkHeaders, FixtureError } = require('./fixtures');

const MAX_DELAY_MS = 10 * 60 * 1000;

function byteCount(v, what) {
  if (!Number.isSafeInteger(v) || v < 0) throw new FixtureError(`${what} must be a whole number of bytes`);
  return v;
}

function normaliseFault(spec) {
  if (typeof spec !== 'object' || spec === null || Array.isArray(spec)) throw new FixtureError('a fault must be an object');
  const known = new Set(['path', 'method', 'times', 'always', 'status', 'body', 'headers', 'delayMs', 'reset', 'truncate', 'stall', 'corrupt']);
  for (const k of Object.keys(spec)) if (!known.has(k)) throw new FixtureError(`unknown fault field ${JSON.stringify(k)}`);
  const f = {
    path: checkPath(spec.path, 'fault path'),
    method: checkMethod(spec.method, null), // null: any method
    remaining: 1,
    always: spec.always === true,
  };
  if (spec.times !== undefined) {
    if (!Number.isSafeInteger(spec.times) || spec.times < 1) throw new FixtureError('times must be a whole number of at least 1');
    f.remaining = spec.times;
  }
  if (spec.status !== undefined) {
    if (!Number.isInteger(spec.status) || spec.status < 200 || spec.status > 599) throw new FixtureError(`bad status ${JSON.stringify(spec.status)}`);
    f.status = spec.status;
    if (spec.body !== undefined && typeof spec.body !== 'string') throw new FixtureError('body must be a string');
    f.body = spec.body;
    f.headers = checkHeaders(spec.headers);
  } else if (spec.body !== undefined || spec.headers !== undefined) {
    throw new FixtureError('body and headers go with status');
  }
  if (spec.delayMs !== undefined) {
    if (!Number.isInteger(spec.delayMs) || spec.delayMs < 0 || spec.delayMs > MAX_DELAY_MS) throw new FixtureError('delayMs must be 0 to 600000');
    f.delayMs = spec.delayMs;
  }
  // The three ways a reply can break off; at most one of them.
  const breaks = ['reset', 'truncate', 'stall'].filter((k) => spec[k] !== undefined && spec[k] !== false);
  if (breaks.length > 1) throw new FixtureError(`give one of reset, truncate and stall, not ${breaks.join(' and ')}`);
  if (spec.reset !== undefined && spec.reset !== false) f.reset = spec.reset === true ? true : byteCount(spec.reset, 'reset');
  if (spec.truncate !== undefined) f.truncate = byteCount(spec.truncate, 'truncate');
  if (spec.stall !== undefined && spec.stall !== false) f.stall = spec.stall === true ? 0 : byteCount(spec.stall, 'stall');
  if (spec.corrupt !== undefined) {
    const list = Array.isArray(spec.corrupt) ? spec.corrupt : [spec.corrupt];
    f.corrupt = list.map((o) => byteCount(o, 'corrupt offset'));
  }
  if (f.status === undefined && f.delayMs === undefined && !breaks.length && !f.corrupt) {
    throw new FixtureError('a fault needs status, delayMs, reset, truncate, stall or corrupt');
  }
  return f;
}

class FaultQueue {
  constructor() { this.items = []; this.nextId = 1; }

  add(spec) {
    const f = normaliseFault(spec);
    f.id = this.nextId++;
    this.items.push(f);
    return f.id;
  }

  // Uses up one turn of the first matching fault; returns a copy of it or null.
  take(method, p) {
    const i = this.items.findIndex((f) =>
      (f.method === null || f.method === method) &&
      (f.path.endsWith('*') ? p.startsWith(f.path.slice(0, -1)) : p === f.path));
    if (i < 0) return null;
    const f = this.items[i];
    if (!f.always && --f.remaining === 0) this.items.splice(i, 1);
    const { remaining, ...used } = f; // eslint-disable-line no-unused-vars
    return used;
  }

  list() { return this.items.map((f) => ({ ...f })); }

  clear() { const n = this.items.length; this.items = []; return n; }
}

module.exports = { FaultQueue, normaliseFault };
