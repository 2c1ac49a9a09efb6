import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Core as A } from '../constants/index.js';
import { VisorAlert } from './AlertActions.js';
import { t, isWebUrl } from '../utils/core.js';
import Logger from '../scripts/logger.js';

export default class Core {
  // Only web addresses are handed to the external browser.
  static openLinkInExternalBrowser(url) {
    if (!isWebUrl(url)) {
      Logger.warn('Refused to open a link that is not a web address', url);
      VisorAlert.enqueue(t('visorAlert.message.errorOpeningLink'), 'error');
      return Promise.resolve(false);
    }
    return ClientExtension.Core.openLinkInExternalBrowser(url).then(() => true, () => {
      VisorAlert.enqueue(t('visorAlert.message.errorOpeningLink'), 'error');
      return false;
    });
  }

  static checkConnectionStatus() {
    return ClientExtension.Core.hasSecureConnection().then((connection) => {
      dispatcher.dispatch({ actionType: A.RECEIVED_CONNETION_STATUS, connection });
      return connection;
    });
  }

  static fetchClientTitle() {
    return ClientExtension.Core.fetchClientTitle().then((title) => {
      dispatcher.dispatch({ actionType: A.RECEIVED_CLIENT_TITLE, title });
    }, () => Logger.warn('Unable to read the window title'));
  }

  static exit() {
    return ClientExtension.Core.exit().catch(() => VisorAlert.enqueue(t('visorAlert.message.errorExiting'), 'error'));
  }
}
