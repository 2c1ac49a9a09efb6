'use strict';
// The content-service stand-in: the delivery API's reply shapes, as the
// page's client library reads them, and sync with its tokens.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSim, request } = require('./helpers');
const { contentOf } = require('../lib/routes/content');
const { ContentService } = require('../lib/content-service');
const { GAMES } = require('../lib/content-fixture');

const AUTH = { authorization: 'Bearer launcher-token' };
const BASE = '/content/spaces/launcher/environments/master/';

async function get(sim, path, headers = AUTH) {
  const r = await request(sim, path, { headers });
  return { status: r.status, headers: r.headers, json: JSON.parse(r.body.toString('utf8')) };
}

test('content service', async (t) => {
  const sim = await startSim(t, { http: true });
  const host = `127.0.0.1:${sim.info.port}`;

  await t.test('the web-app data route hands out both client configurations for this host', async () => {
    const r = await get(sim, '/qwa/data/core', {});
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.launcherContentful, { space: 'launcher', accessToken: 'launcher-token', environment: 'master', host, basePath: '/content', insecure: true });
    assert.equal(r.json.contentful.space, 'site');
  });

  await t.test('entries with all locales, one locale with fallback, includes and filters', async () => {
    const all = await get(sim, BASE + 'entries?content_type=game&locale=*&include=2');
    assert.equal(all.status, 200);
    assert.equal(all.json.total, GAMES.length);
    const ashfall = all.json.items.find((i) => i.sys.id === 'game-ashfall');
    assert.deepEqual(ashfall.fields.title, { en: 'Ashfall', fr: 'Cendrée', de: 'Aschefall' });
    assert.deepEqual(ashfall.fields.launcherIcon, { en: { sys: { type: 'Link', linkType: 'Asset', id: 'ashfall-icon' } } });
    const icon = all.json.includes.Asset.find((a) => a.sys.id === 'ashfall-icon');
    assert.equal(icon.fields.file.en.url, `//${host}/content-assets/ashfall-icon.svg`);
    assert.ok(all.json.includes.Entry.some((e) => e.sys.id === 'filter-rpg'));

    const fr = await get(sim, BASE + 'entries?content_type=game&locale=fr&fields.launcherUuid=' + GAMES[0].uuid);
    assert.equal(fr.json.items.length, 1);
    assert.equal(fr.json.items[0].fields.title, 'Cendrée');
    assert.equal(fr.json.items[0].fields.primaryColor, '#d9534f', 'missing locales fall back to the default');
    assert.equal(fr.json.items[0].sys.locale, 'fr');

    const selected = await get(sim, BASE + 'entries?content_type=game&locale=*&select=fields.motd,fields.patchNotes&limit=1');
    assert.deepEqual(Object.keys(selected.json.items[0].fields).sort(), ['motd', 'patchNotes']);
    assert.equal(selected.json.limit, 1);
    assert.equal(selected.json.items.length, 1);
  });

  await t.test('order, links and paging of the web site\'s articles', async () => {
    const h = { authorization: 'Bearer site-token' };
    const r = await get(sim, '/content/spaces/site/environments/master/entries?content_type=article&locale=en&order=-fields.lastUpdatedOverride&limit=2&fields.games.sys.id=site-ashfall&fields.namespace=launcher', h);
    assert.equal(r.json.total, 3);
    assert.deepEqual(r.json.items.map((i) => i.sys.id), ['article-ashfall-3', 'article-ashfall-2']);
    assert.equal(r.json.includes.Asset.length, 4);
    const rest = await get(sim, '/content/spaces/site/environments/master/entries?content_type=article&order=-fields.lastUpdatedOverride&skip=2&fields.games.sys.id=site-ashfall', h);
    assert.deepEqual(rest.json.items.map((i) => i.sys.id), ['article-ashfall-1']);
  });

  await t.test('errors in the service\'s own shape', async () => {
    const cases = [
      [BASE + 'entries', { authorization: 'Bearer wrong' }, 401, 'AccessTokenInvalid'],
      ['/content/spaces/nowhere/environments/master/entries', AUTH, 404, 'NotFound'],
      [BASE + 'entries?locale=xx', AUTH, 400, 'BadRequest'],
      [BASE + 'entries?fields.title=x', AUTH, 400, 'InvalidQuery'],
      [BASE + 'entries?limit=ten', AUTH, 400, 'InvalidQuery'],
      [BASE + 'sync?sync_token=garbage', AUTH, 400, 'BadRequest'],
      [BASE + 'entries/game-nothing', AUTH, 404, 'NotFound'],
    ];
    for (const [path, headers, status, id] of cases) {
      const r = await get(sim, path, headers);
      assert.equal(r.status, status, path);
      assert.equal(r.json.sys.id, id, path);
      assert.equal(r.headers['access-control-allow-origin'], '*');
    }
  });

  await t.test('the browser\'s preflight is answered on every content path', async () => {
    const r = await request(sim, BASE + 'entries', { method: 'OPTIONS' });
    assert.equal(r.status, 204);
    assert.match(r.headers['access-control-allow-headers'], /Authorization/);
  });

  await t.test('sync: an initial run in pages, then only what changed since its token', async () => {
    const service = contentOf(sim);
    service.syncPageSize = 10;
    let r = await get(sim, BASE + 'sync?initial=true');
    const items = [...r.json.items];
    let pages = 1;
    while (r.json.nextPageUrl) {
      assert.ok(r.json.nextPageUrl.startsWith(`http://${host}/content/`));
      r = await get(sim, new URL(r.json.nextPageUrl).pathname + new URL(r.json.nextPageUrl).search);
      items.push(...r.json.items);
      pages += 1;
    }
    assert.ok(pages > 2);
    const space = service.spaces.get('launcher');
    assert.equal(items.length, space.items.size);
    assert.ok(items.every((i) => i.fields && typeof Object.values(i.fields)[0] === 'object'), 'sync always carries every locale');
    const token = new URL(r.json.nextSyncUrl).searchParams.get('sync_token');

    const quiet = await get(sim, BASE + 'sync?sync_token=' + token);
    assert.deepEqual(quiet.json.items, []);

    service.put('launcher', { sys: { id: 'ashfall-icon', type: 'Asset' }, fields: { title: { en: 'New icon' }, file: { en: { url: '//x/new.svg' } } } });
    service.remove('launcher', 'voidrunner-icon');
    const changed = await get(sim, BASE + 'sync?sync_token=' + token);
    assert.deepEqual(changed.json.items.map((i) => [i.sys.type, i.sys.id]), [['Asset', 'ashfall-icon'], ['DeletedAsset', 'voidrunner-icon']]);
    assert.ok(changed.json.nextSyncUrl);
    service.syncPageSize = 100;
  });

  await t.test('asset files, legal documents and server status', async () => {
    const svg = await request(sim, '/content-assets/ashfall-icon.svg');
    assert.equal(svg.status, 200);
    assert.equal(svg.headers['content-type'], 'image/svg+xml');
    assert.equal((await request(sim, '/content-assets/..%2Fx.svg')).status, 404);
    const doc = await request(sim, '/legal/terms.html');
    assert.match(doc.body.toString(), /Terms of Service/);
    assert.equal((await request(sim, '/legal/none.html')).status, 404);
    const up = await get(sim, '/status/ext-server-status?product_id=7', {});
    assert.deepEqual(up.json, { platform: { response: { login: 'up', game: 'up' } } });
    const unknown = await request(sim, '/status/ext-server-status?product_id=99');
    assert.equal(unknown.status, 404);
    assert.equal(unknown.headers['access-control-allow-origin'], '*', 'the page reads the refusal too');
  });
});

test('the content can be replaced while the simulator runs', async (t) => {
  const sim = await startSim(t, { http: true });
  const one = { spaces: [{ id: 'launcher', accessToken: 'launcher-token', locales: [{ code: 'en', default: true }],
    entries: [{ sys: { id: 'only', contentType: 'game' }, fields: { title: { en: 'Only' } } }] }] };
  assert.equal((await get(sim, BASE + 'entries?content_type=game')).json.total, GAMES.length);
  sim.setContent(one);
  assert.deepEqual((await get(sim, BASE + 'entries?content_type=game')).json.items.map((i) => i.sys.id), ['only']);
  sim.setContent(null);
  assert.equal((await get(sim, BASE + 'entries?content_type=game')).json.total, GAMES.length);
});

test('a content service made from another fixture', () => {
  const s = new ContentService({ spaces: [{ id: 'x', locales: [{ code: 'de', default: true }], entries: [{ sys: { id: 'e1', contentType: 'game' }, fields: { title: { de: 'Spiel' } } }] }] });
  const q = new URLSearchParams('content_type=game');
  assert.equal(s.list('x', '', 'Entry', q).items[0].fields.title, 'Spiel');
  assert.throws(() => new ContentService({ spaces: [{ id: '../bad' }] }));
});
