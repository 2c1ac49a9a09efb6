// The base implementation of every call that needs the platform's services.
import { call, expect } from '../bridge.js';

export class RVNOnlineCore {
  static getCountryCode() { return expect('ClientExtensionGetCountryCode', [], ([code]) => code); }

  static checkForClientUpdate() {
    return expect('ClientExtensionCheckForClientUpdate', [], () => 0, () => 'Unable to check for client updates.');
  }

  static resendVerificationEmail(username) { return expect('ClientExtensionResendEmailVerification', [username], () => 0); }

  static logMessage(message, productId) { return expect('ClientExtensionLogMessage', [message, productId], () => 0); }
}

export class RVNOnlineGame {
  static fetchEula(productId) { return expect('ClientExtensionFetchEula', [productId], ([v]) => v); }

  static downloadGame(productId, installDesktopShortcut, installStartMenuShortcut, isEulaAccepted, installDirPath) {
    return expect('ClientExtensionDownloadGame',
      [productId, installDesktopShortcut, installStartMenuShortcut, isEulaAccepted, installDirPath], () => 0);
  }

  static checkGameForUpdates(productId) {
    return expect('ClientExtensionCheckGameForUpdates', [productId], () => 0,
      () => 'Unable to check for game updates for: ' + productId);
  }

  static verifyGame(productId) { return expect('ClientExtensionVerifyGame', [productId], () => 0); }

  static refreshEntitlements() {
    return expect('ClientExtensionRefreshEntitlements', [], () => 0,
      () => 'There was a problem refreshing user game entitlements');
  }
}

export class RVNOnlineProduct {
  static getProductOperationProgress(productId) {
    return expect('ClientExtensionGetProductOperationProgress', [productId],
      ([progress, , operation, totalSize]) => ({ progress, operation, totalSize }));
  }

  static pauseOperation(productId) { return expect('ClientExtensionPauseOperation', [productId], () => 0); }

  static resumeOperation(productId) { return expect('ClientExtensionResumeOperation', [productId], () => 0); }

  static abortOperation(productId) { return expect('ClientExtensionAbortOperation', [productId], () => 0); }
}

export class RVNOnlineQueue {
  static getList() { return expect('ClientExtensionGetQueueList', [], ([list]) => (Array.isArray(list) ? list : [])); }
}

export class RVNOnlineUser {}

const RVNOnlineClientExtension = {
  SUCCESS: 0,
  Core: RVNOnlineCore,
  Game: RVNOnlineGame,
  Product: RVNOnlineProduct,
  Queue: RVNOnlineQueue,
  User: RVNOnlineUser,
};
export default RVNOnlineClientExtension;
export { call };
