import riot from 'riot';
import { PatchNotesModal } from '../actions/GamePageActions.js';
import { en } from '../utils/game.js';

// The newest patch note; an alert while the user has not opened it.
riot.tag('rvn-patchnotes', `
  <a href="#" id="rvn-patchnotes" class="info-widget pull-right patch-notes { has-alert: alerting }" title="{ alerting ? t('mainContent.newPatchAvailable') : '' }"
    onclick="{ open }">
    <span class="widget-title">{ t('downloadManager.patch') }</span>
    <span class="version" riot-style="color: { opts.color }">{ version } <i if="{ alerting }" class="fa fa-arrow-circle-right"></i></span>
  </a>`, function (opts) {
  const compute = () => {
    const notes = Array.isArray(opts.patchNotes) ? opts.patchNotes : [];
    const newest = notes[0] && notes[0].fields;
    this.version = newest ? en(newest.version) : '';
    const seen = (opts.patchNotesSeen || {})[opts.gameId];
    this.alerting = Boolean(this.version) && seen !== this.version;
  };
  compute();
  this.on('update', compute);
  this.open = (e) => {
    e.preventDefault();
    if (!this.version) return;
    PatchNotesModal.select(this.version);
    PatchNotesModal.show(opts.gameId, this.version);
  };
});
