import riot from 'riot';
import { animate, setLoader } from '../utils/ui.js';

riot.tag('rvn-loader', `
  <div id="rvn-loader-container"><div id="rvn-loader"><img src="images/logo.svg" alt=""></div></div>`, function () {
  const container = () => this.root.querySelector('#rvn-loader-container');
  const logo = () => this.root.querySelector('#rvn-loader');
  const impl = {
    show: () => animate(container(), { opacity: [1, 0] }, { display: 'flex' })
      .then(() => animate(logo(), { scale: [1, 0.5], opacity: [1, 0] })),
    hide: () => animate(logo(), { scale: [0.5, 1], opacity: [0, 1] })
      .then(() => animate(container(), { opacity: [0, 1] }, { display: 'none' })),
  };
  this.on('mount', () => setLoader(impl));
  this.on('unmount', () => setLoader(null));
});
