import riot from 'riot';
import { PreloadInfo } from '../actions/GamePageActions.js';
import { formatUnlockTime } from '../utils/core.js';

riot.tag('rvn-preloadinfomodal', `
  <div id="rvn-preloadinfomodal" class="rvn-modal-container">
    <div class="rvn-modal small">
      <button class="close-button" onclick="{ close }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('downloadManager.gameNotYetAvailable') }</h3>
      <p>{ t('downloadManager.gameIsNotAvailable', { game: opts.gameTitle }) }</p>
      <p>{ t('downloadManager.yourGameHasBeenDownloaded') }</p>
      <p class="unlock-time">{ t('downloadManager.expectedUnlockTime') }: { unlock }</p>
      <div class="modal-actions"><button class="button" onclick="{ close }">{ t('downloadManager.close') }</button></div>
    </div>
  </div>`, function (opts) {
  this.on('update', () => { this.unlock = formatUnlockTime(opts.gamePreloadLivetime); });
  this.close = (e) => { e.preventDefault(); PreloadInfo.hide(); };
});
