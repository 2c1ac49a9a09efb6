import riot from 'riot';
import SessionStore from '../stores/SessionStore.js';
import PageStore from '../stores/PageStore.js';
import { animate } from '../utils/ui.js';
import { swapChild } from '../scripts/helpers.js';

// Exactly one of the signed-out and signed-in views is mounted.
riot.tag('rvn-authorization', '<div id="rvn-authorization"><div id="rvn-authorization-view"></div></div>', function () {
  const render = () => {
    const view = this.root.querySelector('#rvn-authorization-view');
    swapChild(this, view, SessionStore.hasValidAuthToken ? 'rvn-authorized' : 'rvn-unauthorized');
  };
  this.on('mount', () => {
    SessionStore.addChangeListener(render);
    PageStore.addChangeListener(render);
    render();
    animate(this.root.querySelector('#rvn-authorization'), { opacity: [1, 0] }, { easing: 'ease-out' });
  });
  this.on('unmount', () => {
    SessionStore.removeChangeListener(render);
    PageStore.removeChangeListener(render);
  });
});
