import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, shot } from './harness.js';
import { uuidOf } from '../fixtures/scenario.js';

const favorites = (page) => page.$$eval('#rvn-favorites .favorite:not(.favorite-placeholder)', (els) => els.filter((e) => e.style.display !== 'none').map((e) => e.dataset.id));
const userCache = (page) => page.evaluate(() => window.__bridge.state.cache.user);
const U = (...keys) => keys.map(uuidOf);

async function signedIn(suite, changes = {}) {
  const p = await openPage(suite, { state: { tokenUser: 'alice', ...changes.state }, overrides: changes.overrides }, { clock: false });
  await p.page.waitForSelector('#rvn-favorites .favorite');
  await p.page.waitForSelector('#rvn-loader-container', { state: 'hidden' });
  return p;
}

async function dragTo(page, source, x, y) {
  const box = await page.locator(source).boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 25, box.y + 25, { steps: 2 });
  await page.mouse.move(x, y, { steps: 8 });
  await page.mouse.up();
}

async function openDrawer(page) {
  await page.click('#all-games');
  await page.waitForFunction(() => document.querySelector('#rvn-drawer').getBoundingClientRect().width >= 360);
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.drawer-list')).opacity === '1');
}

test('signed-in view', async (t) => {
  const suite = await startSuite(t);

  await t.test('lists owned, unowned-but-visible and preload games; the first favourite is selected', async () => {
    const p = await signedIn(suite);
    assert.deepEqual(await favorites(p.page), U('ashfall', 'voidrunner', 'tidebreaker', 'hollowcrown'),
      'catalogue order; the hidden unowned game and the game the launcher does not know are left out');
    assert.ok(await p.page.locator('#favorite-' + uuidOf('ashfall')).evaluate((e) => e.classList.contains('active')));
    assert.equal(await p.page.textContent('#product-content-left .product-title'), 'Ashfall');
    assert.equal((await userCache(p.page))['user:USER_FAVORITES'], '[]', 'the defaults are not stored until changed');
    assert.equal((await calls(p.page, 'ClientExtensionUIReady')).length, 1);
    await openDrawer(p.page);
    await shot(p.page, 'games-drawer');
    const lines = await p.page.$$eval('.drawer-product', (els) => els.map((e) => [e.id.slice(7), e.querySelector('.drawer-product-info .state') ? e.querySelector('.drawer-product-info .state').textContent : null,
      Boolean(e.querySelector('.drawer-product-progress'))]));
    assert.deepEqual(lines, [
      [uuidOf('ashfall'), 'Installed', false],
      [uuidOf('voidrunner'), null, true],
      [uuidOf('tidebreaker'), '', false],
      [uuidOf('hollowcrown'), 'Preload available', false],
    ]);
    await p.page.selectOption('#drawer-filter', 'RPG');
    await p.page.waitForFunction(() => document.querySelectorAll('.drawer-product').length === 2);
    assert.deepEqual(await p.page.$$eval('.drawer-product', (els) => els.map((e) => e.dataset.productId)), ['101', '103']);
    assert.equal(await p.page.inputValue('#drawer-filter'), 'RPG');
    await p.page.selectOption('#drawer-filter', 'Strategy');
    await p.page.waitForFunction(() => document.querySelectorAll('.drawer-product').length === 1);
    await p.page.selectOption('#drawer-filter', 'All');
    await p.page.waitForFunction(() => document.querySelectorAll('.drawer-product').length === 4);
    assert.deepEqual(await p.page.$$eval('#drawer-filter option', (els) => els.map((e) => e.textContent)), ['All', 'Role-playing', 'Shooter', 'Strategy']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('a failed products list gives an empty games list, without an alert', async () => {
    const p = await openPage(suite, { state: { tokenUser: 'alice' }, overrides: { ClientExtensionGetProductsInfo: { result: 19 } } }, { clock: false });
    await p.page.waitForSelector('#rvn-gameslist');
    await p.page.waitForTimeout(500);
    assert.equal(await p.page.locator('#rvn-favorites .favorite').count(), 0);
    assert.equal(await p.page.locator('#rvn-product-content').count(), 0);
    assert.equal(await p.page.evaluate(() => document.querySelector('#notification').getBoundingClientRect().top >= 0), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('stored favourites: the older product-id list first, duplicates once, the older list emptied', async () => {
    const cache = { global: {}, game: {}, userGame: {}, user: {
      'user:FAVORITES_CACHE': JSON.stringify([104, 101]),
      'user:USER_FAVORITES': JSON.stringify(U('ashfall', 'voidrunner')),
    } };
    const p = await signedIn(suite, { state: { cache } });
    assert.deepEqual(await favorites(p.page), U('hollowcrown', 'ashfall', 'voidrunner'));
    const stored = await userCache(p.page);
    assert.equal(stored['user:FAVORITES_CACHE'], '');
    assert.deepEqual(JSON.parse(stored['user:USER_FAVORITES']), U('hollowcrown', 'ashfall', 'voidrunner'));
    assert.equal(await p.page.textContent('#product-content-left .product-title'), 'Hollow Crown');
    await p.close();
  });

  await t.test('favourites are reordered by dropping near the bar and removed by dropping far from it', async () => {
    const p = await signedIn(suite);
    const first = await p.page.locator('#rvn-favorites .favorite').first().boundingBox();
    await dragTo(p.page, '#favorite-' + uuidOf('tidebreaker'), 60, first.y + 8);
    await p.page.waitForFunction((u) => document.querySelector('#rvn-favorites .favorite').dataset.id === u, uuidOf('tidebreaker'));
    assert.deepEqual(await favorites(p.page), U('tidebreaker', 'ashfall', 'voidrunner', 'hollowcrown'));
    assert.deepEqual(JSON.parse((await userCache(p.page))['user:USER_FAVORITES']), U('tidebreaker', 'ashfall', 'voidrunner', 'hollowcrown'));
    await dragTo(p.page, '#favorite-' + uuidOf('voidrunner'), 200, 400);
    await p.page.waitForFunction(() => document.querySelectorAll('#rvn-favorites .favorite').length === 3);
    assert.deepEqual(await favorites(p.page), U('tidebreaker', 'ashfall', 'hollowcrown'));
    assert.deepEqual(JSON.parse((await userCache(p.page))['user:USER_FAVORITES']), U('tidebreaker', 'ashfall', 'hollowcrown'));
    await shot(p.page, 'games-favorites-after-drag');
    // A drawer game that is already a favourite pulses it and changes nothing.
    await openDrawer(p.page);
    const before = (await calls(p.page, 'ClientExtensionCacheUserString')).length;
    await dragTo(p.page, '#drawer-' + uuidOf('ashfall'), 38, 60);
    await p.page.waitForTimeout(600);
    assert.deepEqual(await favorites(p.page), U('tidebreaker', 'ashfall', 'hollowcrown'));
    assert.equal((await calls(p.page, 'ClientExtensionCacheUserString')).length, before);
    // A drawer game that is not a favourite is added where it is dropped
    // (releasing the refused drag outside the drawer closed it).
    if (await p.page.evaluate(() => document.querySelector('#rvn-drawer').getBoundingClientRect().width < 360)) await openDrawer(p.page);
    await dragTo(p.page, '#drawer-' + uuidOf('voidrunner'), 38, first.y + 8);
    await p.page.waitForFunction(() => document.querySelectorAll('#rvn-favorites .favorite').length === 4);
    assert.deepEqual(await favorites(p.page), U('voidrunner', 'tidebreaker', 'ashfall', 'hollowcrown'));
    await p.close();
  });

  await t.test('switching games: the selected game and a running switch ignore clicks', async () => {
    const p = await signedIn(suite);
    const dataQueries = () => suite.sim.requestLog({ path: '/content/spaces/launcher/environments/master/entries' }).entries
      .filter((e) => new URLSearchParams(e.query).get('select')).length;
    const start = dataQueries();
    await p.page.click('#favorite-' + uuidOf('ashfall'));
    await p.page.waitForTimeout(300);
    assert.equal(dataQueries(), start, 'the selected game is not switched to again');
    await p.page.click('#favorite-' + uuidOf('voidrunner'));
    await p.page.click('#favorite-' + uuidOf('tidebreaker'));
    await p.page.waitForFunction(() => document.querySelector('#product-content-left .product-title').textContent === 'Void Runner');
    await p.page.waitForSelector('#rvn-loader-container', { state: 'hidden' });
    await p.page.waitForTimeout(300);
    assert.equal(dataQueries(), start + 1, 'the second click fell into the running switch');
    assert.ok(await p.page.locator('#favorite-' + uuidOf('voidrunner')).evaluate((e) => e.classList.contains('active')));
    await p.close();
  });

  await t.test('a download reported by native code is tracked in the bar and the drawer', async () => {
    const p = await signedIn(suite);
    await p.page.evaluate(() => window.__bridge.emit('CPP_GameStateChangeCallback', 102, 'downloading'));
    await p.page.waitForSelector('#favorite-' + uuidOf('voidrunner') + ' .operation-overlay');
    await p.page.waitForFunction(() => document.querySelector('.operation-overlay').getAttribute('style').includes('43%'));
    await openDrawer(p.page);
    const entry = p.page.locator('#drawer-' + uuidOf('voidrunner'));
    await p.page.waitForFunction((id) => document.querySelector('#drawer-' + id + ' .percent').textContent === '43%', uuidOf('voidrunner'));
    assert.equal(await entry.locator('.time').textContent(), '1 hr 2 min');
    assert.ok(await entry.locator('.cover').evaluate((e) => e.classList.contains('active-operation')));
    await shot(p.page, 'games-tracked-download');
    await entry.locator('.pause-overlay').click();
    await p.page.waitForFunction(() => window.__bridge.callsOf('ClientExtensionPauseOperation').length === 1);
    assert.deepEqual((await calls(p.page, 'ClientExtensionPauseOperation'))[0].args, ['102']);
    await p.close();
  });
});
