import riot from 'riot';
import CoreStore from '../stores/CoreStore.js';
import GlobalSettingsStore from '../stores/GlobalSettingsStore.js';
import { GlobalSettings } from '../actions/SettingsActions.js';

riot.tag('rvn-globalsettingsmodal', `
  <div id="rvn-global-settings-modal" class="rvn-modal-container">
    <div class="rvn-modal">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('nav.signedIn.settings') }</h3>
      <label for="rvn-language">{ t('nav.signedIn.language') }</label>
      <select id="rvn-language">
        <option each="{ o in languageSettingOptions }" value="{ o.value }" __selected="{ String(o.value) === String(parent.currentLanguage) }">{ parent.t('languages.' + o.option) }</option>
      </select>
      <div class="switch-row">
        <input id="open-on-startup" type="checkbox" __checked="{ openOnStartup }">
        <label for="open-on-startup">{ t('nav.signedIn.openOnStartup') }</label>
      </div>
      <div class="switch-row">
        <input id="start-minimized" type="checkbox" __checked="{ startMinimized }">
        <label for="start-minimized">{ t('nav.signedIn.startMinimized') }</label>
      </div>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button id="save-settings" class="button" __disabled="{ saveInProgress }" onclick="{ save }">{ t('nav.signedIn.save') }</button>
      </div>
    </div>
  </div>`, function () {
  this.getState = () => ({
    languageSettingOptions: CoreStore.languageSettingOptions || [],
    currentLanguage: CoreStore.currentLanguage,
    openOnStartup: GlobalSettingsStore.openOnStartup,
    startMinimized: GlobalSettingsStore.startMinimized,
    saveInProgress: GlobalSettingsStore.saveInProgress,
  });
  this.subscribe([CoreStore, GlobalSettingsStore]);
  const value = (id) => this.root.querySelector(id);
  this.cancel = (e) => { e.preventDefault(); GlobalSettings.hide(); };
  this.save = (e) => {
    e.preventDefault();
    if (GlobalSettingsStore.saveInProgress) return;
    GlobalSettings.save({
      openOnStartup: value('#open-on-startup').checked,
      startMinimized: value('#start-minimized').checked,
      language: value('#rvn-language').value,
    });
  };
});
