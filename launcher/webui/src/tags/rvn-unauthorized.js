import riot from 'riot';
import SessionStore from '../stores/SessionStore.js';
import CoreStore from '../stores/CoreStore.js';
import PageStore from '../stores/PageStore.js';
import { config } from '../scripts/runtime-config.js';
import { addHttpProtocol } from '../utils/core.js';

// The signed-out view: exactly one of the form, the document and the code.
riot.tag('rvn-unauthorized', `
  <div id="rvn-unauthorized" class="{ locale }" riot-style="{ background }">
    <rvn-legaldocs if="{ hasUnacceptedLegalDocs }"></rvn-legaldocs>
    <rvn-otp if="{ !hasUnacceptedLegalDocs && hasUnverifiedDevice }"></rvn-otp>
    <rvn-login if="{ !hasUnacceptedLegalDocs && !hasUnverifiedDevice }"></rvn-login>
  </div>`, function () {
  this.getState = () => {
    const asset = CoreStore.config && CoreStore.config.loginBackground;
    const en = config.defaultLocale || 'en';
    const url = asset && asset[en] && asset[en].fields && asset[en].fields.file && asset[en].fields.file[en] && asset[en].fields.file[en].url;
    const full = addHttpProtocol(url);
    return {
      locale: en,
      background: full ? 'background-image: url("' + encodeURI(full) + '")' : '',
      hasUnacceptedLegalDocs: SessionStore.hasUnacceptedLegalDocs,
      hasUnverifiedDevice: SessionStore.hasUnverifiedDevice,
    };
  };
  this.subscribe([SessionStore, CoreStore, PageStore]);
});
