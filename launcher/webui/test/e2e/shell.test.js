import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, until, shot } from './harness.js';

const message = () => {
  const el = document.querySelector('#notification');
  return el && el.getBoundingClientRect().top >= 0 ? el.querySelector('.notification__message').textContent : null;
};
const emit = (page, name, ...args) => page.evaluate(([n, a]) => window.__bridge.emit(n, ...a), [name, args]);

async function signedIn(suite, changes = {}) {
  const p = await openPage(suite, { state: { tokenUser: 'alice', ...changes.state }, overrides: changes.overrides });
  await until(p.page, () => document.querySelectorAll('#rvn-favorites .favorite').length > 0 && getComputedStyle(document.querySelector('#rvn-loader-container')).display === 'none');
  return p;
}

test('application shell', async (t) => {
  const suite = await startSuite(t);

  await t.test('title bar: the draggable area, the window buttons and the maximised state', async () => {
    const p = await openPage(suite);
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionSetTitleArea').length > 0);
    const [area] = await calls(p.page, 'ClientExtensionSetTitleArea');
    assert.deepEqual(area.args, [28, 132, 28]);
    for (const b of ['minimize', 'maximize', 'close']) await p.page.click('#window-controls .' + b);
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionCloseWindow').length === 1);
    assert.equal((await calls(p.page, 'ClientExtensionMinimizeWindow')).length, 1);
    assert.equal((await calls(p.page, 'ClientExtensionMaximizeRestoreWindow')).length, 1);
    await emit(p.page, 'CPP_ClientWindowStateCallback', 'maximized');
    await until(p.page, () => document.querySelector('#window-controls').classList.contains('maximized'));
    await emit(p.page, 'CPP_ClientWindowStateCallback', 'normal');
    await until(p.page, () => !document.querySelector('#window-controls').classList.contains('maximized'));
    await p.close();
  });

  await t.test('three alerts at once are shown one after the other, each for 3000 ms', async () => {
    const p = await signedIn(suite);
    await emit(p.page, 'CPP_InstallRequestCallback', 103, 'Tidebreaker');
    await emit(p.page, 'CPP_InstallRequestCallback', 101, 'Ashfall');
    await emit(p.page, 'CPP_InstallRequestCallback', 105, 'Unannounced');
    await until(p.page, message);
    await shot(p.page, 'alert');
    assert.equal(await p.page.evaluate(message), 'You do not have access to this game.');
    await p.page.clock.runFor(2500);
    assert.equal(await p.page.evaluate(message), 'You do not have access to this game.');
    const waited = await until(p.page, () => {
      const el = document.querySelector('#notification .notification__message');
      return el.textContent === 'Ashfall is already installed.' && el.closest('#notification').getBoundingClientRect().top >= 0;
    });
    assert.ok(waited <= 1500, 'the next follows the slides');
    await p.page.clock.runFor(3000 + 1000);
    assert.equal(await p.page.evaluate(message), 'You do not have access to this game.');
    await p.page.clock.runFor(3000 + 1000);
    assert.equal(await p.page.evaluate(message), null, 'the queue is empty');
    await p.close();
  });

  await t.test('an alert that does not dismiss itself stays until closed; a close-after alert exits the launcher', async () => {
    const p = await signedIn(suite);
    await emit(p.page, 'CPP_NotifyErrorCallback', 0, 'error.gameUninstall', 0, '', 0);
    await until(p.page, message);
    await p.page.clock.runFor(20000);
    assert.equal(await p.page.evaluate(message), 'The game could not be uninstalled ');
    await p.page.click('#notification .notification__close');
    await until(p.page, () => !(document.querySelector('#notification').getBoundingClientRect().top >= 0));
    await emit(p.page, 'CPP_ConfirmUninstallCallback', 103, 'Tidebreaker', 1, 1);
    await emit(p.page, 'CPP_InstallRequestCallback', 101, 'Ashfall');
    await until(p.page, message);
    assert.equal(await p.page.evaluate(message), 'You do not have access to this game.');
    await until(p.page, () => window.__bridge.exits === 1);
    await p.page.clock.runFor(5000);
    assert.notEqual(await p.page.evaluate(message), 'Ashfall is already installed.');
    await p.close();
  });

  await t.test('the error modal: title and code of the native error, sanitised, closed by OK', async () => {
    const p = await signedIn(suite);
    await emit(p.page, 'CPP_NotifyErrorCallback', 101, 'error.gameUninstall', 1, '2.19.0.1.2.3', 0);
    await until(p.page, () => getComputedStyle(document.querySelector('#rvn-notify-error-modal')).display === 'flex' &&
      document.querySelector('#rvn-notify-error-modal .rvn-modal').getBoundingClientRect().width > 100);
    await shot(p.page, 'error-modal');
    assert.equal(await p.page.textContent('#error-message'), 'Ashfall: The game could not be uninstalled (2.19.0.1.2.3)');
    // The focus stays inside the open modal.
    for (let i = 0; i < 6; i++) await p.page.keyboard.press('Tab');
    assert.ok(await p.page.evaluate(() => document.querySelector('#rvn-notify-error-modal').contains(document.activeElement)));
    await p.page.click('#rvn-notify-error-modal .button');
    await until(p.page, () => getComputedStyle(document.querySelector('#rvn-notify-error-modal')).display === 'none');
    await p.close();
  });

  await t.test('a modal opened over another closes the other first', async () => {
    const p = await signedIn(suite);
    await p.page.click('#logo-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block');
    await p.page.click('#menu-sign-out');
    await until(p.page, () => getComputedStyle(document.querySelector('#rvn-session-destroy-modal')).display === 'flex');
    await emit(p.page, 'CPP_NotifyErrorCallback', 0, 'error.gameUninstall', 1, '', 0);
    await until(p.page, () => getComputedStyle(document.querySelector('#rvn-notify-error-modal')).display === 'flex');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('#rvn-session-destroy-modal')).display), 'none');
    await p.close();
  });

  await t.test('a native error that returns to sign-in signs out first, then shows its message', async () => {
    const p = await signedIn(suite);
    await emit(p.page, 'CPP_NotifyErrorCallback', 0, 'error.gameUninstall', 1, '', 1);
    await until(p.page, () => Boolean(document.querySelector('#rvn-login-username')) &&
      getComputedStyle(document.querySelector('#rvn-notify-error-modal')).display === 'flex');
    assert.equal((await calls(p.page, 'ClientExtensionLogout')).length, 1);
    assert.equal(await p.page.textContent('#error-message'), 'The game could not be uninstalled ');
    await p.close();
  });

  await t.test('native error texts are shown as sanitised HTML', async () => {
    const p = await signedIn(suite);
    await emit(p.page, 'CPP_NotifyErrorCallback', 0, '<img src="x" onerror="window.__ran = 1"><script>window.__ran = 2</script>'
      + '<object data="x.swf"></object><embed src="x.swf"><b>bold</b>', 1, '', 0);
    await until(p.page, () => document.querySelector('#error-message b') !== null);
    assert.equal(await p.page.locator('#error-message [onerror], #error-message script, #error-message object, #error-message embed').count(), 0);
    assert.equal(await p.page.evaluate(() => window.__ran), undefined);
    await p.close();
  });

  await t.test('only web addresses are opened outside; others alert', async () => {
    const p = await signedIn(suite);
    await emit(p.page, 'CPP_NotifyErrorCallback', 0, 'error.badLink', 0, '', 0);
    await until(p.page, message);
    await p.page.click('#notification .open-external-link');
    await p.page.click('#notification .notification__close');
    await until(p.page, () => document.querySelector('#notification .notification__message').textContent === 'The link could not be opened.');
    assert.equal((await calls(p.page, 'ClientExtensionOpenURLInExternalBrowser')).length, 0);
    await p.close();
  });

  await t.test('links of outside HTML, an image map\'s area too, open outside and never move the page off its file', async () => {
    // As in the launcher: the page is a file, so a protocol-relative link
    // followed by the browser would lead to a file address of another host.
    const p = await openPage(suite, { state: { tokenUser: 'alice' } }, { fromFile: true });
    await until(p.page, () => document.querySelectorAll('#rvn-favorites .favorite').length > 0 && __ui.loaderHidden());
    const start = await p.page.evaluate(() => location.href);
    const map = '<map name="m"><area shape="rect" coords="0,0,120,60" href="//evil.example/area"></map>'
      + '<img usemap="#m" width="120" height="60" src="images/logo.svg">';
    const clickImage = async (selector) => {
      const box = await p.page.locator(selector).boundingBox();
      await p.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    };
    await emit(p.page, 'CPP_NotifyErrorCallback', 0, map, 1, '', 0);
    await until(p.page, () => __ui.modalShown('rvn-notify-error-modal') && document.querySelector('#error-message img') !== null);
    await clickImage('#error-message img');
    await until(p.page, () => window.__bridge.openedUrls.length === 1);
    await p.page.click('#rvn-notify-error-modal .button');
    await until(p.page, () => __ui.modalGone('rvn-notify-error-modal'));

    await emit(p.page, 'CPP_NotifyErrorCallback', 0, 'See <a href="//evil.example/link">this</a>. ' + map, 0, '', 0);
    await until(p.page, () => document.querySelector('#notification .notification__message img') !== null && __ui.alertText() !== null);
    await p.page.click('#notification .notification__message a[href]');
    await clickImage('#notification .notification__message img');
    await until(p.page, () => window.__bridge.openedUrls.length === 3);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls),
      ['https://evil.example/area', 'https://evil.example/link', 'https://evil.example/area']);
    assert.equal(await p.page.evaluate(() => location.href), start);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('the menu: opens, links go outside, a click elsewhere closes it, exit exits', async () => {
    const p = await signedIn(suite);
    await p.page.click('#logo-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block' && document.querySelector('#logo-menu').style.opacity === '1');
    await shot(p.page, 'menu');
    await p.page.click('#logo-menu a:text("Redeem a code")');
    await until(p.page, () => window.__bridge.openedUrls.length === 1);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls), ['https://accounts.quorin.example/en/settings/redeem-code']);
    await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'none');
    await p.page.click('#logo-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block');
    await p.page.click('#menu-exit');
    await until(p.page, () => window.__bridge.exits === 1);
    await p.close();
  });

  await t.test('refresh: native game data, entitlements, launcher update check, catalogue; a failed entitlement refresh alerts', async () => {
    const p = await signedIn(suite, { overrides: { ClientExtensionRefreshEntitlements: { result: 24 } } });
    const before = suite.sim.requestLog({ path: '/content/spaces/launcher/environments/master/entries' }).entries.length;
    await p.page.click('#logo-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block');
    await p.page.click('#menu-refresh');
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionCheckForClientUpdate').length === 1);
    await until(p.page, message);
    assert.equal(await p.page.evaluate(message), 'Your games could not be refreshed.');
    for (const name of ['ClientExtensionRefreshAllGameInfo', 'ClientExtensionRefreshEntitlements']) {
      assert.equal((await calls(p.page, name)).length, 1, name);
    }
    assert.ok(suite.sim.requestLog({ path: '/content/spaces/launcher/environments/master/entries' }).entries.length > before);
    await until(p.page, () => getComputedStyle(document.querySelector('#rvn-loader-container')).display === 'none');
    await p.close();
  });
});
