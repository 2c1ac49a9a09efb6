import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, until, shot } from './harness.js';
import { uuidOf } from '../fixtures/scenario.js';

const emit = (page, name, ...args) => page.evaluate(([n, a]) => window.__bridge.emit(n, ...a), [name, args]);
const text = (page, selector) => page.evaluate((s) => { const e = document.querySelector(s); return e ? e.textContent.replace(/\s+/g, ' ').trim() : null; }, selector);
const loaderHidden = () => getComputedStyle(document.querySelector('#rvn-loader-container')).display === 'none';
const statusRequests = (suite) => suite.sim.requestLog({ path: '/status/ext-server-status' }).entries.map((e) => new URLSearchParams(e.query).get('product_id'));
const dataQueries = (suite) => suite.sim.requestLog({ path: '/content/spaces/launcher/environments/master/entries' }).entries
  .filter((e) => new URLSearchParams(e.query).get('select')).length;
const newsQueries = (suite) => suite.sim.requestLog({ path: '/content/spaces/site/environments/master/entries' }).entries
  .filter((e) => new URLSearchParams(e.query).get('content_type') === 'article').length;

async function signedIn(suite, changes = {}) {
  const p = await openPage(suite, { ...changes, state: { tokenUser: 'alice', ...changes.state } });
  await until(p.page, () => Boolean(document.querySelector('#rvn-operation-manager')) &&
    getComputedStyle(document.querySelector('#rvn-loader-container')).display === 'none');
  return p;
}

const TITLES = { ashfall: 'Ashfall', voidrunner: 'Void Runner', tidebreaker: 'Tidebreaker', hollowcrown: 'Hollow Crown' };

async function select(p, key) {
  await p.page.click('#favorite-' + uuidOf(key));
  await until(p.page, (title) => { const e = document.querySelector('.product-title'); return Boolean(e) && e.textContent === title; }, TITLES[key]);
  await until(p.page, loaderHidden);
  await p.page.clock.runFor(1500);
}

// What the simulator saw arrives in real time, whatever the page's clock.
async function eventually(fn, what, extra) {
  for (let i = 0; i < 60; i++) {
    if (fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('not seen: ' + what + (extra ? ' ' + JSON.stringify(extra()) : ''));
}

test('game page', async (t) => {
  const suite = await startSuite(t);

  await t.test('an installed game: message of the day, rating for the country, news, server status up, footer; no facts', async () => {
    const p = await signedIn(suite);
    await until(p.page, () => document.querySelectorAll('#rvn-news .news-tile').length === 3 && Boolean(document.querySelector('#rvn-serverstatus')));
    await p.page.clock.runFor(1500);
    await shot(p.page, 'game-page-installed');
    assert.equal(await text(p.page, '.motd-subtitle'), 'Message of the day');
    assert.equal(await text(p.page, '.motd-heading'), 'Welcome to Ashfall');
    assert.equal(await p.page.innerHTML('#motd-body'), '<p>Season 1 is <strong>live</strong>. Read the <a href="https://www.quorin.example/notes">notes</a>.</p>\n');
    await p.page.click('#motd-body a');
    await until(p.page, () => window.__bridge.openedUrls.length === 1);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls), ['https://www.quorin.example/notes']);
    assert.match(p.page.url(), /index\.html$/, 'the page stays');
    // Country DE: the USK rating and its text.
    assert.match(await p.page.getAttribute('#rvn-productrating .rating-image', 'src'), /rating-usk-16\.svg$/);
    assert.deepEqual(await p.page.$$eval('.rating-descriptions li', (els) => els.map((e) => e.textContent)), ['USK: violence']);
    assert.equal(await p.page.locator('#rvn-productspecs').count(), 0, 'facts only for a game that is not installed');
    assert.equal(await p.page.locator('#rvn-productdeveloperlogo').count(), 0);
    assert.equal(await text(p.page, '#rvn-serverstatus .status'), 'Online');
    assert.ok(await p.page.locator('#rvn-serverstatus .status').evaluate((e) => e.classList.contains('online')));
    assert.deepEqual(await p.page.$$eval('#rvn-news .news-title', (els) => els.map((e) => e.textContent)),
      ['News 3 about ashfall', 'News 2 about ashfall', 'News 1 about ashfall']);
    await p.page.click('#rvn-news .news-tile >> nth=0');
    await until(p.page, () => window.__bridge.openedUrls.length === 2);
    assert.equal((await p.page.evaluate(() => window.__bridge.openedUrls))[1],
      'https://www.quorin.example/en/article/article-ashfall-3/news-3&utm_source=QuorLaucher&utm_campaign=QuorinLauncher&utm_medium=Platform');
    assert.equal(await text(p.page, '#cta-play'), 'Play');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('a game not installed shows its facts, plural labels by count; not owned: coming soon, buy button, no footer', async () => {
    const p = await signedIn(suite);
    await p.page.evaluate(() => window.__bridge.setGameState(101, 'no_data'));
    await until(p.page, () => document.querySelector('#rvn-productspecs') !== null);
    const ashfall = await p.page.$$eval('#rvn-productspecs .spec', (els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent]));
    assert.deepEqual(ashfall, [['Developer', 'Ember Forge'], ['Release', 'March 01, 2026'], ['Players', '1-4'], ['Genres', 'Role-playing, Action'],
      ['Languages', 'English, French, German'], ['Platform', 'PC']]);
    assert.equal(await p.page.locator('#product-content-footer').count(), 0);
    assert.equal(await text(p.page, '#cta-install'), 'Install');
    await select(p, 'tidebreaker');
    await shot(p.page, 'game-page-not-owned');
    assert.equal(await text(p.page, '.motd-subtitle'), 'Overview');
    assert.equal(await text(p.page, '#motd-body'), 'Tidebreaker is a game.');
    const facts = await p.page.$$eval('#rvn-productspecs .spec', (els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent]));
    assert.deepEqual(facts, [['Developer', 'Ember Forge'], ['Release', 'Coming soon'], ['Players', '1-4']]);
    assert.equal(await p.page.locator('#rvn-productdeveloperlogo img').count(), 1);
    assert.equal(await p.page.locator('#product-content-footer').count(), 0);
    assert.equal(await p.page.locator('#cta-install, #cta-play').count(), 0);
    assert.equal(await text(p.page, '.in-game-purchases'), 'Offers in-game purchases');
    await p.page.click('#cta-buy-now');
    await until(p.page, () => window.__bridge.openedUrls.length === 1);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls), ['https://store.quorin.example/tidebreaker']);
    assert.deepEqual(await statusRequests(suite).slice(-1), ['7'], 'status id 0 asks nothing');
    // A preload game counts as not installed; its release override shows.
    await select(p, 'hollowcrown');
    assert.deepEqual(await p.page.$$eval('#rvn-productspecs .spec-release dd', (els) => els.map((e) => e.textContent)), ['Autumn 2027']);
    assert.equal(await p.page.locator('#product-content-footer').count(), 0);
    assert.equal(await text(p.page, '#cta-preload'), 'Preload');
    await p.close();
  });

  await t.test('server status: "Down" in any service, a 404 and a time-out', async () => {
    const p = await signedIn(suite);
    await select(p, 'voidrunner');
    await until(p.page, () => document.querySelector('#rvn-serverstatus .status.offline') !== null);
    // Another country: no USK rating for Void Runner, so the GB one.
    assert.match(await p.page.getAttribute('#rvn-productrating .rating-image', 'src'), /rating-pegi-16\.svg$/);
    await p.page.evaluate(() => window.__bridge.setGameState(104, 'ready'));
    await select(p, 'hollowcrown');
    await until(p.page, () => document.querySelector('#rvn-serverstatus .status.offline') !== null);
    assert.equal(await text(p.page, '#rvn-serverstatus .status'), 'Offline');
    suite.sim.inject({ path: '/status/ext-server-status', delayMs: 60000 });
    const started = await p.page.evaluate(() => Date.now());
    await p.page.click('#favorite-' + uuidOf('ashfall'));
    await until(p.page, () => document.querySelector('.product-title').textContent === 'Ashfall');
    assert.equal(await text(p.page, '#rvn-serverstatus .status'), 'Online', 'the last status stays while the request runs');
    await until(p.page, () => document.querySelector('#rvn-serverstatus .status.unknown') !== null, undefined, { maxMs: 15000 });
    assert.ok(await p.page.evaluate(() => Date.now()) - started >= 10000, 'after the ten-second time-out');
    await shot(p.page, 'game-page-status-unknown');
    assert.equal(await text(p.page, '#rvn-serverstatus .status'), 'Unknown');
    suite.sim.clearFaults();
    await p.close();
  });

  await t.test('pollers: they wait while the launcher is hidden and catch up after ten minutes away', async () => {
    const p = await signedIn(suite);
    const quiet = () => new Promise((r) => setTimeout(r, 200));
    // The page's clock is only moved with no request in flight: a jump past
    // a request's time-out would abort it, and the content client retries.
    const inflight = new Set();
    p.page.on('request', (r) => inflight.add(r));
    p.page.on('requestfinished', (r) => inflight.delete(r));
    p.page.on('requestfailed', (r) => inflight.delete(r));
    const idle = async () => {
      for (let i = 0; i < 200 && inflight.size > 0; i++) await new Promise((r) => setTimeout(r, 25));
      await quiet();
    };
    const settled = async (fn, what, extra) => {
      await eventually(fn, what, extra);
      await idle();
    };
    // The sign-in's own game selection (its animations run on the page's
    // clock) ends and its requests are answered before anything is counted.
    await p.page.clock.runFor(5000);
    await idle();
    const data0 = dataQueries(suite);
    const news0 = newsQueries(suite);
    // The window reported shown or hidden, and both pollers have seen it.
    const visibility = async (state, pollerState) => {
      await emit(p.page, 'CPP_ClientVisibilityCallback', state);
      await until(p.page, (s) => [...document.querySelectorAll('.rvn-poller')].every((e) => e.dataset.state === s), String(pollerState));
    };
    // Until native code reports the window active the launcher counts as hidden.
    await p.page.clock.runFor(310000);
    await quiet();
    assert.equal(dataQueries(suite), data0);
    await visibility('active', 3);
    await p.page.clock.runFor(100);
    await settled(() => dataQueries(suite) === data0 + 1 && newsQueries(suite) === news0 + 1, 'both run at once');
    // Hidden for a minute within the period: the rest of the period after.
    await p.page.clock.runFor(100000);
    await visibility('background', 2);
    await p.page.clock.runFor(60000);
    await visibility('active', 3);
    // The installed clock also runs on by itself, with the real time these
    // steps take (seconds on a loaded machine): the check before the period's
    // end keeps ten seconds short of it.
    await p.page.clock.runFor(190000);
    await quiet();
    assert.equal(dataQueries(suite), data0 + 1);
    await p.page.clock.runFor(11000);
    await settled(() => dataQueries(suite) === data0 + 2, 'the rest of the period');
    await p.page.clock.runFor(300000);
    await settled(() => dataQueries(suite) === data0 + 3, 'the next period');
    // Hidden for eleven minutes: both run as soon as it is back.
    await visibility('minimized', 2);
    await idle();
    // Counted from the moment both pollers hold: what the hidden time adds.
    const dataHidden = dataQueries(suite);
    const newsHidden = newsQueries(suite);
    const queries = () => suite.sim.requestLog({ path: '/content/spaces/' }).entries.slice(-4).map((e) => e.path + '?' + e.query);
    await p.page.clock.runFor(660000);
    await quiet();
    assert.equal(dataQueries(suite), dataHidden, 'no game data while hidden: ' + JSON.stringify(queries()));
    assert.equal(newsQueries(suite), newsHidden, 'no news while hidden');
    await visibility('active', 3);
    await p.page.clock.runFor(100);
    await settled(() => dataQueries(suite) === dataHidden + 1 && newsQueries(suite) === newsHidden + 1,
      'both run after the long absence', () => [dataQueries(suite) - dataHidden, newsQueries(suite) - newsHidden]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('a preloaded game counts down to its live time; the information modal gives the unlock time', async () => {
    const live = '2027-06-01T12:00:00Z';
    const p = await signedIn(suite, { games: { hollowcrown: { owned: true, state: 'preloaded', spec: { preload: true, preload_live_time: live } } } });
    const left = () => p.page.evaluate(() => {
      const [d, h, m, s] = document.querySelector('#cta-preloaded .countdown').textContent.split(':').map(Number);
      return ((d * 24 + h) * 60 + m) * 60 + s;
    });
    await p.page.click('#favorite-' + uuidOf('hollowcrown'));
    await until(p.page, () => document.querySelector('#cta-preloaded .countdown') !== null);
    assert.equal(await p.page.evaluate(() => __ui.text('#cta-preloaded .countdown')), '00:00:00:00', 'before the first tick');
    await until(p.page, loaderHidden);
    await p.page.clock.runFor(1000);
    const first = await left();
    const wanted = await p.page.evaluate((t) => Math.floor(Date.parse(t) / 1000) - Math.floor(Date.now() / 1000), live);
    assert.ok(Math.abs(first - wanted) <= 1, `${first} seconds left, about ${wanted}`);
    await p.page.clock.runFor(3000);
    assert.equal(await left(), first - 3);
    await p.page.click('#cta-preloaded');
    await until(p.page, () => __ui.modalShown('rvn-preloadinfomodal'));
    assert.match(await p.page.evaluate(() => __ui.text('#rvn-preloadinfomodal .unlock-time')), /^Expected unlock: 06\/01\/2027 \d\d:00 (AM|PM)$/);
    await p.close();
  });

  await t.test('a state change for the second game in the queue starts no tracking', async () => {
    const p = await signedIn(suite, { state: { queue: ['101', '102'] } });
    const before = (await calls(p.page, 'ClientExtensionGetProductOperationSize')).length;
    await emit(p.page, 'CPP_GameStateChangeCallback', 102, 'downloading');
    await p.page.clock.runFor(2000);
    assert.equal((await calls(p.page, 'ClientExtensionGetProductOperationSize')).length, before);
    assert.equal((await calls(p.page, 'ClientExtensionGetProductOperationProgress')).length, 0);
    await p.close();
  });
});
