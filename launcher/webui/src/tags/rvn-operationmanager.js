import riot from 'riot';
import dispatcher from '../scripts/dispatcher.js';
import OperationManagerStore from '../stores/OperationManagerStore.js';
import OperationManager from '../actions/OperationManagerActions.js';
import Product from '../actions/ProductActions.js';
import Core from '../actions/CoreActions.js';
import { PreloadInfo } from '../actions/GamePageActions.js';
import { Game as G } from '../constants/index.js';
import { sendGAEvent } from '../scripts/analytics.js';
import { convertSizeToByteLabel, formatCountdown, timeRemainingText } from '../utils/core.js';

const PRELOAD = ['preload_available', 'preload_queued', 'eula_preload'];
const INSTALL = ['no_data', 'eula', 'download_queued'];
const INSTALLING = ['installing', 'installing_update', 'installing_required_update'];
const TRACKING = [...INSTALLING, 'downloaded', 'downloading', 'scanning', 'preallocating', 'verifying', 'dependencies', 'preloading'];
const PAUSED = ['download_paused', 'dependency_paused', 'verify_paused', 'preload_paused'];
const PLAY = ['update_queued', 'required_update_queued', 'verify_queued', 'update_required', 'checking_for_update', 'uninstalling',
  'running', 'ready', 'update_available'];
const ABORTABLE = ['downloaded', 'downloading', 'verifying', 'download_paused', 'verify_paused', 'scanning', 'preallocating', 'preloading'];

// The game's operation controls: one main button by state, and abort.
riot.tag('rvn-operationmanager', `
  <div id="rvn-operation-manager" class="operation-manager { show-abort: canAbort }">
    <p if="{ showDetails }" class="operation-details">
      <span class="state-label">{ stateLabel }</span>
      <span if="{ tracked }" class="operation-size">{ completedLabel } { t('downloadManager.of') } { totalLabel }</span>
    </p>
    <p if="{ inGamePurchasesNote }" class="in-game-purchases">{ t('games.inGamePurchases') }</p>
    <div class="operation-buttons">
      <button id="cta-buy-now" if="{ !owned }" class="button cta" onclick="{ buy }">{ t('downloadManager.buyNow') }</button>
      <button id="cta-preload" if="{ owned && preloadShown }" class="button cta" __disabled="{ preloadDisabled }" onclick="{ install }">{ t('downloadManager.preload') }</button>
      <button id="cta-install" if="{ owned && installShown }" class="button cta" __disabled="{ installDisabled }" onclick="{ install }">{ t('downloadManager.install') }</button>
      <button id="cta-progress" if="{ owned && trackingShown }" class="button cta tracking { preload: state === 'preloading' }" __disabled="{ trackingDisabled }" onclick="{ pause }">
        <span class="progress-bar" riot-style="width: { percent }%"></span>
        <span class="progress-text"><span id="percentage-complete">{ percent }%</span> <span class="time-remaining">{ timeText }</span></span>
        <i class="fa fa-pause"></i>
      </button>
      <button id="cta-paused" if="{ owned && pausedShown }" class="button cta paused { preload: state === 'preload_paused' }" riot-style="{ pausedStyle }" onclick="{ resume }">
        <span class="progress-text">{ percent }%</span> <i class="fa fa-play"></i>
      </button>
      <button id="cta-preloaded" if="{ owned && state === 'preloaded' }" class="button cta" __disabled="{ opts.isTransitioning }" onclick="{ preloadInfo }">
        <span class="preloaded">{ t('downloadManager.preloaded') }</span>
        <span class="ready-in">{ t('downloadManager.readyToPlayIn') } <span class="countdown">{ countdown }</span></span>
      </button>
      <button id="cta-play" if="{ owned && playShown }" class="button cta play" __disabled="{ playDisabled }" onclick="{ play }">{ t('downloadManager.play') }</button>
      <button id="cta-abort" class="button abort" onclick="{ abort }">{ t('downloadManager.abort') }</button>
    </div>
  </div>`, function (opts) {
  let countdownFor = null;
  let countdownTimer = null;
  const stopCountdown = () => {
    if (countdownTimer) clearInterval(countdownTimer);
    countdownTimer = null;
  };

  // The countdown to a preload's live time runs once per shown game.
  const countdown = () => {
    if (countdownFor !== opts.gameId) {
      stopCountdown();
      countdownFor = opts.gameId;
    }
    if (opts.gameState !== 'preloaded' || !opts.gamePreload || !opts.gamePreloadLivetime || countdownTimer) return;
    const live = Date.parse(opts.gamePreloadLivetime);
    let left = Math.floor(live / 1000) - Math.floor(Date.now() / 1000);
    if (!(left > 0)) return;
    const gameId = opts.gameId;
    countdownTimer = setInterval(() => {
      left -= 1;
      dispatcher.dispatch({ actionType: G.UPDATED_PRELOAD_COUNTDOWN_TIMER, gameId, timer: formatCountdown(left) });
      if (left <= 0) stopCountdown();
    }, 1000);
  };

  const compute = () => {
    const state = opts.gameState;
    const owned = Boolean(opts.gameOwned);
    const busy = Boolean(opts.isTransitioning);
    const op = OperationManagerStore;
    this.state = state;
    this.owned = owned;
    this.canAbort = owned && ABORTABLE.includes(state);
    this.showDetails = owned && Boolean(state) && state !== 'no_data' && state !== 'ready';
    this.stateLabel = this.t('games.clientStates.' + state);
    this.tracked = op.currentOperationProductId !== null && op.currentOperationProductId === opts.gameLauncherId;
    this.completedLabel = convertSizeToByteLabel(op.currentOperationSizeCompleted);
    this.totalLabel = convertSizeToByteLabel(op.currentOperationSizeTotal);
    this.inGamePurchasesNote = Boolean(opts.inGamePurchases) && (state === 'no_data' || state === 'ready') && !opts.gameOwnedAndInstalled;
    this.preloadShown = PRELOAD.includes(state);
    this.preloadDisabled = state === 'eula_preload' || state === 'preload_queued' || busy;
    this.installShown = INSTALL.includes(state);
    this.installDisabled = state === 'eula' || state === 'download_queued' || busy;
    this.trackingShown = TRACKING.includes(state);
    this.trackingDisabled = INSTALLING.includes(state) || state === 'downloaded';
    this.pausedShown = PAUSED.includes(state);
    this.playShown = PLAY.includes(state);
    this.playDisabled = !(state === 'ready' || state === 'update_available');
    this.percent = this.tracked ? op.currentOperationProgress : 0;
    this.timeText = this.tracked
      ? timeRemainingText(op.currentOperationHoursRemaining, op.currentOperationMinutesRemaining, op.currentOperationSecondsRemaining,
        op.currentOperationTotalTimeRemainingInSeconds)
      : this.t('misc.calculating');
    this.pausedStyle = 'background: linear-gradient(to right, #18b172 ' + this.percent + '%, transparent ' + this.percent + '%)';
    this.countdown = opts.gamePreloadTimer || '00:00:00:00';
    countdown();
  };
  this.on('update', compute);
  this.on('unmount', stopCountdown);

  this.buy = (e) => { e.preventDefault(); if (opts.gamePurchaseUrl) Core.openLinkInExternalBrowser(opts.gamePurchaseUrl); };
  this.install = (e) => {
    e.preventDefault();
    e.currentTarget.disabled = true;
    sendGAEvent('Game Panel', opts.gameTitle, 'Install');
    Product.startEula(opts.gameLauncherId);
  };
  this.pause = (e) => { e.preventDefault(); OperationManager.pause(opts.gameLauncherId); };
  this.resume = (e) => { e.preventDefault(); OperationManager.resume(opts.gameLauncherId); };
  this.preloadInfo = (e) => { e.preventDefault(); PreloadInfo.show(); };
  this.play = (e) => {
    e.preventDefault();
    sendGAEvent('Game Panel', opts.gameTitle, 'Play');
    Product.preLaunch(opts.gameLauncherId);
  };
  this.abort = (e) => {
    e.preventDefault();
    if (!opts.isTransitioning) OperationManager.showAbortModal(opts.gameLauncherId);
  };
});
