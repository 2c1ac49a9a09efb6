import riot from 'riot';
import RVNConfig from '../scripts/config.js';

// Its mount starts the boot; when the boot is done it gives way to the
// application (its element stays in the document).
riot.tag('rvn-loadinganimation', `
  <div id="rvn-loadinganimation"><img src="images/logo.svg" alt="" class="logo"><div class="spinner"></div></div>`, function () {
  this.on('mount', () => {
    RVNConfig.bootstrap()
      .then(() => RVNConfig.afterBootstrap())
      .catch(() => {})
      .then(() => RVNConfig.fadeOutLoader())
      .then(() => {
        this.unmount(true);
        riot.mount('rvn-app');
      });
  });
});
