// The two message queues: alerts that slide in, and error modals.
import BaseStore from './BaseStore.js';
import { VisorAlert as V, NotifyErrorModal as N } from '../constants/index.js';

export const VisorAlertStore = new BaseStore(() => ({ queue: [], next: {}, queueProcessing: false, closeAfter: false }), {
  [V.VISOR_ALERT_ENQUEUE](a) { this.queue.push(a.alert); return false; },
  [V.VISOR_ALERT_DEQUEUE]() {
    if (!this.queue.length) { this.queueProcessing = false; return false; }
    this.queueProcessing = true;
    this.next = this.queue.shift();
    if (this.next.closeAfter) this.closeAfter = true;
    return true;
  },
});

export const NotifyErrorModalStore = new BaseStore(() => ({ queue: [], next: {}, queueProcessing: false }), {
  [N.NOTIFY_ERROR_MODAL_ENQUEUE](a) { this.queue.push(a.entry); return false; },
  [N.NOTIFY_ERROR_MODAL_DEQUEUE]() {
    if (!this.queue.length) { this.queueProcessing = false; return false; }
    this.queueProcessing = true;
    this.next = this.queue.shift();
    return true;
  },
});
