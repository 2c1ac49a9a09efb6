import riot from 'riot';
import SessionStore from '../stores/SessionStore.js';
import PageStore from '../stores/PageStore.js';
import Session from '../actions/SessionActions.js';

riot.tag('rvn-otp', `
  <div id="rvn-otp-container" class="rvn-panel-container">
    <form id="rvn-otp" class="rvn-panel" onsubmit="{ submit }" autocomplete="off">
      <h2>{ t('otp.title') }</h2>
      <p>{ t('otp.notice') }</p>
      <p>{ t('otp.instructions') }</p>
      <input id="rvn-otp-code" type="text" required placeholder="{ t('otp.placeholder') }">
      <button id="rvn-otp-submit" class="button expand" type="submit" __disabled="{ isSubmitting }">{ t('misc.submit') }</button>
    </form>
  </div>`, function () {
  this.getState = () => ({ isSubmitting: SessionStore.isSubmitting });
  this.subscribe([SessionStore, PageStore]);
  this.on('mount', () => setTimeout(() => this.root.querySelector('#rvn-otp-code').focus(), 0));
  this.submit = (e) => {
    e.preventDefault();
    const code = this.root.querySelector('#rvn-otp-code').value.trim();
    if (!code || SessionStore.isSubmitting) return;
    Session.otp(SessionStore.cachedUsername, SessionStore.cachedPassword, code);
  };
});
