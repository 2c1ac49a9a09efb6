import riot from 'riot';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import CoreStore from '../stores/CoreStore.js';
import Core from '../actions/CoreActions.js';
import Logger from '../scripts/logger.js';

riot.tag('rvn-titlebar', `
  <div id="rvn-titlebar">
    <span class="title">{ clientTitle }</span>
    <div id="window-controls" class="{ maximized: clientWindowState === 2 }">
      <button class="window-button minimize" onclick="{ minimize }" aria-label="minimize"><i class="fa fa-minus"></i></button>
      <button class="window-button maximize" onclick="{ maximize }" aria-label="maximize"><i class="fa { clientWindowState === 2 ? 'fa-clone' : 'fa-square-o' }"></i></button>
      <button class="window-button close" onclick="{ close }" aria-label="close"><i class="fa fa-times"></i></button>
    </div>
  </div>`, function () {
  this.getState = () => ({ clientTitle: CoreStore.clientTitle, clientWindowState: CoreStore.clientWindowState });
  this.subscribe([CoreStore], 'before-mount');
  this.on('before-mount', () => { Core.fetchClientTitle(); });
  this.on('mount', () => {
    const bar = this.root.querySelector('#rvn-titlebar');
    const controls = this.root.querySelector('#window-controls');
    ClientExtension.Core.setClientTitleArea(Math.round(bar.offsetHeight), Math.round(controls.offsetWidth), Math.round(controls.offsetHeight));
  });
  const log = (what) => () => Logger.warn('Window request failed: ' + what);
  this.minimize = () => { ClientExtension.Core.minimizeClientWindow().catch(log('minimize')); };
  this.maximize = () => { ClientExtension.Core.maximizeClientWindow().catch(log('maximize')); };
  this.close = () => { ClientExtension.Core.closeClientWindow().catch(log('close')); };
});
