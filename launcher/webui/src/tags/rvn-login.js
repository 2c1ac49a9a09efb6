import riot from 'riot';
import SessionStore from '../stores/SessionStore.js';
import CoreStore from '../stores/CoreStore.js';
import PageStore from '../stores/PageStore.js';
import Session from '../actions/SessionActions.js';
import Core from '../actions/CoreActions.js';
import { sendGAEvent } from '../scripts/analytics.js';
import { expandIn } from '../utils/ui.js';

riot.tag('rvn-login', `
  <form id="rvn-login" class="rvn-panel" onsubmit="{ submit }" autocomplete="off">
    <h2>{ t('login.title') }</h2>
    <input id="rvn-login-username" type="text" name="username" placeholder="{ t('login.username') }">
    <input id="rvn-login-password" type="password" name="password" placeholder="{ t('login.password') }">
    <label class="remember"><input id="remember-username" type="checkbox" __checked="{ remember }"> { t('login.rememberMyUsername') }</label>
    <button id="rvn-login-submit" class="button expand" type="submit" __disabled="{ isSubmitting }">{ t('login.signIn') }</button>
    <ul class="login-links">
      <li><a href="#" onclick="{ open('forgotPassword') }">{ t('login.forgotPassword') }</a></li>
      <li><a href="#" onclick="{ open('forgotUsername') }">{ t('login.forgotUsername') }</a></li>
      <li><a href="#" onclick="{ open('createAccount') }">{ t('login.createAccount') }</a></li>
    </ul>
  </form>`, function () {
  this.getState = () => ({ isSubmitting: SessionStore.isSubmitting, remember: Boolean(SessionStore.savedUsername) });
  this.subscribe([SessionStore, PageStore]);
  const field = (id) => this.root.querySelector(id);

  // Fill the fields from the store each time the form is shown.
  const fill = () => {
    field('#rvn-login-username').value = SessionStore.savedUsername || SessionStore.cachedUsername || '';
    field('#rvn-login-password').value = SessionStore.cachedPassword || '';
    shownPassword = SessionStore.cachedPassword;
  };
  this.on('mount', () => {
    fill();
    field('#rvn-login').style.display = '';
    field('#rvn-login').style.opacity = 1;
    expandIn(field('#rvn-login'));
    setTimeout(() => (SessionStore.savedUsername ? field('#rvn-login-password') : field('#rvn-login-username')).focus(), 0);
  });
  // A failed sign-in forgets the password; the field follows the store.
  let shownPassword = null;
  this.on('updated', () => {
    if (SessionStore.cachedPassword !== shownPassword) {
      shownPassword = SessionStore.cachedPassword;
      field('#rvn-login-password').value = shownPassword || '';
    }
  });

  this.submit = (e) => {
    e.preventDefault();
    if (SessionStore.isSubmitting) return;
    const username = field('#rvn-login-username').value.trim();
    const password = field('#rvn-login-password').value.trim();
    Session.create(username, password, field('#remember-username').checked);
  };
  const links = {
    forgotPassword: () => CoreStore.getForgotPasswordUrl(),
    forgotUsername: () => CoreStore.getForgotUsernameUrl(),
    createAccount: () => { sendGAEvent('Account', 'Join', 'Login Panel'); return CoreStore.getCreateAccountUrl(); },
  };
  this.open = (which) => (e) => { e.preventDefault(); Core.openLinkInExternalBrowser(links[which]()); };
});
