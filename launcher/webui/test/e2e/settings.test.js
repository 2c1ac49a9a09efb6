import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, until, shot } from './harness.js';

const emit = (page, name, ...args) => page.evaluate(([n, a]) => window.__bridge.emit(n, ...a), [name, args]);

async function signedIn(suite, changes = {}) {
  const p = await openPage(suite, { ...changes, state: { tokenUser: 'alice', queue: [], ...(changes.state || {}) } });
  await until(p.page, () => Boolean(document.querySelector('#cta-play')) && __ui.loaderHidden());
  return p;
}

async function menu(page, id) {
  await page.click('#logo-button');
  await until(page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block' && document.querySelector('#logo-menu').style.opacity === '1');
  await page.click(id);
}

async function openSettings(page) {
  await menu(page, '#menu-settings');
  await until(page, () => __ui.modalShown('rvn-global-settings-modal') && __ui.loaderHidden());
}

test('settings, diagnostics and About', async (t) => {
  const suite = await startSuite(t);

  await t.test('settings: the language list and the stored values; saved with a language change the page speaks it', async () => {
    const p = await signedIn(suite, { state: { runsOnStartup: false, launchesMinimized: true } });
    await openSettings(p.page);
    await shot(p.page, 'settings');
    assert.deepEqual(await p.page.$$eval('#rvn-language option', (els) => els.map((e) => [e.value, e.textContent])), [
      ['0', 'English'], ['1', 'French'], ['2', 'Italian'], ['3', 'German'], ['4', 'Spanish'], ['5', 'Polish'], ['6', 'Russian']]);
    assert.equal(await p.page.inputValue('#rvn-language'), '0');
    assert.equal(await p.page.isChecked('#open-on-startup'), false);
    assert.equal(await p.page.isChecked('#start-minimized'), true);
    await p.page.selectOption('#rvn-language', '3');
    await p.page.check('#open-on-startup');
    await p.page.click('#save-settings');
    await until(p.page, () => __ui.alertText() === 'Einstellungen gespeichert.');
    await until(p.page, () => __ui.modalGone('rvn-global-settings-modal'));
    assert.deepEqual((await calls(p.page, 'ClientExtensionSetLanguage')).map((c) => c.args), [['3']]);
    assert.deepEqual((await calls(p.page, 'ClientExtensionSetRunsOnStartup')).map((c) => c.args), [[true]]);
    assert.deepEqual((await calls(p.page, 'ClientExtensionSetLaunchesMinimized')).map((c) => c.args), [[true]]);
    // Every mounted tag speaks the new language; the body carries its code; the news is read again in it.
    assert.equal(await p.page.evaluate(() => document.body.className), 'de');
    assert.equal(await p.page.evaluate(() => __ui.text('#cta-play')), 'Spielen');
    assert.equal(await p.page.evaluate(() => __ui.text('#options-button')), 'Optionen');
    const german = () => suite.sim.requestLog({ path: '/content/spaces/site/environments/master/entries' }).entries
      .filter((e) => new URLSearchParams(e.query).get('locale') === 'de').length;
    for (let i = 0; i < 40 && german() < 2; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(german(), 2, 'the game and its articles, in German');
    await shot(p.page, 'settings-saved-german');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('settings: saved without a change the texts are read again all the same; a failing setter is reported', async () => {
    const p = await signedIn(suite);
    const reads = (await calls(p.page, 'ClientExtensionGetAllLocalizedStrings')).length;
    await openSettings(p.page);
    await p.page.click('#save-settings');
    await until(p.page, () => __ui.alertText() === 'Settings saved.');
    assert.equal((await calls(p.page, 'ClientExtensionGetAllLocalizedStrings')).length, reads + 1);
    await until(p.page, () => __ui.modalGone('rvn-global-settings-modal'));
    await p.page.evaluate(() => window.__bridge.set('ClientExtensionSetLaunchesMinimized', { result: 19 }));
    await p.page.clock.runFor(4000);
    await openSettings(p.page);
    await p.page.click('#save-settings');
    await until(p.page, () => __ui.alertText() === 'The settings could not be saved.');
    await until(p.page, () => __ui.modalGone('rvn-global-settings-modal'));
    await p.close();
  });

  await t.test('diagnostics: progress 3 of 12, then cancel closes at once and asks native code to stop', async () => {
    const p = await signedIn(suite);
    await menu(p.page, '#menu-diagnostics');
    await until(p.page, () => __ui.modalShown('rvn-diagnosticmodal'));
    assert.equal((await calls(p.page, 'ClientExtensionRunDiagnosticTests')).length, 1);
    assert.equal(await p.page.evaluate(() => __ui.text('.diagnostic-status')), 'Preparing a file for customer support');
    await emit(p.page, 'CPP_DiagnosticTestProgress', 3, 12);
    await until(p.page, () => __ui.text('.diagnostic-counter') === '3 of 12');
    await shot(p.page, 'diagnostics-progress');
    assert.equal(await p.page.evaluate(() => document.querySelector('.diagnostic-progress .meter').style.width), '25%');
    await p.page.click('#rvn-diagnosticmodal .cancel');
    await until(p.page, () => __ui.modalGone('rvn-diagnosticmodal'));
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionCancelDiagnosticTests').length === 1);
    assert.equal(await p.page.evaluate(() => window.__ui.modalShown('rvn-diagnosticmodal')), false);
    // A new run starts clean; a failure offers another try; success offers the report.
    await p.page.clock.runFor(1000);
    await menu(p.page, '#menu-diagnostics');
    await until(p.page, () => __ui.modalShown('rvn-diagnosticmodal'));
    assert.equal(await p.page.locator('.diagnostic-counter').count(), 0);
    await emit(p.page, 'CPP_DiagnosticTestComplete', 0);
    await until(p.page, () => document.querySelector('#diagnostic-try-again') !== null);
    assert.equal(await p.page.evaluate(() => __ui.text('.diagnostic-status')), 'The diagnostics ran into a problem');
    assert.ok(await p.page.locator('.diagnostic-progress .progress').evaluate((e) => e.classList.contains('error')));
    await p.page.click('#diagnostic-try-again');
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionRunDiagnosticTests').length === 3);
    await emit(p.page, 'CPP_DiagnosticTestComplete', 1);
    await until(p.page, () => document.querySelector('#diagnostic-ok') !== null);
    await shot(p.page, 'diagnostics-done');
    assert.equal(await p.page.evaluate(() => __ui.text('#success')), 'Attach the file on your desktop to a support request.');
    await p.page.click('#success a');
    await until(p.page, () => window.__bridge.openedUrls.includes('https://support.quorin.example/request'));
    await p.page.click('#diagnostic-ok');
    await until(p.page, () => __ui.modalGone('rvn-diagnosticmodal'));
    await p.close();
  });

  await t.test('About: the notices page and both versions', async () => {
    const p = await signedIn(suite);
    await menu(p.page, '#menu-about');
    await until(p.page, () => __ui.modalShown('rvn-about-modal'));
    await shot(p.page, 'about');
    const notices = await p.page.evaluate(() => document.querySelector('#about').textContent);
    for (const name of ['riot 2.6.7', 'flux 4.0.4', 'i18next', 'markdown-it', 'moment', 'dompurify', 'velocity-animate', 'contentful']) {
      assert.ok(notices.includes(name), name);
    }
    assert.match(notices, /Permission is hereby granted/);
    assert.equal(await p.page.evaluate(() => __ui.text('.versions')), 'Client: 1.17.1 UI: 1.8.5');
    await p.page.click('#about-ok');
    await until(p.page, () => __ui.modalGone('rvn-about-modal'));
    await p.close();
  });
});
