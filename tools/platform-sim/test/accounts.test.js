'use strict';
// Sign-in, token check, account details, a new device's verification and the
// report collectors, with accounts set through the control interface.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('../sim');
const { tempDir, request, control } = require('./helpers');

let sim;
let dir;
before(async () => {
  dir = tempDir();
  sim = await start({ certDir: dir + '/tls' });
});
after(async () => {
  await sim.stop();
  require('fs').rmSync(dir, { recursive: true, force: true });
});

async function post(p, doc, headers = {}) {
  const r = await request(sim, p, {
    method: 'POST', body: typeof doc === 'string' ? doc : JSON.stringify(doc),
    headers: { 'content-type': 'application/json', ...headers },
  });
  let json = null;
  try { json = JSON.parse(r.body.toString('utf8')); } catch { /* not JSON */ }
  return { status: r.status, json };
}

test('sign-in, token check and account details of the default account', async () => {
  await control(sim, 'POST', 'reset');
  const ok = await post('/rvn-user/auth', { username: 'player', password: 'correct horse', session_id: 'S-1' });
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.json, {
    token: 'tok-player-5f0c', session_id: 'S-1', bandwidth: null, lumo_client_api_key: 'lumo-key-77',
    entitlement_ids: [], lumo_token: ['lumo-acc-1001', 'acc-1001', 'verified'],
  });
  const wrong = await post('/rvn-user/auth', { username: 'player', password: 'nope', session_id: 'S-1' });
  assert.equal(wrong.status, 400);
  assert.deepEqual(wrong.json, { non_field_errors: ['Unable to log in with provided credentials.'] });
  assert.equal((await post('/rvn-user/auth', '[1]')).status, 400);

  const auth = { authorization: 'Token tok-player-5f0c' };
  const verified = await post('/rvn-user/verify/.json', { session_id: 'S-2' }, auth);
  assert.equal(verified.status, 200);
  assert.equal(verified.json.session_id, 'S-2');
  assert.equal(verified.json.token, undefined);
  assert.equal((await post('/rvn-user/verify/.json', {}, { authorization: 'Token other' })).status, 401);

  const me = await request(sim, '/rvn-user/rvs/vestra_lumo/accounts/me', { headers: auth });
  assert.equal(me.status, 200);
  assert.deepEqual(JSON.parse(me.body), {
    account: { id: 'acc-1001', username: 'player', email_address: 'player@example.test', avatar: `${sim.info.url}avatars/player.svg` },
  });
  // The picture is the simulator's own, at the address it handed out.
  const picture = await request(sim, '/avatars/player.svg');
  assert.equal(picture.status, 200);
  assert.equal(picture.headers['content-type'], 'image/svg+xml');
  assert.match(picture.body.toString(), /^<svg /);
  assert.equal((await request(sim, '/avatars/..%2Fplayer.svg')).status, 404);
  assert.equal((await request(sim, '/rvn-user/rvs/vestra_lumo/accounts/me')).status, 401);
});

test('each pending state, omitted keys and other reply values come from the account', async () => {
  for (const state of [20300, 20301, 20302, 12345, 'verified']) {
    const [status] = await control(sim, 'PUT', 'accounts', { username: 'u', password: 'p', id: 'a-2', state });
    assert.equal(status, 200);
    const r = await post('/rvn-user/auth', { username: 'u', password: 'p', session_id: 'S' });
    assert.deepEqual(r.json.lumo_token, ['lumo-a-2', 'a-2', state]);
  }
  await control(sim, 'PUT', 'accounts', {
    username: 'u', password: 'p', bandwidth: 500000, entitlement_ids: [5, 0, 7], session_id: 'from-server',
    omit: ['token', 'lumo_client_api_key'],
  });
  const r = await post('/rvn-user/auth', { username: 'u', password: 'p', session_id: 'S' });
  assert.deepEqual(Object.keys(r.json), ['session_id', 'bandwidth', 'entitlement_ids', 'lumo_token']);
  assert.equal(r.json.bandwidth, 500000);
  assert.deepEqual(r.json.entitlement_ids, [5, 0, 7]);
  assert.equal(r.json.session_id, 'from-server');

  const [bad, why] = await control(sim, 'PUT', 'accounts', { username: 'u', omit: ['password'] });
  assert.equal(bad, 400);
  assert.match(why.error, /omit/);
  assert.equal((await control(sim, 'PUT', 'accounts', { username: 3 }))[0], 400);
  assert.equal((await control(sim, 'POST', 'accounts', { nickname: 'x' }))[0], 400);
});

test('a new device gets 20300 until its fingerprint is verified with the one-time code', async () => {
  await control(sim, 'PUT', 'accounts', { username: 'd', password: 'p', id: 'a-9', new_device: true, otp: '777111' });
  const fp = { 'x-src-fp': 'FP-ABC' };
  const signIn = () => post('/rvn-user/auth', { username: 'd', password: 'p', session_id: 'S' }, fp);
  assert.equal((await signIn()).json.lumo_token[2], 20300);
  // No code can be verified before the device is registered.
  assert.equal((await post('/rvn-user/rvs/vestra_lumo/accounts/fingerprints/FP-ABC/verify', { otp: '777111' })).status, 404);
  assert.equal((await post('/rvn-user/rvs/vestra_lumo/accounts/a-9/fingerprints', {}, fp)).status, 201);
  assert.equal((await post('/rvn-user/rvs/vestra_lumo/accounts/nobody/fingerprints', {}, fp)).status, 404);
  const wrong = await post('/rvn-user/rvs/vestra_lumo/accounts/fingerprints/FP-ABC/verify', { otp: '000000' });
  assert.equal(wrong.status, 400);
  assert.equal((await signIn()).json.lumo_token[2], 20300);
  assert.equal((await post('/rvn-user/rvs/vestra_lumo/accounts/fingerprints/FP-ABC/verify', { otp: '777111' })).status, 200);
  assert.equal((await signIn()).json.lumo_token[2], 'verified');
  // Another device of the same account still has to be verified.
  assert.equal((await post('/rvn-user/auth', { username: 'd', password: 'p' }, { 'x-src-fp': 'FP-OTHER' })).json.lumo_token[2], 20300);
  const [, listed] = await control(sim, 'GET', 'accounts');
  assert.deepEqual(listed.accounts[0].fingerprints, { 'FP-ABC': 'verified' });

  await control(sim, 'POST', 'reset');
  const [, reset] = await control(sim, 'GET', 'accounts');
  assert.deepEqual(reset.accounts.map((a) => a.username), ['player']);
});

test('an entitlement that no catalogue names maps to no product', async () => {
  for (const p of ['/rvn-user/projects/get_from_entitlement/0/.json', '/build-info/projects/get_from_entitlement/77/.json']) {
    const r = await request(sim, p);
    assert.equal(r.status, 200, p);
    assert.deepEqual(JSON.parse(r.body), { projects: [], branches: [] });
  }
});

test('no legal document waits unless a fixture names one; an acceptance is taken', async () => {
  const r = await request(sim, '/rvn-user/rvs/vestra_lumo/legal_documents/required?country=us&platform=Windows&lang=en');
  assert.equal(r.status, 200);
  assert.deepEqual(JSON.parse(r.body), { items: [] });
  assert.deepEqual((await post('/rvn-user/rvs/vestra_lumo/legal_documents/accept/11', {})).json, { id: 11, accepted: true });
});

test('report collectors take JSON bodies, which the log keeps as sent', async () => {
  await control(sim, 'DELETE', 'log');
  const body = '{"system":"client","error":"5"}';
  assert.equal((await post('/rvn-user/collect_errordata/.json', body)).status, 201);
  assert.equal((await post('/rvn-user/collect_logdata/.json', { logdata: {} })).status, 201);
  assert.equal((await post('/rvn-user/collect_logdata/.json', 'not json')).status, 400);
  const [, log] = await control(sim, 'GET', 'log?path=/rvn-user/collect_errordata/.json');
  assert.equal(log.entries.length, 1);
  assert.equal(log.entries[0].body, body);
});

test('named sign-in error bodies can be injected', async () => {
  await control(sim, 'POST', 'faults', { path: '/rvn-user/auth', error: 'bad_credentials' });
  await control(sim, 'POST', 'faults', { path: '/rvn-user/verify/.json', error: 'invalid_token', status: 401 });
  const a = await post('/rvn-user/auth', { username: 'player', password: 'correct horse' });
  assert.equal(a.status, 400);
  assert.deepEqual(a.json, { non_field_errors: ['Unable to log in with provided credentials.'] });
  const v = await post('/rvn-user/verify/.json', {}, { authorization: 'Token tok-player-5f0c' });
  assert.equal(v.status, 401);
  assert.deepEqual(v.json, { detail: 'Invalid token.' });
});
