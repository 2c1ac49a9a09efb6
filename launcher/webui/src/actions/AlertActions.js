// The two message queues.
import dispatcher from '../scripts/dispatcher.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { VisorAlert as V, NotifyErrorModal as N } from '../constants/index.js';
import { VisorAlertStore, NotifyErrorModalStore } from '../stores/QueueStores.js';

export class VisorAlert {
  static enqueue(message = '', type = 'error', autoDismiss = true, closeAfter = false) {
    dispatcher.dispatch({ actionType: V.VISOR_ALERT_ENQUEUE, alert: { message, type, autoDismiss, closeAfter } });
    if (!VisorAlertStore.queueProcessing) VisorAlert.dequeue();
  }

  // After an alert that carries the close-after mark, the launcher exits.
  static dequeue() {
    if (VisorAlertStore.closeAfter) {
      ClientExtension.Core.exit().catch(() => {});
      return;
    }
    dispatcher.dispatch({ actionType: V.VISOR_ALERT_DEQUEUE });
  }
}

export class NotifyErrorModal {
  static enqueue(message = '', autoDismiss = false) {
    dispatcher.dispatch({ actionType: N.NOTIFY_ERROR_MODAL_ENQUEUE, entry: { message, autoDismiss } });
    if (!NotifyErrorModalStore.queueProcessing) NotifyErrorModal.dequeue();
  }

  static dequeue() { dispatcher.dispatch({ actionType: N.NOTIFY_ERROR_MODAL_DEQUEUE }); }
}
