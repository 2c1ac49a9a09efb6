'use strict';
// Faults injected per route for the next N requests: a status, a delay, a
// connection reset, a truncated, stalled or corrupted body. Queued in order;
// a request uses the first pending fault whose path and method match it.
const { checkPath, checkMethod, checkHeaders, FixtureError } = require('./fixtures');

const MAX_DELAY_MS = 10 * 60 * 1000;

// The error replies of the platform's services, by name: what a client's
// translation of service errors must tell apart. A fault with "error" answers
// with one of them (status 400 unless the fault gives another).
const ERROR_BODIES = {
  // sign-in and the account service
  bad_credentials: JSON.stringify({ non_field_errors: ['Unable to log in with provided credentials.'] }),
  invalid_token: JSON.stringify({ detail: 'Invalid token.' }),
  invalid_otp: JSON.stringify({ detail: 'The one-time code is not valid.' }),
  project_not_found: JSON.stringify({ non_field_errors: ['Project could not be found.'] }),
  depot_exists: JSON.stringify({ non_field_errors: ['Build already contains a depot with this name.'] }),
  branch_exists: JSON.stringify({ non_field_errors: ['Product already contains a Branch with this name.'] }),
  branch_not_found: JSON.stringify({ non_field_errors: ['Branch could not be found.'] }),
  other_non_field_error: JSON.stringify({ non_field_errors: ['Something else went wrong.'] }),
  empty_non_field_errors: JSON.stringify({ non_field_errors: [] }),
  invalid_pk: JSON.stringify({ build: ['Invalid pk "0" - object does not exist.'] }),
  invalid_name: JSON.stringify({ name: ['Enter a valid name.'] }),
  description_too_long: JSON.stringify({ description: ['Ensure this value has at most 255 characters (it has 300).'] }),
  branch_not_member: 'Branch is not a member of Product',
  depot_not_member: 'Depot is not a member of Product',
  detail: JSON.stringify({ detail: 'Not found.' }),
};

function byteCount(v, what) {
  if (!Number.isSafeInteger(v) || v < 0) throw new FixtureError(`${what} must be a whole number of bytes`);
  return v;
}

function normaliseFault(desc) {
  if (typeof desc !== 'object' || desc === null || Array.isArray(desc)) throw new FixtureError('a fault must be an object');
  const known = new Set(['path', 'method', 'times', 'always', 'status', 'body', 'headers', 'delayMs', 'reset', 'truncate', 'stall', 'corrupt', 'error']);
  for (const k of Object.keys(desc)) if (!known.has(k)) throw new FixtureError(`unknown fault field ${JSON.stringify(k)}`);
  const f = {
    path: checkPath(desc.path, 'fault path'),
    method: checkMethod(desc.method, null), // null: any method
    remaining: 1,
    always: desc.always === true,
  };
  if (desc.times !== undefined) {
    if (!Number.isSafeInteger(desc.times) || desc.times < 1) throw new FixtureError('times must be a whole number of at least 1');
    f.remaining = desc.times;
  }
  if (desc.error !== undefined) {
    if (!Object.prototype.hasOwnProperty.call(ERROR_BODIES, desc.error)) {
      throw new FixtureError(`error must be one of ${Object.keys(ERROR_BODIES).join(', ')}`);
    }
    if (desc.body !== undefined) throw new FixtureError('give error or body, not both');
    desc = { ...desc, status: desc.status === undefined ? 400 : desc.status, body: ERROR_BODIES[desc.error] };
    delete desc.error;
  }
  if (desc.status !== undefined) {
    if (!Number.isInteger(desc.status) || desc.status < 200 || desc.status > 599) throw new FixtureError(`bad status ${JSON.stringify(desc.status)}`);
    f.status = desc.status;
    if (desc.body !== undefined && typeof desc.body !== 'string') throw new FixtureError('body must be a string');
    f.body = desc.body;
    f.headers = checkHeaders(desc.headers);
  } else if (desc.body !== undefined || desc.headers !== undefined) {
    throw new FixtureError('body and headers go with status');
  }
  if (desc.delayMs !== undefined) {
    if (!Number.isInteger(desc.delayMs) || desc.delayMs < 0 || desc.delayMs > MAX_DELAY_MS) throw new FixtureError('delayMs must be 0 to 600000');
    f.delayMs = desc.delayMs;
  }
  // The three ways a reply can break off; at most one of them.
  const breaks = ['reset', 'truncate', 'stall'].filter((k) => desc[k] !== undefined && desc[k] !== false);
  if (breaks.length > 1) throw new FixtureError(`give one of reset, truncate and stall, not ${breaks.join(' and ')}`);
  if (desc.reset !== undefined && desc.reset !== false) f.reset = desc.reset === true ? true : byteCount(desc.reset, 'reset');
  if (desc.truncate !== undefined) f.truncate = byteCount(desc.truncate, 'truncate');
  if (desc.stall !== undefined && desc.stall !== false) f.stall = desc.stall === true ? 0 : byteCount(desc.stall, 'stall');
  if (desc.corrupt !== undefined) {
    const list = Array.isArray(desc.corrupt) ? desc.corrupt : [desc.corrupt];
    f.corrupt = list.map((o) => byteCount(o, 'corrupt offset'));
  }
  if (f.status === undefined && f.delayMs === undefined && !breaks.length && !f.corrupt) {
    throw new FixtureError('a fault needs status, delayMs, reset, truncate, stall or corrupt');
  }
  return f;
}

class FaultQueue {
  constructor() { this.items = []; this.nextId = 1; }

  add(desc) {
    const f = normaliseFault(desc);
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

module.exports = { FaultQueue, normaliseFault, ERROR_BODIES };
