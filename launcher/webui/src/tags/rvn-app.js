import riot from 'riot';
import CoreStore from '../stores/CoreStore.js';
import SecureConnectionStore from '../stores/SecureConnectionStore.js';
import I18nStore from '../stores/I18nStore.js';
import SecureConnection from '../actions/SecureConnectionActions.js';

// The frame of every screen. A language change re-renders every mounted tag.
riot.tag('rvn-app', `
  <div id="rvn-app">
    <rvn-visoralert></rvn-visoralert>
    <rvn-notifyerrormodal></rvn-notifyerrormodal>
    <rvn-nav></rvn-nav>
    <rvn-loader></rvn-loader>
    <rvn-aboutmodal if="{ isAboutModalOpen }"></rvn-aboutmodal>
    <rvn-diagnosticmodal if="{ isDiagnosticModalOpen }"></rvn-diagnosticmodal>
    <rvn-globalsettingsmodal if="{ isGlobalSettingsModalOpen }"></rvn-globalsettingsmodal>
    <rvn-secureconnectionmodal></rvn-secureconnectionmodal>
    <rvn-authorization></rvn-authorization>
  </div>`, function () {
  this.getState = () => ({
    isAboutModalOpen: CoreStore.isAboutModalOpen,
    isDiagnosticModalOpen: CoreStore.isDiagnosticModalOpen,
    isGlobalSettingsModalOpen: CoreStore.isGlobalSettingsModalOpen,
    connectionChecked: SecureConnectionStore.connectionChecked,
  });
  this.subscribe([CoreStore, SecureConnectionStore]);
  const rerender = () => riot.update();
  this.on('mount', () => {
    I18nStore.addChangeListener(rerender);
    if (CoreStore.hasInternetConnection && !CoreStore.hasSecureConnection && !CoreStore.isSecureConnectionModalOpen) {
      SecureConnection.openSecureConnectionModal();
    }
  });
  this.on('unmount', () => I18nStore.removeChangeListener(rerender));
});
