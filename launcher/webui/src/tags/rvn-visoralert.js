import riot from 'riot';
import { VisorAlertStore } from '../stores/QueueStores.js';
import { VisorAlert } from '../actions/AlertActions.js';
import Core from '../actions/CoreActions.js';
import Session from '../actions/SessionActions.js';
import { sanitize } from '../scripts/sanitize.js';
import { guardLinks, openOutsideLink } from '../scripts/helpers.js';
import { animate } from '../utils/ui.js';
import { t } from '../utils/core.js';

export const ALERT_MS = 3000;

riot.tag('rvn-visoralert', `
  <div id="notification" class="notification notification--{ next.type || 'error' }">
    <div class="notification__message"></div>
    <button class="notification__close" onclick="{ close }" aria-label="close"><i class="fa fa-times"></i></button>
  </div>`, function () {
  let timer = null;
  const box = () => this.root.querySelector('#notification');
  this.next = {};
  const slideOut = () => animate(box(), { top: '-100%' }).then(() => VisorAlert.dequeue());
  const show = () => {
    this.next = VisorAlertStore.next || {};
    this.update();
    const message = this.root.querySelector('.notification__message');
    message.innerHTML = sanitize(this.next.message);
    // Its other links are outside links like those of any outside HTML.
    guardLinks(message, openOutsideLink, '.open-external-link, .resend-email-verification');
    for (const el of message.querySelectorAll('.open-external-link')) {
      el.addEventListener('click', (e) => { e.preventDefault(); Core.openLinkInExternalBrowser(el.getAttribute('data-url')); });
    }
    for (const el of message.querySelectorAll('.resend-email-verification')) {
      el.addEventListener('click', (e) => {
        e.preventDefault();
        Session.resendVerificationEmail().then((ok) => {
          if (!ok) return;
          if (timer) clearTimeout(timer);
          slideOut().then(() => VisorAlert.enqueue(t('visorAlert.message.unverifiedEmailErrorResendEmailSuccess'), 'success', true));
        });
      });
    }
    animate(box(), { top: 0 }).then(() => {
      if (this.next.autoDismiss) timer = setTimeout(() => { timer = null; slideOut(); }, ALERT_MS);
    });
  };
  this.close = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    slideOut();
  };
  this.on('mount', () => VisorAlertStore.addChangeListener(show));
  this.on('unmount', () => VisorAlertStore.removeChangeListener(show));
});
