'use strict';
// Sign-in and the account service: the password sign-in ("auth"), the token
// check ("verify/.json"), the account details, the registration of a new
// device's fingerprint and its one-time code, and the two report collectors.
// The accounts are the simulator's own (`accountsOf(sim)`), set from a test
// through the control interface ("PUT accounts" / "POST accounts"), where each
// account also chooses the state that its sign-in reply reports: a pending
// verification code, a text, or a new device that must be verified first.
const { FixtureError } = require('../fixtures');
const { hostOf, pictureReply } = require('../pictures');

const BAD_CREDENTIALS = { non_field_errors: ['Unable to log in with provided credentials.'] };
const BAD_TOKEN = { detail: 'Invalid token.' };
const NOT_FOUND = { detail: 'Not found.' };
const BAD_OTP = { detail: 'The one-time code is not valid.' };

const DEFAULT_ACCOUNT = {
  username: 'player',
  password: 'correct horse',
  id: 'acc-1001',
  email_address: 'player@example.test',
  // "{{url}}" is the simulator's own address as the client reached it.
  avatar: '{{url}}avatars/player.svg',
  token: 'tok-player-5f0c',
  session_id: null, // null: the request's own session identifier comes back
  bandwidth: null,
  lumo_client_api_key: 'lumo-key-77',
  entitlement_ids: [],
  state: 'verified', // the third element of "lumo_token"
  new_device: false, // a device whose fingerprint is not verified gets 20300
  otp: '246810',
};

const FIELDS = new Set([...Object.keys(DEFAULT_ACCOUNT), 'omit']);
const OMITTABLE = new Set(['token', 'session_id', 'bandwidth', 'lumo_client_api_key', 'entitlement_ids', 'lumo_token']);

function text(v, what, { nullable = false } = {}) {
  if (nullable && v === null) return v;
  if (typeof v !== 'string') throw new FixtureError(`${what} must be a text`);
  return v;
}

// One account description, checked and completed with the defaults.
function normaliseAccount(desc, i) {
  const where = `accounts[${i}]`;
  if (typeof desc !== 'object' || desc === null || Array.isArray(desc)) throw new FixtureError(`${where} must be an object`);
  for (const k of Object.keys(desc)) if (!FIELDS.has(k)) throw new FixtureError(`${where}: unknown field ${JSON.stringify(k)}`);
  const a = { ...DEFAULT_ACCOUNT, ...desc };
  for (const k of ['username', 'password', 'id', 'email_address', 'avatar', 'token', 'otp']) text(a[k], `${where}.${k}`);
  text(a.session_id, `${where}.session_id`, { nullable: true });
  text(a.lumo_client_api_key, `${where}.lumo_client_api_key`, { nullable: true });
  if (!Array.isArray(a.entitlement_ids)) throw new FixtureError(`${where}.entitlement_ids must be a list`);
  if (typeof a.new_device !== 'boolean') throw new FixtureError(`${where}.new_device must be true or false`);
  a.omit = desc.omit === undefined ? [] : desc.omit;
  if (!Array.isArray(a.omit) || !a.omit.every((k) => OMITTABLE.has(k))) {
    throw new FixtureError(`${where}.omit lists reply keys: ${[...OMITTABLE].join(', ')}`);
  }
  a.fingerprints = new Map(); // fingerprint -> 'pending' | 'verified'
  return a;
}

class AccountStore {
  constructor() { this.set([DEFAULT_ACCOUNT]); }

  set(list) {
    const accounts = list.map(normaliseAccount);
    this.accounts = accounts;
    return accounts.length;
  }

  add(list) {
    const accounts = list.map(normaliseAccount);
    for (const a of accounts) {
      const i = this.accounts.findIndex((b) => b.username === a.username);
      if (i >= 0) this.accounts[i] = a; else this.accounts.push(a);
    }
    return accounts.length;
  }

  byName(name) { return this.accounts.find((a) => a.username === name) || null; }
  byId(id) { return this.accounts.find((a) => a.id === id) || null; }
  byToken(token) { return token ? this.accounts.find((a) => a.token === token) || null : null; }
  byPendingFingerprint(fp) { return this.accounts.find((a) => a.fingerprints.get(fp) === 'pending') || null; }

  // What a test may read back (no passwords needed, but they are the test's own).
  list() {
    return this.accounts.map(({ fingerprints, ...a }) => ({ ...a, fingerprints: Object.fromEntries(fingerprints) }));
  }
}

function accountsOf(sim) {
  if (!sim.accountStore) sim.accountStore = new AccountStore();
  return sim.accountStore;
}

function listOf(doc) {
  if (Array.isArray(doc)) return doc;
  if (doc && Array.isArray(doc.accounts)) return doc.accounts;
  if (doc && typeof doc === 'object') return [doc];
  throw new FixtureError('give an account, a list, or {"accounts": [...]}');
}

function bodyJson(ctx) {
  try {
    const doc = JSON.parse(ctx.body.toString('utf8'));
    return doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : null;
  } catch {
    return null;
  }
}

function tokenOf(ctx) {
  const m = /^Token (.+)$/.exec(String(ctx.req.headers.authorization || ''));
  return m ? m[1] : null;
}

function fingerprintOf(ctx) { return String(ctx.req.headers['x-src-fp'] || ''); }

// The session part of a sign-in or token reply, less the omitted keys.
function sessionReply(account, sessionId, withToken) {
  const out = {};
  if (withToken) out.token = account.token;
  out.session_id = account.session_id === null ? sessionId : account.session_id;
  out.bandwidth = account.bandwidth;
  out.lumo_client_api_key = account.lumo_client_api_key;
  out.entitlement_ids = account.entitlement_ids;
  return out;
}

function without(obj, keys) {
  for (const k of keys) delete obj[k];
  return obj;
}

function signIn(ctx) {
  const doc = bodyJson(ctx);
  if (!doc || typeof doc.username !== 'string' || typeof doc.password !== 'string') {
    return ctx.json({ non_field_errors: ['username and password are required.'] }, 400);
  }
  const account = accountsOf(ctx.sim).byName(doc.username);
  if (!account || account.password !== doc.password) return ctx.json(BAD_CREDENTIALS, 400);
  const fp = fingerprintOf(ctx);
  const state = account.new_device && account.fingerprints.get(fp) !== 'verified' ? 20300 : account.state;
  const reply = sessionReply(account, typeof doc.session_id === 'string' ? doc.session_id : '', true);
  reply.lumo_token = [`lumo-${account.id}`, account.id, state];
  return ctx.json(without(reply, account.omit));
}

function verifyToken(ctx) {
  const account = accountsOf(ctx.sim).byToken(tokenOf(ctx));
  if (!account) return ctx.json(BAD_TOKEN, 401);
  const doc = bodyJson(ctx) || {};
  const reply = sessionReply(account, typeof doc.session_id === 'string' ? doc.session_id : '', false);
  return ctx.json(without(reply, account.omit));
}

function me(ctx) {
  const account = accountsOf(ctx.sim).byToken(tokenOf(ctx));
  if (!account) return ctx.json(BAD_TOKEN, 401);
  const { id, username, email_address: email } = account;
  const avatar = account.avatar.split('{{url}}').join(`${ctx.sim.info.scheme}://${hostOf(ctx)}/`);
  return ctx.json({ account: { id, username, email_address: email, avatar } });
}

// A new device: its fingerprint waits for the account's one-time code.
function registerFingerprint(ctx) {
  const account = accountsOf(ctx.sim).byId(ctx.params.id);
  if (!account) return ctx.json(NOT_FOUND, 404);
  const fp = fingerprintOf(ctx);
  if (!fp) return ctx.json({ detail: 'x-src-fp is required.' }, 400);
  if (account.fingerprints.get(fp) !== 'verified') account.fingerprints.set(fp, 'pending');
  return ctx.json({ fingerprint: fp, status: 'otp_sent' }, 201);
}

function verifyFingerprint(ctx) {
  const store = accountsOf(ctx.sim);
  const fp = ctx.params.fp;
  const account = store.byPendingFingerprint(fp);
  if (!account) return ctx.json(NOT_FOUND, 404);
  const doc = bodyJson(ctx);
  if (!doc || doc.otp !== account.otp) return ctx.json(BAD_OTP, 400);
  account.fingerprints.set(fp, 'verified');
  return ctx.json({ fingerprint: fp, verified: true });
}

// The reports are read back from the request log; the reply is not kept.
function collect(ctx) {
  if (!bodyJson(ctx)) return ctx.json({ detail: 'JSON parse error.' }, 400);
  return ctx.json({ status: 'received' }, 201);
}

// No document waits for acceptance unless a fixture says otherwise; an
// acceptance is always taken.
function requiredLegalDocuments(ctx) { return ctx.json({ items: [] }); }
function acceptLegalDocument(ctx) { return ctx.json({ id: Number(ctx.params.id), accepted: true }); }

// Every sign-in maps the account's entitlements (its list always holds 0) to
// products: one that the catalogue does not name maps to none.
function noMapping(ctx) { return ctx.json({ projects: [], branches: [] }); }

const routes = [
  { server: 'admin', method: 'GET', path: 'projects/get_from_entitlement/:e/.json', handler: noMapping },
  { server: 'buildInfo', method: 'GET', path: 'projects/get_from_entitlement/:e/.json', handler: noMapping },
  { server: 'admin', method: 'POST', path: 'auth', handler: signIn },
  { server: 'admin', method: 'POST', path: 'verify/.json', handler: verifyToken },
  { server: 'userService', method: 'GET', path: 'vestra_lumo/accounts/me', handler: me },
  { server: 'userService', method: 'POST', path: 'vestra_lumo/accounts/:id/fingerprints', handler: registerFingerprint },
  { server: 'userService', method: 'POST', path: 'vestra_lumo/accounts/fingerprints/:fp/verify', handler: verifyFingerprint },
  { server: 'userService', method: 'GET', path: 'vestra_lumo/legal_documents/required', handler: requiredLegalDocuments },
  { server: 'userService', method: 'POST', path: 'vestra_lumo/legal_documents/accept/:id', handler: acceptLegalDocument },
  { server: 'rvs', method: 'GET', path: 'avatars/:name', handler: (ctx) => pictureReply(ctx, ctx.params.name) },
  { server: 'admin', method: 'POST', path: 'collect_logdata/.json', handler: collect },
  { server: 'admin', method: 'POST', path: 'collect_errordata/.json', handler: collect },
];

module.exports = routes;
module.exports.accountsOf = accountsOf;
module.exports.listOf = listOf;
module.exports.DEFAULT_ACCOUNT = DEFAULT_ACCOUNT;
