// Follows the one operation at the head of the launcher's queue, and the
// abort confirmation.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { OperationManager as A, Product as P } from '../constants/index.js';
import OperationManagerStore from '../stores/OperationManagerStore.js';
import { VisorAlert } from './AlertActions.js';
import { t, splitDuration, idText } from '../utils/index.js';
import { animate, openModal, closeModal } from '../utils/ui.js';

export const POLL_MS = 500;
// The size is asked for again this often while native code does not know it yet.
export const SIZE_RETRY_MS = 500;
export const ABORT_MODAL = '#rvn-abortoperation-modal';

let timer = null;
// Each start gets a number; a later start or a finish makes an earlier
// start's pending retry give up.
let startSeq = 0;
let retryTimer = null;
let retrying = null;

function stopRetry() {
  startSeq += 1;
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  if (retrying) retrying(false);
  retrying = null;
}

const alert = (key) => VisorAlert.enqueue(t(key), 'error', true);

export default class OperationManager {
  // Resolves true once tracking started, false when the game does not head
  // the queue in that state (or no longer does), or another start or a
  // finish came first.
  static start(productId, state) {
    stopRetry();
    const seq = startSeq;
    return new Promise((resolve) => {
      const attempt = async () => {
        retryTimer = null;
        let list;
        try {
          list = await ClientExtension.Queue.getList();
        } catch {
          resolve(false);
          return;
        }
        if (seq !== startSeq) { resolve(false); return; }
        const head = list[0];
        if (!head || head.id !== idText(productId) || head.state !== state) { resolve(false); return; }
        const size = parseInt(await ClientExtension.Product.getOperationSize(productId), 10);
        if (seq !== startSeq) { resolve(false); return; }
        if (size > 0) {
          dispatcher.dispatch({ actionType: A.OPERATION_START, productId, operationSize: size });
          if (timer) clearInterval(timer);
          timer = setInterval(() => OperationManager.track(), POLL_MS);
          resolve(true);
          return;
        }
        retrying = resolve;
        retryTimer = setTimeout(() => { retrying = null; attempt(); }, SIZE_RETRY_MS);
      };
      attempt();
    });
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
    // A finish or another start may have come while the poll was out.
    if (OperationManagerStore.currentOperationProductId !== productId) return;
    if (dispatcher.isDispatching()) return;
    if (Number(progress.totalSize) > 0) dispatcher.dispatch({ actionType: A.OPERATION_SET_SIZE, operationSize: progress.totalSize });
    const s = parseInt(seconds, 10) || 0;
    const { hours, minutes } = splitDuration(s);
    dispatcher.dispatch({ actionType: A.OPERATION_TRACK, progress: progress.progress, timeRemainingInSeconds: s, hoursRemaining: hours, minutesRemaining: minutes });
  }

  static finish(productId, operation) {
    stopRetry();
    dispatcher.dispatch({ actionType: A.OPERATION_FINISH });
    if (operation === 'installing') {
      animate('#product-content-footer .info-widget', 'transition.slideUpIn', { delay: 350, stagger: 250, duration: 250 });
    }
    if (timer) clearInterval(timer);
    timer = null;
  }

  static pause(productId) {
    return ClientExtension.Product.pauseOperation(idText(productId)).then(() => {
      dispatcher.dispatch({ actionType: A.OPERATION_USER_PAUSE });
    }, () => alert('visorAlert.message.errorPausingProductOperation'));
  }

  static resume(productId) {
    return ClientExtension.Product.resumeOperation(idText(productId))
      .catch(() => alert('visorAlert.message.errorResumingProductOperation'));
  }

  // The confirmation pauses the operation without marking it paused by the user.
  static showAbortModal(productId) {
    return ClientExtension.Product.pauseOperation(idText(productId)).then(() => {
      dispatcher.dispatch({ actionType: P.PRODUCT_SHOW_ABORT_MODAL });
      return openModal(ABORT_MODAL);
    }, () => alert('visorAlert.message.errorPausingProductOperation'));
  }

  static async cancel(productId) {
    if (OperationManagerStore.currentOperationUserPaused) {
      await OperationManager.hideAbortModal();
      return;
    }
    let resumed = true;
    await ClientExtension.Product.resumeOperation(idText(productId)).catch(() => { resumed = false; });
    await OperationManager.hideAbortModal();
    if (!resumed) alert('visorAlert.message.errorResumingProductOperation');
  }

  static abort(productId) {
    return ClientExtension.Product.abortOperation(idText(productId)).then(
      () => OperationManager.hideAbortModal(),
      () => alert('visorAlert.message.errorAbortingProductOperation'),
    );
  }

  static hideAbortModal() {
    return closeModal(ABORT_MODAL).then(() => dispatcher.dispatch({ actionType: P.PRODUCT_HIDE_ABORT_MODAL }));
  }
}
