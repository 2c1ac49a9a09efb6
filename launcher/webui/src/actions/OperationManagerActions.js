// Follows the one operation at the head of the launcher's queue.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { OperationManager as A } from '../constants/index.js';
import OperationManagerStore from '../stores/OperationManagerStore.js';
import { VisorAlert } from './AlertActions.js';
import { t, splitDuration, idText } from '../utils/index.js';
import { animate } from '../utils/ui.js';

let timer = null;
export const POLL_MS = 500;

export default class OperationManager {
  static async start(productId, state) {
    for (;;) {
      let list;
      try {
        list = await ClientExtension.Queue.getList();
      } catch {
        return false;
      }
      const head = list[0];
      if (!head || head.id !== idText(productId) || head.state !== state) return false;
      const size = parseInt(await ClientExtension.Product.getOperationSize(productId), 10);
      if (size) {
        dispatcher.dispatch({ actionType: A.OPERATION_START, productId, operationSize: size });
        if (timer) clearInterval(timer);
        timer = setInterval(() => OperationManager.track(), POLL_MS);
        return true;
      }
    }
  }

  static async track() {
    const productId = OperationManagerStore.currentOperationProductId;
    if (productId === null) return;
    let progress;
    let seconds;
    try {
      [progress, seconds] = await Promise.all([
        ClientExtension.Product.getProductOperationProgress(productId),
        ClientExtension.Product.getTimeRemaining(productId),
      ]);
    } catch {
      OperationManager.finish(productId);
      return;
    }
    if (progress.totalSize > 0) dispatcher.dispatch({ actionType: A.OPERATION_SET_SIZE, operationSize: progress.totalSize });
    if (dispatcher.isDispatching()) return;
    const s = parseInt(seconds, 10) || 0;
    const { hours, minutes } = splitDuration(s);
    dispatcher.dispatch({ actionType: A.OPERATION_TRACK, progress: progress.progress, timeRemainingInSeconds: s, hoursRemaining: hours, minutesRemaining: minutes });
  }

  static finish(productId, operation) {
    dispatcher.dispatch({ actionType: A.OPERATION_FINISH });
    if (operation === 'installing') {
      animate('#product-content-footer .info-widget', 'transition.slideUpIn', { delay: 350, stagger: 250 });
    }
    if (timer) clearInterval(timer);
    timer = null;
  }

  static pause(productId) {
    return ClientExtension.Product.pauseOperation(productId).then(() => {
      dispatcher.dispatch({ actionType: A.OPERATION_USER_PAUSE });
    }, () => VisorAlert.enqueue(t('visorAlert.message.errorPausingProductOperation')));
  }

  static resume(productId) {
    return ClientExtension.Product.resumeOperation(productId)
      .catch(() => VisorAlert.enqueue(t('visorAlert.message.errorResumingProductOperation')));
  }
}
