import riot from 'riot';

const SHOWN = { up: ['misc.online', 'online'], down: ['misc.offline', 'offline'], unknown: ['misc.unknown', 'unknown'] };

riot.tag('rvn-serverstatus', `
  <div id="rvn-serverstatus" class="info-widget server-status">
    <span class="widget-title">{ t('misc.serverStatus') }</span>
    <span class="status { shown[1] }"><i class="fa fa-circle"></i> { t(shown[0]) }</span>
  </div>`, function (opts) {
  const compute = () => { this.shown = SHOWN[opts.status] || SHOWN.unknown; };
  compute();
  this.on('update', compute);
});
