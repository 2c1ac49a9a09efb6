import riot from 'riot';
import OperationManager from '../actions/OperationManagerActions.js';

riot.tag('rvn-abortoperationmodal', `
  <div id="rvn-abortoperation-modal" class="rvn-modal-container">
    <div class="rvn-modal small">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('downloadManager.abortDownload') }</h3>
      <p>{ t('downloadManager.abortConfirm') }</p>
      <div class="modal-actions">
        <a href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button id="confirm-abort" class="button alert" onclick="{ abort }">{ t('downloadManager.abort') }</button>
      </div>
    </div>
  </div>`, function (opts) {
  this.cancel = (e) => { e.preventDefault(); OperationManager.cancel(opts.gameLauncherId); };
  this.abort = (e) => { e.preventDefault(); OperationManager.abort(opts.gameLauncherId); };
});
