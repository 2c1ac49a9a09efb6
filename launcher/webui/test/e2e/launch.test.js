import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, until, shot } from './harness.js';
import { legalDoc } from '../fixtures/scenario.js';

const emit = (page, name, ...args) => page.evaluate(([n, a]) => window.__bridge.emit(n, ...a), [name, args]);

async function signedIn(suite, changes = {}) {
  const p = await openPage(suite, { ...changes, state: { tokenUser: 'alice', queue: [], ...(changes.state || {}) } });
  await until(p.page, () => Boolean(document.querySelector('#cta-play')) && __ui.loaderHidden());
  return p;
}

const docShown = (name) => __ui.modalShown('rvn-product-legaldocs') && document.querySelector('#rvn-product-legaldocs h3').textContent === name &&
  __ui.loaderHidden();

async function accept(page, name) {
  await until(page, docShown, name);
  await page.check('#accept-legal');
  await page.click('#continue-legal');
  await until(page, (n) => !(__ui.modalShown('rvn-product-legaldocs') && document.querySelector('#rvn-product-legaldocs h3').textContent === n), name);
}

test('launch and uninstall', async (t) => {
  const suite = await startSuite(t);
  const sim = suite.simUrl;

  await t.test('pre-launch: the platform documents one after the other, then the game\'s own, then the launch', async () => {
    const gameDoc = (id, doctype, file, pending) => ({ ...legalDoc(sim, id, doctype, file), productId: '101', pending });
    const p = await signedIn(suite, { state: { legalDocs: [
      legalDoc(sim, '11', 'tos', 'terms.html'), legalDoc(sim, '12', 'pp', 'privacy.html'),
      gameDoc('21', 'coc', 'conduct.html', true), gameDoc('22', 'tos', 'terms.html', false),
    ] } });
    // A sign-in with documents pending is refused by native code, so the
    // token sign-in above needed none; they appear afterwards.
    await p.page.click('#cta-play');
    await until(p.page, docShown, 'Terms of Service');
    await shot(p.page, 'launch-legal-document');
    assert.equal(await p.page.evaluate(() => __ui.text('#legaldoc-content h1')), 'Terms of Service');
    assert.equal(await p.page.locator('#legaldoc-content script, #legaldoc-content iframe, #legaldoc-content [onerror]').count(), 0);
    await p.page.click('#legaldoc-content a >> nth=0');
    await until(p.page, () => window.__bridge.openedUrls.length === 1);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls), ['https://www.quorin.example/terms']);
    assert.ok(await p.page.isDisabled('#continue-legal'));
    assert.equal(await p.page.locator('#accept-legal-age-gate').count(), 0);
    await accept(p.page, 'Terms of Service');
    await accept(p.page, 'Privacy Policy');
    await accept(p.page, 'Code of Conduct');
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionLaunchGame').length === 1);
    assert.deepEqual((await calls(p.page, 'ClientExtensionAcceptPendingLegalDoc')).map((c) => c.args[0]), ['11', '12', '21']);
    assert.deepEqual((await calls(p.page, 'ClientExtensionLaunchGame'))[0].args, ['101']);
    assert.equal(await p.page.evaluate(() => window.__bridge.state.cache.game['101/product:GAME_INITIAL_LAUNCH']), 'true');
    const retrieved = (await calls(p.page, 'ClientExtensionRetrievePendingLegalDocs')).map((c) => c.args);
    assert.deepEqual(retrieved.slice(-3), [['0', false], ['101', true], ['101', false]], 'platform first, then all and the pending of the game');
    await until(p.page, () => __ui.text('#rvn-operation-manager .state-label') === 'Running');
    assert.ok(await p.page.isDisabled('#cta-play'));
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  await t.test('a beta document needs both boxes; cancel launches nothing', async () => {
    const p = await signedIn(suite, { state: { legalDocs: [{ ...legalDoc(sim, '31', 'beta', 'beta.html'), productId: '101' }] } });
    await p.page.click('#cta-play');
    await until(p.page, docShown, 'Beta agreement');
    await p.page.check('#accept-legal');
    assert.ok(await p.page.isDisabled('#continue-legal'));
    await p.page.check('#accept-legal-age-gate');
    assert.equal(await p.page.isDisabled('#continue-legal'), false);
    await p.page.click('#rvn-product-legaldocs .cancel');
    await until(p.page, () => __ui.modalGone('rvn-product-legaldocs'));
    await p.page.clock.runFor(500);
    assert.equal((await calls(p.page, 'ClientExtensionLaunchGame')).length, 0);
    assert.equal((await calls(p.page, 'ClientExtensionAcceptPendingLegalDoc')).length, 0);
    // Opened again, both boxes start cleared.
    await p.page.click('#cta-play');
    await until(p.page, docShown, 'Beta agreement');
    assert.equal(await p.page.isChecked('#accept-legal'), false);
    assert.equal(await p.page.isChecked('#accept-legal-age-gate'), false);
    await p.close();
  });

  await t.test('a failed launch: the mark is stored all the same and the error is shown and logged', async () => {
    const p = await signedIn(suite, { games: { ashfall: { owned: true, state: 'ready', launchFails: true } } });
    await emit(p.page, 'CPP_ConfirmLaunch', 101);
    await until(p.page, () => __ui.alertText() === 'The game could not be started.');
    assert.equal(await p.page.evaluate(() => window.__bridge.state.cache.game['101/product:GAME_INITIAL_LAUNCH']), 'true');
    assert.deepEqual((await calls(p.page, 'ClientExtensionLogMessage')).map((c) => c.args), [['The game could not be started.', '101']]);
    await p.close();
  });

  await t.test('uninstall: confirmed by native code, then the modal; cancel and uninstall', async () => {
    const p = await signedIn(suite);
    const openUninstall = async () => {
      await p.page.click('#options-button');
      await until(p.page, () => getComputedStyle(document.querySelector('#options-menu')).display === 'block' && __ui.loaderHidden());
      await p.page.click('#options-uninstall');
      await until(p.page, () => __ui.modalShown('rvn-productuninstall-modal'));
    };
    await openUninstall();
    await shot(p.page, 'uninstall-confirmation');
    assert.equal(await p.page.evaluate(() => __ui.text('#rvn-productuninstall-modal .uninstall-title')), 'Uninstalling Ashfall');
    assert.deepEqual((await calls(p.page, 'ClientExtensionConfirmUninstall')).map((c) => c.args), [['101']]);
    await p.page.click('#rvn-productuninstall-modal .cancel');
    await until(p.page, () => __ui.modalGone('rvn-productuninstall-modal'));
    assert.equal((await calls(p.page, 'ClientExtensionUninstallGame')).length, 0);
    await p.page.mouse.move(640, 700);
    await until(p.page, () => getComputedStyle(document.querySelector('#options-menu')).display === 'none');
    await openUninstall();
    await p.page.click('#uninstall-button');
    await until(p.page, () => __ui.modalGone('rvn-productuninstall-modal'));
    assert.deepEqual((await calls(p.page, 'ClientExtensionUninstallGame')).map((c) => c.args), [['101']]);
    await until(p.page, () => __ui.text('#rvn-operation-manager .state-label') === 'Uninstalling');
    // Native code refusing: the alert instead of the modal.
    await emit(p.page, 'CPP_ConfirmUninstallCallback', 101, 'Ashfall', 0, 0);
    await until(p.page, () => __ui.alertText() === 'Ashfall is already uninstalled.');
    await p.close();
  });

  await t.test('game options: the branch and automatic updates are saved for the game whose menu was open', async () => {
    const branches = [{ id: '1011', name: 'Live' }, { id: '1012', name: 'Public test' }];
    const p = await signedIn(suite, { games: { ashfall: { owned: true, state: 'ready', branches, autoUpdate: false } } });
    await p.page.click('#options-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#options-menu')).display === 'block' && __ui.loaderHidden());
    await shot(p.page, 'game-options');
    assert.deepEqual(await p.page.$$eval('#product-branch option', (els) => els.map((e) => [e.value, e.textContent, e.selected])),
      [['1011', 'Live', true], ['1012', 'Public test', false]]);
    await p.page.selectOption('#product-branch', '1012');
    await p.page.click('label[for="auto-update-switch"]');
    assert.ok(await p.page.isChecked('#auto-update-switch'));
    // A click elsewhere closes the menu with saving.
    await p.page.mouse.click(600, 620);
    await until(p.page, () => getComputedStyle(document.querySelector('#options-menu')).display === 'none');
    assert.deepEqual((await calls(p.page, 'ClientExtensionSwitchGameToBranch')).map((c) => c.args), [['101', '1012']]);
    assert.deepEqual((await calls(p.page, 'ClientExtensionSetBackgroundUpdate')).map((c) => c.args), [[true, '101']]);
    // Check and verify go to native code.
    await p.page.click('#options-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#options-menu')).display === 'block' && __ui.loaderHidden());
    assert.ok(await p.page.isChecked('#auto-update-switch'));
    assert.equal(await p.page.inputValue('#product-branch'), '1012');
    await p.page.click('#check-update');
    await p.page.click('#validate-files');
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionVerifyGame').length === 1);
    assert.deepEqual((await calls(p.page, 'ClientExtensionCheckGameForUpdates')).map((c) => c.args), [['101']]);
    await p.close();
  });
});
