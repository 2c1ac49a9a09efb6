import riot from 'riot';
import CoreStore from '../stores/CoreStore.js';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { Diagnostics } from '../actions/SettingsActions.js';
import { showHtml } from '../scripts/helpers.js';

// A diagnostics run for customer support: progress, then the outcome.
riot.tag('rvn-diagnosticmodal', `
  <div id="rvn-diagnosticmodal" class="rvn-modal-container">
    <div class="rvn-modal">
      <button class="close-button" onclick="{ cancel }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('diagnosticTest.diagnosticTest') }</h3>
      <h4 class="diagnostic-status">{ status }</h4>
      <div if="{ result !== true }" class="diagnostic-progress">
        <p class="diagnostic-step">{ t(running && result === null ? 'diagnosticTest.performingTests' : 'diagnosticTest.error') }</p>
        <p if="{ counting }" class="diagnostic-counter">{ progress } { t('downloadManager.of') } { total }</p>
        <p if="{ result === false }" class="diagnostic-incomplete">{ t('diagnosticTest.incomplete') }</p>
        <div class="progress { error: result === false }"><span class="meter" riot-style="width: { percent }%"></span></div>
      </div>
      <div id="success" show="{ result === true }" class="diagnostic-success"></div>
      <div class="modal-actions">
        <a if="{ result !== true }" href="#" class="cancel" onclick="{ cancel }">{ t('downloadManager.cancel') }</a>
        <button if="{ result === false }" id="diagnostic-try-again" class="button" onclick="{ tryAgain }">{ t('diagnosticTest.tryAgain') }</button>
        <button if="{ result === true }" id="diagnostic-ok" class="button" onclick="{ close }">{ t('nav.signedIn.ok') }</button>
      </div>
    </div>
  </div>`, function (opts) {
  let successHtml = null;
  this.on('before-mount', () => {
    ClientExtension.Core.getDiagnosticTestOutputFilename().catch(() => '');
  });
  this.on('update', () => {
    const running = opts.isDiagnosticInProgress === undefined ? CoreStore.isDiagnosticTestInProgress : opts.isDiagnosticInProgress;
    const total = opts.diagnosticTestTotal === undefined ? CoreStore.diagnosticTestTotalTests : opts.diagnosticTestTotal;
    const progress = opts.diagnosticTestProgress === undefined ? CoreStore.diagnosticTestProgress : opts.diagnosticTestProgress;
    const result = opts.diagnosticTestResult === undefined ? CoreStore.diagnosticTestResult : opts.diagnosticTestResult;
    this.running = Boolean(running);
    this.result = result === undefined ? null : result;
    this.total = total;
    this.progress = progress;
    const known = typeof total === 'number' && typeof progress === 'number' && total > 0;
    this.counting = known && this.result === null;
    this.percent = known ? Math.min(100, (progress / total) * 100) : 0;
    if (this.running && this.result === null) this.status = this.t('diagnosticTest.preparingFileForCustomerSupport');
    else if (!this.running && this.result === true) this.status = this.t('diagnosticTest.fileSuccessfullyCreated');
    else this.status = this.t('diagnosticTest.issueRunningDiagnosticTool');
  });
  this.on('updated', () => {
    const html = this.t('diagnosticTest.successMessage', { supportRequest: this.t('diagnosticTest.supportRequestUrl'), interpolation: { escapeValue: false } });
    if (html === successHtml) return;
    successHtml = html;
    showHtml(this.root.querySelector('#success'), html);
  });
  this.cancel = (e) => { e.preventDefault(); Diagnostics.cancel(); };
  this.tryAgain = (e) => { e.preventDefault(); Diagnostics.tryAgain(); };
  this.close = (e) => { e.preventDefault(); Diagnostics.close(); };
});
