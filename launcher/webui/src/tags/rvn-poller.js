import riot from 'riot';
import CoreStore from '../stores/CoreStore.js';
import { config } from '../scripts/runtime-config.js';

export const POLLER = Object.freeze({ IDLE: 0, RUNNING: 1, PAUSED: 2, RESUMED: 3 });

// Runs its method every interval while the launcher is visible; hidden, it
// pauses and keeps what was left of the period.
riot.tag('rvn-poller', '<span class="rvn-poller" data-state="{ state }"></span>', function (opts) {
  let timer = null;
  let resumeTimer = null;
  let startedAt = 0;
  let remaining = 0;
  let resumedAt = 0;
  this.state = POLLER.IDLE;
  const interval = () => Math.max(1000, Number(opts.interval) || 0);
  const run = () => { if (typeof opts.method === 'function') opts.method(); };
  const stop = () => {
    if (timer) clearInterval(timer);
    if (resumeTimer) clearTimeout(resumeTimer);
    timer = null;
    resumeTimer = null;
  };
  const begin = () => {
    stop();
    startedAt = Date.now();
    timer = setInterval(run, interval());
    this.state = POLLER.RUNNING;
  };
  this.on('mount', begin);
  this.on('update', () => {
    const visible = opts.isClientVisible === true;
    if (this.state === POLLER.RUNNING && !visible) {
      remaining = interval() - (Date.now() - startedAt);
      stop();
      this.state = POLLER.PAUSED;
    } else if (this.state === POLLER.RESUMED && !visible) {
      // Hidden again before the rest of the period ran: that rest waits too.
      remaining -= Date.now() - resumedAt;
      stop();
      this.state = POLLER.PAUSED;
    } else if (this.state === POLLER.PAUSED && visible) {
      const hiddenSince = Number(opts.clientVisibilityTimestamp || CoreStore.clientVisibilityTimestamp) || 0;
      if (Date.now() - hiddenSince > config.timeMinizedUntilRefresh) remaining = 0;
      this.state = POLLER.RESUMED;
      resumedAt = Date.now();
      resumeTimer = setTimeout(() => {
        resumeTimer = null;
        if (this.state !== POLLER.RESUMED) return;
        run();
        begin();
      }, Math.max(0, remaining));
    }
  });
  this.on('unmount', () => { stop(); this.state = POLLER.IDLE; });
});
