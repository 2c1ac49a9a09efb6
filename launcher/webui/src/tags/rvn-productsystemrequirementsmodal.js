import riot from 'riot';
import { SystemRequirementsModalStore } from '../stores/GameModalStores.js';
import { SystemRequirements } from '../actions/GamePageActions.js';
import { convertMbToGb } from '../utils/core.js';
import { loc } from '../utils/game.js';

const TABS = ['minimum', 'recommended'];
const HEADINGS = { minimum: 'games.systemRequirements.minimumSystemRequirements', recommended: 'games.systemRequirements.recommendedSystemRequirements' };

// A game's minimum and recommended hardware, and the check of this machine.
riot.tag('rvn-productsystemrequirementsmodal', `
  <div id="rvn-systemrequirements-modal" class="rvn-modal-container">
    <div class="rvn-modal wide">
      <button class="close-button" onclick="{ close }" aria-label="close"><i class="fa fa-times"></i></button>
      <h3>{ t('games.systemRequirements.systemRequirements') }</h3>
      <div class="tab-buttons">
        <a each="{ tab in tabs }" href="#" data-tab="{ tab.name }" class="tab-button { active-anchor: tab.name === parent.selectedTab }"
          onclick="{ parent.select }">{ tab.label }</a>
      </div>
      <div each="{ tab in tabs }" id="{ tab.name }" class="requirements-tab { active-tab: tab.name === parent.selectedTab }">
        <h4>{ parent.opts.selectedProductTitle } { tab.heading }</h4>
        <table class="requirements">
          <tr each="{ row in tab.rows }" class="requirement requirement-{ row.name }">
            <th>{ row.label }</th><td>{ row.value }</td>
            <td class="result"><i if="{ row.icon }" class="fa { row.icon }"></i></td>
          </tr>
        </table>
      </div>
      <div class="modal-actions">
        <button id="check-system" class="button" __disabled="{ checked || !isHardwareInfoUpdated }" onclick="{ check }">{ checkLabel }</button>
      </div>
    </div>
  </div>`, function (opts) {
  this.getState = () => ({
    selectedTab: SystemRequirementsModalStore.selectedTab,
    hardwareCheckResults: SystemRequirementsModalStore.hardwareCheckResults || {},
    isHardwareInfoUpdated: SystemRequirementsModalStore.isHardwareInfoUpdated === true,
  });
  this.subscribe([SystemRequirementsModalStore]);
  const specOf = (name) => (name === 'minimum' ? opts.minimumHardwareSpecifications : opts.recommendedHardwareSpecifications);
  const rowsOf = (spec, results) => {
    const f = (spec && spec.fields) || {};
    const rows = [];
    const add = (name, label, value, result) => {
      if (value === undefined || value === null || value === '') return;
      rows.push({ name, label: this.t(label), value, icon: result });
    };
    const gb = ' ' + this.t('measurement.gigabyteAbbr');
    const memory = loc(f.cpuMemory);
    add('cpu', 'games.systemRequirements.cpu', loc(f.cpu), results.cpu);
    add('ram', 'games.systemRequirements.ram', memory === undefined || memory === null || memory === '' ? undefined : convertMbToGb(Number(memory)) + gb, results.ram);
    add('os', 'games.systemRequirements.os', loc(f.os), results.os);
    add('gpu', 'games.systemRequirements.gpu', loc(f.gpu), results.gpu);
    add('sound', 'games.systemRequirements.soundCard', loc(f.soundCard), undefined);
    const disk = loc(f.freeDiskSpace);
    add('disk', 'downloadManager.freeDiskSpace', disk === undefined || disk === null || disk === '' ? undefined : disk + gb, results.disk);
    return rows;
  };
  this.on('update', () => {
    const results = this.hardwareCheckResults || {};
    this.tabs = TABS.filter((name) => specOf(name)).map((name) => ({
      name, label: this.t('games.systemRequirements.' + name), heading: this.t(HEADINGS[name]), rows: rowsOf(specOf(name), results[name] || {}),
    }));
    this.checked = Object.keys(results).length > 0;
    this.checkLabel = this.t(this.checked ? 'games.systemRequirements.systemChecked'
      : this.isHardwareInfoUpdated ? 'games.systemRequirements.checkSystem' : 'games.systemRequirements.updatingInfo');
  });
  this.select = (e) => { e.preventDefault(); SystemRequirements.selectTab(e.item.tab.name); };
  this.close = (e) => { e.preventDefault(); if (opts.isProductSystemRequirementsVisible) SystemRequirements.hide(); };
  this.check = (e) => {
    e.preventDefault();
    if (this.checked || !this.isHardwareInfoUpdated) return;
    SystemRequirements.check(specOf(this.selectedTab));
  };
});
