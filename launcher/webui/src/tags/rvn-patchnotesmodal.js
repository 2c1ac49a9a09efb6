import riot from 'riot';
import ProductStore from '../stores/ProductStore.js';
import { PatchNotesModal } from '../actions/GamePageActions.js';
import { showHtml } from '../scripts/helpers.js';
import { loc, en } from '../utils/game.js';

// The game's patch notes, newest first, one shown at a time.
riot.tag('rvn-patchnotesmodal', `
  <div id="rvn-patch-notes-modal" class="rvn-modal-container">
    <div class="rvn-modal wide">
      <button class="close-button" onclick="{ close }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('downloadManager.gameUpdates') }</h3>
      <img if="{ opts.patchNotesBannerUrl }" class="patch-notes-banner" riot-src="{ opts.patchNotesBannerUrl }" alt="">
      <select id="patch-note-version" onchange="{ choose }">
        <option each="{ n in notes }" value="{ n.version }" __selected="{ n.version === parent.shownVersion }">{ n.title }</option>
      </select>
      <div id="patch-note-body" class="patch-note-body"></div>
    </div>
  </div>`, function (opts) {
  let rendered = null;
  this.shownVersion = null;
  const compute = () => {
    this.notes = (Array.isArray(opts.patchNotes) ? opts.patchNotes : []).filter((n) => n && n.fields)
      .map((n) => ({ version: en(n.fields.version), title: loc(n.fields.title), body: loc(n.fields.body) || '' }));
    const wanted = ProductStore.selectedPatchNote;
    if (!this.notes.some((n) => n.version === this.shownVersion)) this.shownVersion = this.notes[0] ? this.notes[0].version : null;
    if (wanted && this.notes.some((n) => n.version === wanted)) this.shownVersion = wanted;
  };
  const render = () => {
    const note = this.notes.find((n) => n.version === this.shownVersion);
    const html = note ? this.md.render(String(note.body)) : '';
    if (html === rendered) return;
    rendered = html;
    const body = this.root.querySelector('#patch-note-body');
    showHtml(body, html);
    body.scrollTop = 0;
  };
  this.on('update', compute);
  this.on('mount', render);
  this.on('updated', render);
  this.choose = (e) => {
    this.shownVersion = e.target.value;
    PatchNotesModal.select(e.target.value);
  };
  this.close = (e) => {
    e.preventDefault();
    this.shownVersion = this.notes[0] ? this.notes[0].version : null;
    PatchNotesModal.hide();
  };
});
