import riot from 'riot';
import { SystemRequirements } from '../actions/GamePageActions.js';

riot.tag('rvn-productsystemrequirements', `
  <button id="rvn-productsystemrequirements" class="button secondary system-requirements" onclick="{ open }">
    <i class="fa fa-desktop"></i> { t('games.systemRequirements.systemRequirements') }
  </button>`, function (opts) {
  this.open = (e) => { e.preventDefault(); SystemRequirements.show(opts.gameTitle); };
});
