// The handlers of the launcher's events (window.CPP_*).
import dispatcher from './dispatcher.js';
import ClientExtension from './client-extension/offline/index.js';
import { Product as P, Core as C, SecureConnection as SC, SystemRequirementsModal as R } from '../constants/index.js';
import ProductStore from '../stores/ProductStore.js';
import CoreStore from '../stores/CoreStore.js';
import ModalStore from '../stores/ModalStore.js';
import OperationManagerStore from '../stores/OperationManagerStore.js';
import SecureConnectionStore from '../stores/SecureConnectionStore.js';
import { VisorAlert, NotifyErrorModal } from '../actions/AlertActions.js';
import Product from '../actions/ProductActions.js';
import OperationManager from '../actions/OperationManagerActions.js';
import Session from '../actions/SessionActions.js';
import Core from '../actions/CoreActions.js';
import SecureConnection, { SECURE_CONNECTION_MODAL } from '../actions/SecureConnectionActions.js';
import Games from '../actions/GamesActions.js';
import { config } from './runtime-config.js';
import { parseJson } from './client-extension/bridge.js';
import { t, localised } from '../utils/core.js';
import Logger from './logger.js';

const TRACKED_STATES = ['downloading', 'installing', 'installing_update', 'installing_required_update', 'uninstalling',
  'verifying', 'scanning', 'preallocating', 'dependencies', 'preloading'];
const FINISHED_OPERATIONS = ['downloading', 'installing', 'installing_update', 'uninstalling', 'verifying', 'scanning',
  'preallocating', 'dependencies', 'verify_paused', 'download_paused', 'dependency_paused', 'preloading'];
const UNINSTALL_BLOCKED = ['eula', 'no_data', 'uninstalling'];

// The games-id mapping holds numbers; native sends bare numbers: strict match.
export function findGame(productId) {
  const games = ProductStore.games;
  if (!games) return null;
  for (const [uuid, game] of Object.entries(games)) {
    if (game.productId === productId) return { uuid, game };
  }
  return null;
}

const title = (game) => t(localised(game.title, CoreStore.languageCode, config.defaultLocale));

export const handlers = {
  CPP_GameStateChangeCallback(productId, state) {
    Logger.info('CPPGameStateChangeCallback', productId, state);
    const found = findGame(productId);
    if (!found) return;
    dispatcher.dispatch({ actionType: P.PRODUCT_UPDATE_STATE, gameId: localised(found.game.launcherUuid, config.defaultLocale) || found.uuid, state });
    if (state === 'no_data') {
      if (ProductStore.closeLauncherAfterUninstall) Product.exitLauncher();
    } else if (TRACKED_STATES.includes(state)) {
      OperationManager.start(productId, state);
    }
  },

  CPP_OptionalContentBranchStateChangeCallback(branchId, installed) {
    Logger.info('CPPOptionalContentBranchStateChangeCallback', branchId, installed);
  },

  CPP_NotifyErrorCallback(productId, errorKey, showModal, extendedErrorCode, returnToLogin) {
    Logger.info('CPPNotifyErrorCallback', productId, errorKey, extendedErrorCode);
    const found = findGame(productId);
    // The message is HTML (translations may hold links); it is sanitised when shown.
    let message = found ? title(found.game) + ': ' : '';
    message += t(String(errorKey));
    message += ' ' + (extendedErrorCode ? '(' + extendedErrorCode + ')' : '');
    const show = () => (showModal ? NotifyErrorModal.enqueue(message) : VisorAlert.enqueue(message, 'error', false));
    if (returnToLogin) Session.destroy().then(show);
    else show();
  },

  CPP_OperationFinishedCallback(productId, operation, success, jsonText) {
    Logger.info('CPPOperationFinishedCallback', productId, operation, success);
    const result = parseJson(jsonText, null);
    const tracked = parseInt(OperationManagerStore.currentOperationProductId, 10) === productId;
    if (FINISHED_OPERATIONS.includes(operation)) {
      if (tracked) OperationManager.finish(productId, operation);
    } else if (operation === 'installing_required_update') {
      if (tracked) OperationManager.finish(productId, operation);
      const found = findGame(productId);
      VisorAlert.enqueue(t('notifications.updatedSuccessfully', { game: found ? title(found.game) : '' }), 'success');
    } else if (operation === 'eula' || operation === 'eula_preload') {
      if (parseInt(ProductStore.selectedProductId, 10) !== productId) return;
      // A result that does not parse is a failed operation.
      if (success && result && typeof result === 'object') {
        if (result.eulaPath) Product.showEula(productId, result.eulaPath);
        else Product.showInstallOptions();
      } else {
        Product.eulaFailed();
      }
    }
  },

  CPP_ConfirmUninstallCallback(productId, gameTitle, canUninstall, closeAfter) {
    Logger.info('CPPConfirmUninstallCallback', productId, canUninstall, closeAfter);
    const found = findGame(productId);
    const game = found && found.game;
    const owned = Boolean(game && game.userOwns);
    if (canUninstall && owned && !UNINSTALL_BLOCKED.includes(game.state)) {
      Product.showUninstallModal(productId, gameTitle, Boolean(closeAfter));
    } else if (!owned) {
      VisorAlert.enqueue(t('error.accessGame'), 'error', true, Boolean(closeAfter));
    } else if (UNINSTALL_BLOCKED.includes(game.state)) {
      VisorAlert.enqueue(t('error.gameAlreadyUninstalledOrUninstalling', { game: title(game) }), 'error', true, Boolean(closeAfter));
    } else {
      VisorAlert.enqueue(t('visorAlert.message.errorConfirmUninstallCannotUninstall'), 'error', true, Boolean(closeAfter));
    }
  },

  CPP_InstallRequestCallback(productId, name) {
    Logger.info('CPPInstallRequestCallback', productId, name);
    const found = findGame(productId);
    if (!found || !found.game.userOwns) {
      VisorAlert.enqueue(t('error.accessGame'));
    } else if (found.game.state === 'eula' || found.game.state === 'no_data') {
      Product.startEula(productId);
    } else {
      VisorAlert.enqueue(t('error.gameAlreadyInstalledOrInstalling', { game: title(found.game) }));
    }
  },

  CPP_DependencyStartCallback(productId, dependencyId, name, index, total) {
    Logger.info('CPPDependencyStartCallback', productId, dependencyId, name, index, total);
  },

  CPP_DependencyEndCallback(productId, dependencyId) { Logger.info('CPPDependencyEndCallback', productId, dependencyId); },

  CPP_HardwareInfoUpdatedCallback(success) {
    Logger.info('CPP_HardwareInfoUpdatedCallback', success);
    dispatcher.dispatch({ actionType: R.SYSTEM_REQUIREMENTS_MODAL_HARDWARE_INFO_UPDATED });
  },

  CPP_ConfirmLaunch(productId) {
    const found = findGame(productId);
    if (!found) return;
    if (!found.game.userOwns) {
      VisorAlert.enqueue(t('error.accessGame', { game: title(found.game) }));
    } else if (ProductStore.selectedGameId !== found.uuid) {
      Games.select(found.uuid).then(() => Product.preLaunch(productId));
    } else {
      Product.preLaunch(productId);
    }
  },

  CPP_ConnectionStateChangeCallback(state) {
    Logger.info('Connection State Changed', state);
    const hasInternetConnection = state === 'online';
    const modalOpen = ModalStore.currentModal === SECURE_CONNECTION_MODAL.slice(1);
    if (hasInternetConnection && !modalOpen && !SecureConnectionStore.connectionChecked) {
      Core.checkConnectionStatus().then((c) => { if (!c.hasSecureConnection) SecureConnection.openSecureConnectionModal(); });
    }
    dispatcher.dispatch({ actionType: SC.CONNECTION_STATUS_CHANGED, hasInternetConnection });
  },

  CPP_ClientVisibilityCallback(state) {
    dispatcher.dispatch({ actionType: C.TOGGLED_CLIENT_VISIBILITY, visible: state === 'active' });
  },

  CPP_ClientWindowStateCallback(state) {
    const value = state === 'minimized' ? 0 : state === 'maximized' ? 2 : 1;
    dispatcher.dispatch({ actionType: C.TOGGLED_CLIENT_WINDOW_STATE, state: value });
  },

  CPP_DiagnosticTestProgress(progress, total) {
    dispatcher.dispatch({ actionType: C.RECEIEVE_DIAGNOSTIC_TEST_PROGRESS, diagnosticTestProgress: progress, diagnosticTestTotalTests: total });
  },

  CPP_DiagnosticTestComplete(success) {
    dispatcher.dispatch({ actionType: success ? C.DIAGNOSTIC_TEST_SUCCESS : C.DIAGNOSTIC_TEST_FAILURE });
  },

  CPP_UserGameValueChangedCallback(productId, json) { Logger.info('User-Game value changed', productId, json); },
  CPP_GameValueChangedCallback(productId, json) { Logger.info('Game value changed', productId, json); },
  CPP_GlobalGameValueChangedCallback(json) { Logger.info('Game Cache Changed', json); },
  CPP_UserValueChangedCallback(json) { Logger.info('User Cache Changed', json); },
};

// A handler's failure stays in the page; it never reaches native code.
export function installNativeCallbacks(target = globalThis) {
  for (const [name, fn] of Object.entries(handlers)) {
    target[name] = (...args) => {
      try {
        fn(...args);
      } catch (e) {
        Logger.error(name + ' failed', e && e.message);
      }
    };
  }
}

