// The menu's three modals: the launcher settings, the diagnostics run and About.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Core as C, GlobalSettings as G, I18n } from '../constants/index.js';
import { VisorAlert } from './AlertActions.js';
import { t, toCamelCase, addLanguageCodeToDom } from '../utils/core.js';
import { showLoader, hideLoader, openModal, closeModal } from '../utils/ui.js';
import { initTranslator } from '../scripts/config.js';
import { config } from '../scripts/runtime-config.js';
import Logger from '../scripts/logger.js';

export const SETTINGS_MODAL = '#rvn-global-settings-modal';
export const DIAGNOSTIC_MODAL = '#rvn-diagnosticmodal';
export const ABOUT_MODAL = '#rvn-about-modal';

export const languageOptions = (names) => (Array.isArray(names) ? names : []).map((name, value) => ({ option: toCamelCase(name), value }));

export class GlobalSettings {
  static async show() {
    await showLoader();
    try {
      const [names, currentLanguage, openOnStartup, startMinimized] = await Promise.all([
        ClientExtension.Core.getLanguages(),
        ClientExtension.Core.getLanguage(),
        ClientExtension.Core.getOpenOnStartup(),
        ClientExtension.Core.getStartMinimized(),
      ]);
      dispatcher.dispatch({ actionType: C.CORE_GLOBAL_SETTINGS_MODAL_SHOW, languageSettingOptions: languageOptions(names), currentLanguage });
      dispatcher.dispatch({ actionType: G.GLOBAL_SETTINGS_SHOW_MODAL, openOnStartup, startMinimized });
      const select = globalThis.document && document.querySelector('#rvn-language');
      if (select) select.value = String(currentLanguage);
      await openModal(SETTINGS_MODAL);
    } catch (e) {
      Logger.warn('Settings unavailable', e);
      VisorAlert.enqueue(t('visorAlert.message.error'), 'error');
    }
    await hideLoader();
  }

  // Reads the language native code now uses and its texts, and re-renders
  // the page in it.
  static async reloadTranslations(language) {
    const [languageCode, translations] = await Promise.all([
      ClientExtension.Core.getLanguageCode().then((c) => c || 'en', () => 'en'),
      ClientExtension.Core.getTranslations().then((v) => (v && typeof v === 'object' ? v : {}), () => ({})),
    ]);
    await initTranslator(languageCode, translations);
    dispatcher.dispatch({ actionType: C.CORE_GLOBAL_SETTINGS_SAVE_SUCCESS, translations, languageCode, language });
    return languageCode;
  }

  static async save({ openOnStartup, startMinimized, language }) {
    dispatcher.dispatch({ actionType: G.GLOBAL_SETTINGS_SAVE_PROCESSING });
    const [startup, minimized, lang] = await Promise.allSettled([
      ClientExtension.Core.setOpenOnStartup(Boolean(openOnStartup)),
      ClientExtension.Core.setStartMinimized(Boolean(startMinimized)),
      ClientExtension.Core.setLanguage(language),
    ]);
    const allSaved = [startup, minimized, lang].every((r) => r.status === 'fulfilled');
    // Native code changed its language even when another setting failed:
    // the page follows it.
    let languageCode = null;
    if (lang.status === 'fulfilled') {
      try {
        languageCode = await GlobalSettings.reloadTranslations(String(language));
      } catch (e) {
        Logger.warn('Translations not reloaded', e && e.message);
      }
    }
    if (allSaved) {
      dispatcher.dispatch({ actionType: G.GLOBAL_SETTINGS_SAVE_SUCCESS, openOnStartup: Boolean(openOnStartup), startMinimized: Boolean(startMinimized) });
    } else {
      dispatcher.dispatch({ actionType: G.GLOBAL_SETTINGS_SAVE_FAILURE });
    }
    if (languageCode !== null) {
      dispatcher.dispatch({ actionType: I18n.I18N_LANGUAGE_CHANGED });
      addLanguageCodeToDom(languageCode, config.supportedLanguageCodes);
    }
    if (allSaved) VisorAlert.enqueue(t('visorAlert.message.settingsSaved'), 'success');
    else VisorAlert.enqueue(t('visorAlert.message.errorSavingSettings'), 'error');
    await GlobalSettings.hide();
    dispatcher.dispatch({ actionType: G.GLOBAL_SETTINGS_HIDE_MODAL });
    return allSaved;
  }

  static async hide() {
    await closeModal(SETTINGS_MODAL);
    dispatcher.dispatch({ actionType: C.CORE_GLOBAL_SETTINGS_MODAL_HIDE });
  }
}

export class Diagnostics {
  static async start() {
    dispatcher.dispatch({ actionType: C.BEGIN_DIAGNOSTIC_TEST });
    await ClientExtension.Core.initializeDiagnosticTest().catch((e) => Logger.warn('Diagnostics not started', e));
  }

  // From the menu: a run, then the modal.
  static async run() {
    await Diagnostics.start();
    await openModal(DIAGNOSTIC_MODAL);
  }

  static async cancel() {
    // The modal goes at once; its element comes back hidden on the next run.
    const el = globalThis.document && document.querySelector(DIAGNOSTIC_MODAL);
    if (el) el.style.display = 'none';
    dispatcher.dispatch({ actionType: C.END_DIAGNOSTIC_TEST });
    await ClientExtension.Core.cancelDiagnosticTest().catch((e) => Logger.warn('Diagnostics not cancelled', e));
    await closeModal(DIAGNOSTIC_MODAL);
  }

  static async close() {
    await closeModal(DIAGNOSTIC_MODAL);
    dispatcher.dispatch({ actionType: C.END_DIAGNOSTIC_TEST });
  }

  static tryAgain() { return Diagnostics.start(); }
}

export class About {
  static show() {
    dispatcher.dispatch({ actionType: C.ABOUT_MODAL_VISIBLE });
    return openModal(ABOUT_MODAL);
  }

  static async hide() {
    await closeModal(ABOUT_MODAL);
    dispatcher.dispatch({ actionType: C.ABOUT_MODAL_HIDDEN });
  }
}
