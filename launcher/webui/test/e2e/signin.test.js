import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, signIn, calls, violations, shot, until } from './harness.js';
import { legalDoc } from '../fixtures/scenario.js';

const alertText = (page) => page.locator('#notification .notification__message').textContent();
const waitAlert = (page, text) => page.waitForFunction((t) => {
  const el = document.querySelector('#notification .notification__message');
  return el && el.textContent.includes(t);
}, text);

test('sign-in', async (t) => {
  const suite = await startSuite(t);

  await t.test('blanks around the credentials are not sent; the name is remembered; the password goes nowhere else', async () => {
    const p = await openPage(suite, {}, { clock: false });
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    await p.page.waitForTimeout(400);
    await shot(p.page, 'signin-form');
    await p.page.check('#remember-username');
    await signIn(p.page, '  alice ', '  Al1ce-pass  ');
    await p.page.waitForSelector('#rvn-favorites .favorite');
    assert.deepEqual((await calls(p.page, 'ClientExtensionAuthorizeUser')).map((c) => c.args), [['alice', 'Al1ce-pass']]);
    assert.deepEqual((await calls(p.page, 'ClientExtensionSetSavedUserName')).map((c) => c.args), [['alice']]);
    const leaked = await p.page.evaluate(() => window.__bridge.calls.filter((c) => c.name !== 'ClientExtensionAuthorizeUser' &&
      JSON.stringify(c.args).includes('Al1ce-pass')).map((c) => c.name));
    assert.deepEqual(leaked, []);
    assert.equal(await p.page.locator('#right-nav .user-name').textContent(), 'alice');
    assert.deepEqual(await violations(p.page), []);
    await p.close();
  });

  await t.test('a refused sign-in alerts and brings the form back without the password', async () => {
    const p = await openPage(suite, {}, { clock: false });
    await signIn(p.page, 'alice', 'wrong');
    await waitAlert(p.page, 'We could not sign you in.');
    await p.page.waitForFunction(() => !document.querySelector('#rvn-login-submit').disabled);
    assert.equal(await p.page.inputValue('#rvn-login-password'), '');
    await p.close();
  });

  await t.test('unverified device: the code modal; a wrong code alerts and returns to the form; the right one signs in', async () => {
    const p = await openPage(suite, {}, { clock: false });
    await signIn(p.page, 'bob', 'hunter2');
    await p.page.waitForSelector('#rvn-otp-code', { state: 'visible' });
    await p.page.waitForSelector('#rvn-loader-container', { state: 'hidden' });
    await shot(p.page, 'signin-otp');
    assert.equal(await p.page.locator('#rvn-login').count(), 0, 'only one of form, document and code');
    await p.page.fill('#rvn-otp-code', '000000');
    await p.page.click('#rvn-otp-submit');
    await waitAlert(p.page, 'That code did not work.');
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    assert.equal(await p.page.inputValue('#rvn-login-password'), '', 'the failure forgot the password');
    await signIn(p.page, 'bob', 'hunter2');
    await p.page.waitForSelector('#rvn-otp-code', { state: 'visible' });
    await p.page.fill('#rvn-otp-code', '123456');
    await p.page.click('#rvn-otp-submit');
    await p.page.waitForSelector('#rvn-favorites .favorite');
    assert.deepEqual((await calls(p.page, 'ClientExtensionAuthorizeUserOnDevice')).map((c) => c.args[2]), ['000000', '123456']);
    await p.close();
  });

  await t.test('two pending documents are shown one after the other, then the kept credentials sign in', async () => {
    const docs = [legalDoc(suite.simUrl, '11', 'tos', 'terms.html'), legalDoc(suite.simUrl, '12', 'pp', 'privacy.html')];
    const p = await openPage(suite, { state: { legalDocs: docs } }, { clock: false });
    await signIn(p.page, 'alice', 'Al1ce-pass');
    await p.page.waitForSelector('#rvn-legaldocs h2:text("Terms of Service")');
    await p.page.waitForSelector('#rvn-loader-container', { state: 'hidden' });
    await shot(p.page, 'signin-legal');
    assert.ok(await p.page.locator('#continue-legal').isDisabled());
    // The document is sanitised: no script ran, no frame, no style, links go outside.
    const doc = p.page.locator('#rvn-legaldocs .rvn-raw');
    assert.equal(await doc.locator('script, iframe, style').count(), 0);
    assert.equal(await p.page.evaluate(() => [window.__legalScriptRan, window.__legalHandlerRan].some(Boolean)), false);
    assert.equal(await doc.locator('[onerror]').count(), 0);
    assert.equal(await doc.locator('a[href^="javascript"]').count(), 0);
    await doc.locator('a:text("full terms")').click();
    assert.equal(await p.page.evaluate(() => window.__legalLinkRan), undefined);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls), ['https://www.quorin.example/terms']);
    assert.equal(await doc.locator('a[target]').count(), 0);
    await p.page.check('#accept-legal');
    await p.page.click('#continue-legal');
    await p.page.waitForSelector('#rvn-legaldocs h2:text("Privacy Policy")');
    assert.equal(await p.page.isChecked('#accept-legal'), false, 'the next document starts unaccepted');
    await p.page.check('#accept-legal');
    await p.page.click('#continue-legal');
    await p.page.waitForSelector('#rvn-favorites .favorite');
    assert.deepEqual((await calls(p.page, 'ClientExtensionAcceptPendingLegalDoc')).map((c) => c.args), [['11'], ['12']]);
    assert.deepEqual((await calls(p.page, 'ClientExtensionAuthorizeUser')).map((c) => c.args), [['alice', 'Al1ce-pass'], ['alice', 'Al1ce-pass']]);
    await p.close();
  });

  await t.test('a document that cannot be fetched alerts and keeps the form', async () => {
    const p = await openPage(suite, { state: { legalDocs: [legalDoc(suite.simUrl, '13', 'tos', 'missing.html')] } }, { clock: false });
    await signIn(p.page, 'alice', 'Al1ce-pass');
    await waitAlert(p.page, 'The document could not be loaded.');
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    await p.close();
  });

  await t.test('unverified e-mail: an alert that stays, with a working resend link', async () => {
    const p = await openPage(suite, {}, { clock: true });
    const has = (text) => until(p.page, (x) => {
      const el = document.querySelector('#notification .notification__message');
      return Boolean(el && el.textContent.includes(x) && el.closest('#notification').getBoundingClientRect().top >= 0);
    }, text);
    await until(p.page, () => Boolean(document.querySelector('#rvn-login-username')));
    await p.page.fill('#rvn-login-username', 'carol');
    await p.page.fill('#rvn-login-password', 'pw');
    await p.page.click('#rvn-login-submit');
    await has('Please verify your e-mail address.');
    await shot(p.page, 'signin-unverified-email');
    await p.page.clock.runFor(10000);
    assert.ok((await alertText(p.page)).includes('Please verify'), 'it does not dismiss itself');
    await p.page.click('#notification .open-external-link');
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.openedUrls), ['https://support.quorin.example/']);
    await p.page.click('#notification .resend-email-verification');
    await has('The e-mail is on its way.');
    assert.deepEqual((await calls(p.page, 'ClientExtensionResendEmailVerification')).map((c) => c.args), [['carol']]);
    await p.close();
  });

  await t.test('sign-out: confirmed, back to the form; offline it fails and the user stays', async () => {
    const p = await openPage(suite, { state: { tokenUser: 'alice', savedUsername: 'alice' } }, { clock: false });
    await p.page.waitForSelector('#rvn-favorites .favorite');
    await p.page.click('#logo-button');
    await p.page.click('#menu-sign-out');
    await p.page.waitForSelector('#rvn-session-destroy-modal', { state: 'visible' });
    await shot(p.page, 'signout-confirm');
    await p.page.evaluate(() => window.__bridge.set('ClientExtensionLogout', { result: 19 }));
    await p.page.click('#confirm-sign-out');
    await waitAlert(p.page, 'We could not sign you out.');
    assert.equal(await p.page.locator('#rvn-authorized').count(), 1);
    await p.page.evaluate(() => window.__bridge.clear('ClientExtensionLogout'));
    await p.page.waitForFunction(() => !document.querySelector('#confirm-sign-out').disabled);
    await p.page.click('#confirm-sign-out');
    await p.page.waitForSelector('#rvn-login', { state: 'visible' });
    assert.equal(await p.page.inputValue('#rvn-login-username'), 'alice');
    assert.equal(await p.page.locator('#rvn-authorized').count(), 0);
    await p.close();
  });
});
