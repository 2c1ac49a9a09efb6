import BaseStore from './BaseStore.js';
import { OperationManager as A } from '../constants/index.js';
import { splitDuration } from '../utils/core.js';

const initial = () => ({
  currentOperationProductId: null, currentOperationSizeTotal: 0, currentOperationSizeCompleted: 0,
  currentOperationProgress: 0, currentOperationTotalTimeRemainingInSeconds: 0, currentOperationHoursRemaining: 0,
  currentOperationMinutesRemaining: 0, currentOperationSecondsRemaining: 0, currentOperationUserPaused: null,
});

export default new BaseStore(initial, {
  [A.OPERATION_START](a) {
    this.currentOperationUserPaused = null;
    this.currentOperationProductId = a.productId;
    this.currentOperationSizeTotal = a.operationSize;
  },
  [A.OPERATION_FINISH]() { Object.assign(this, initial()); },
  [A.OPERATION_TRACK](a) {
    const seconds = Number(a.timeRemainingInSeconds) || 0;
    this.currentOperationSizeCompleted = (a.progress / 100) * this.currentOperationSizeTotal;
    this.currentOperationProgress = Math.ceil(a.progress);
    this.currentOperationTotalTimeRemainingInSeconds = seconds;
    this.currentOperationSecondsRemaining = splitDuration(seconds).seconds;
    this.currentOperationMinutesRemaining = a.minutesRemaining;
    this.currentOperationHoursRemaining = a.hoursRemaining;
  },
  [A.OPERATION_SET_SIZE](a) { this.currentOperationSizeTotal = a.operationSize; },
  [A.OPERATION_USER_PAUSE]() { this.currentOperationUserPaused = true; return false; },
});
