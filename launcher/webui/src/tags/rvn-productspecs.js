import riot from 'riot';
import { tCount } from '../scripts/helpers.js';
import { formatReleaseDate } from '../utils/core.js';
import { loc, en } from '../utils/game.js';
import CoreStore from '../stores/CoreStore.js';

const linkedNames = (field) => (en(field) || []).filter((e) => e && e.fields).map((e) => loc(e.fields.name)).filter(Boolean);

// The game's facts; a line without data is left out.
riot.tag('rvn-productspecs', `
  <dl id="rvn-productspecs" class="product-specs">
    <div each="{ line in lines }" class="spec spec-{ line.name }"><dt>{ line.label }</dt><dd>{ line.value }</dd></div>
  </dl>`, function (opts) {
  this.on('update', () => {
    const g = opts.game || {};
    const lines = [];
    const developer = en(g.gameDeveloper);
    const developerName = developer && developer.fields ? loc(developer.fields.name) : '';
    if (developerName) lines.push({ name: 'developer', label: this.t('mainContent.developer'), value: developerName });
    const override = loc(g.releaseDateOverride);
    const date = en(g.releaseDate);
    const release = override || (date ? formatReleaseDate(date, CoreStore.languageCode) : this.t('misc.comingSoon'));
    lines.push({ name: 'release', label: this.t('mainContent.release'), value: release });
    const players = loc(g.numberOfPlayers);
    if (players) lines.push({ name: 'players', label: this.t('mainContent.players'), value: players });
    const genres = linkedNames(g.genre);
    if (genres.length) lines.push({ name: 'genres', label: tCount('games.genres.genre', genres.length), value: genres.join(', ') });
    const languages = loc(g.supportedLanguages);
    if (Array.isArray(languages) && languages.length) {
      lines.push({ name: 'languages', label: tCount('languages.language', languages.length), value: languages.join(', ') });
    }
    const platforms = linkedNames(g.supportedPlatforms);
    if (platforms.length) lines.push({ name: 'platforms', label: tCount('games.platforms.platform', platforms.length), value: platforms.join(', ') });
    this.lines = lines;
  });
});
