import BaseStore from './BaseStore.js';
import { Core as A } from '../constants/index.js';
import { environmentLinks } from '../environments/links.js';
import { config as bootConfig } from '../scripts/runtime-config.js';

class CoreStore extends BaseStore {
  constructor() {
    super(() => ({
      isClientVisible: null, clientWindowState: null, clientTitle: null, clientVisibilityTimestamp: null,
      isDiagnosticModalOpen: false, isDiagnosticTestInProgress: false, diagnosticTestTotalTests: null,
      diagnosticTestProgress: null, diagnosticTestResult: null, diagnosticTestAttempts: 0,
      languageCode: '', config: null, translations: {}, language: '0', languageSettingOptions: [],
      currentLanguage: 'en', isGlobalSettingsModalOpen: false, isSecureConnectionModalOpen: false,
      hasSecureConnection: false, hasInternetConnection: false, isAboutModalOpen: false, isSessionDestroyModalOpen: false,
    }), {
      [A.CORE_GLOBAL_SETTINGS_MODAL_SHOW](a) {
        this.isGlobalSettingsModalOpen = true;
        this.languageSettingOptions = a.languageSettingOptions;
        this.currentLanguage = a.currentLanguage;
      },
      [A.CORE_GLOBAL_SETTINGS_MODAL_HIDE]() { this.isGlobalSettingsModalOpen = false; },
      [A.CORE_GLOBAL_SETTINGS_SAVE_SUCCESS](a) {
        this.translations = a.translations;
        this.languageCode = a.languageCode;
        this.language = a.language;
      },
      [A.SESSION_DESTROY_MODAL_SHOW]() { this.isSessionDestroyModalOpen = true; },
      [A.SESSION_DESTROY_MODAL_HIDE]() { this.isSessionDestroyModalOpen = false; },
      [A.ABOUT_MODAL_VISIBLE]() { this.isAboutModalOpen = true; },
      [A.ABOUT_MODAL_HIDDEN]() { this.isAboutModalOpen = false; },
      [A.TOGGLED_CLIENT_VISIBILITY](a) {
        this.isClientVisible = a.visible;
        if (a.visible === false) this.clientVisibilityTimestamp = Date.now();
      },
      [A.TOGGLED_CLIENT_WINDOW_STATE](a) { this.clientWindowState = a.state; },
      [A.RECEIVED_CLIENT_TITLE](a) { this.clientTitle = a.title; },
      [A.BEGIN_DIAGNOSTIC_TEST]() {
        this.isDiagnosticModalOpen = true;
        this.isDiagnosticTestInProgress = true;
        this.diagnosticTestTotalTests = null;
        this.diagnosticTestProgress = null;
        this.diagnosticTestResult = null;
        this.diagnosticTestAttempts += 1;
      },
      [A.RECEIEVE_DIAGNOSTIC_TEST_PROGRESS](a) {
        this.diagnosticTestTotalTests = a.diagnosticTestTotalTests;
        this.diagnosticTestProgress = a.diagnosticTestProgress;
      },
      [A.DIAGNOSTIC_TEST_SUCCESS]() { this.isDiagnosticTestInProgress = false; this.diagnosticTestResult = true; },
      [A.DIAGNOSTIC_TEST_FAILURE]() { this.isDiagnosticTestInProgress = false; this.diagnosticTestResult = false; },
      [A.END_DIAGNOSTIC_TEST]() {
        this.isDiagnosticModalOpen = false;
        this.isDiagnosticTestInProgress = false;
        this.diagnosticTestTotalTests = null;
        this.diagnosticTestProgress = null;
        this.diagnosticTestResult = null;
        this.diagnosticTestAttempts = 0;
      },
      [A.RECEIVED_LAUNCHER_CONFIG](a) { this.config = a.config; },
      [A.SECURE_CONNETION_MODAL_OPENED]() { this.isSecureConnectionModalOpen = true; },
      [A.SECURE_CONNETION_MODAL_CLOSED]() { this.isSecureConnectionModalOpen = false; },
      [A.RECEIVED_CONNETION_STATUS](a) {
        this.hasInternetConnection = a.connection.hasInternetConnection;
        this.hasSecureConnection = a.connection.hasSecureConnection;
        return false;
      },
    });
  }

  _link(table) {
    const links = environmentLinks[table];
    return links[this.languageCode] !== undefined ? links[this.languageCode] : links.en;
  }

  // The boot's configuration; `config` above is the content service's
  // launcher configuration.
  _accounts(table) { return (bootConfig.accountsUrl || '') + this._link(table); }

  getForgotPasswordUrl() { return this._accounts('forgotPasswordUrl'); }
  getForgotUsernameUrl() { return this._accounts('forgotUsernameUrl'); }
  getCreateAccountUrl() { return this._accounts('createAccountUrl'); }
  getAccountSettingsUrl() { return this._accounts('accountSettingsUrl'); }
  getRedeemCodeUrl() { return this._accounts('redeemCodeUrl'); }
  getModsUrl() { return (bootConfig.modsUrl || '') + this.languageCode + '/mods/varnholt'; }
  getStoreUrl() { return this._link('storeUrl'); }
  getSupportUrl() { return this._link('supportUrl'); }
}

export default new CoreStore();
