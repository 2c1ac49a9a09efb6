import riot from 'riot';
import ClientExtension from '../scripts/client-extension/offline/index.js';
import { VisorAlert } from '../actions/AlertActions.js';
import ProductStore from '../stores/ProductStore.js';
import I18nStore from '../stores/I18nStore.js';
import { config } from '../scripts/runtime-config.js';
import { fetchGameData, fetchGameNews } from '../scripts/api.js';
import { t } from '../utils/core.js';
import { loc, en, assetUrl, backgroundStyle, isOwnedAndInstalled } from '../utils/game.js';
import { animate } from '../utils/ui.js';

const list = (field) => {
  const v = en(field);
  return Array.isArray(v) ? v.filter(Boolean) : [];
};

// The selected game's page: art, menus, the message of the day, facts,
// rating and operation controls, the footer widgets, the news, the game's
// modals and the two pollers.
riot.tag('rvn-productcontent', `
  <div id="rvn-product-content" riot-style="{ background }">
    <div id="product-content-left">
      <rvn-productlogo logo="{ logo }" title="{ title }"></rvn-productlogo>
      <div class="product-menus">
        <rvn-productoptions if="{ ctaLinks.length || ownedAndInstalled }" game-title="{ title }" game-id="{ game.productId }"
          game-state="{ game.state }" game-owned-and-installed="{ ownedAndInstalled }" game-entitlement="{ game.userOwns }"
          game-links="{ ctaLinks }" is-game-transitioning="{ opts.isProductTransitioning }"></rvn-productoptions>
        <rvn-productsocial if="{ socialLinks.length }" game-social-links="{ socialLinks }" game-id="{ game.productId }"
          is-game-transitioning="{ opts.isProductTransitioning }"></rvn-productsocial>
      </div>
      <rvn-motd color="{ color }" motd="{ game.motd }" description="{ game.description }" game-installed="{ ownedAndInstalled }"
        game-icon="{ icon }" game-title="{ title }"></rvn-motd>
    </div>
    <div id="product-content-right"><div class="right-column">
      <rvn-productspecs if="{ !ownedAndInstalled }" game="{ game }"></rvn-productspecs>
      <rvn-productsystemrequirements if="{ hasRequirements }" game-title="{ title }"></rvn-productsystemrequirements>
      <rvn-productrating if="{ hasRatings }" ratings="{ game.ratings }" rating-descriptions="{ game.ratingDescriptions }"></rvn-productrating>
      <rvn-productdeveloperlogo if="{ !ownedAndInstalled && developer }" logo="{ developerLogo }" name="{ developerName }"></rvn-productdeveloperlogo>
      <rvn-operationmanager game-id="{ opts.selectedGameId }" game-preload-timer="{ game.preloadTimer }" game-owned="{ game.userOwns }"
        game-owned-and-installed="{ ownedAndInstalled }" game-purchase-url="{ purchaseUrl }" game-launcher-id="{ game.productId }"
        game-state="{ game.state }" game-preload="{ spec.preload }" game-preload-livetime="{ spec.preload_live_time }"
        game-title="{ title }" in-game-purchases="{ inGamePurchases }" is-transitioning="{ opts.isProductTransitioning }"></rvn-operationmanager>
    </div></div>
    <div id="product-content-footer" if="{ ownedAndInstalled }">
      <rvn-serverstatus if="{ game.serverStatus }" status="{ game.serverStatus }"></rvn-serverstatus>
      <rvn-patchnotes if="{ patchNotes.length }" color="{ color }" game-id="{ opts.selectedGameId }" patch-notes="{ patchNotes }"
        patch-notes-seen="{ opts.patchNotesSeen }"></rvn-patchnotes>
    </div>
    <rvn-news if="{ news.length }" selected-product-title="{ title }" articles="{ news }"></rvn-news>
  </div>
  <rvn-productuninstallmodal game-launcher-id-to-uninstall="{ opts.productIdToUninstall }" game-title="{ opts.productTitleToUninstall }"
    close-launcher-after-uninstall="{ opts.closeLauncherAfterUninstall }" is-game-uninstalling="{ opts.isProductUninstalling }"></rvn-productuninstallmodal>
  <rvn-installoptionsmodal if="{ opts.isInstallOptionsVisible }" game-state="{ game.state }" game-launcher-id="{ game.productId }"
    game-title="{ title }" available-disk-space="{ game.availableDiskSpace }" uncompressed-size="{ game.uncompressedSize }"
    default-install-folder="{ game.defaultInstallFolder }"></rvn-installoptionsmodal>
  <rvn-eulamodal if="{ opts.isEulaVisible }"></rvn-eulamodal>
  <rvn-abortoperationmodal game-launcher-id="{ game.productId }"></rvn-abortoperationmodal>
  <rvn-productsystemrequirementsmodal if="{ opts.isProductSystemRequirementsVisible && minimumSpec }" selected-product-title="{ title }"
    is-product-system-requirements-visible="{ opts.isProductSystemRequirementsVisible }" minimum-hardware-specifications="{ minimumSpec }"
    recommended-hardware-specifications="{ recommendedSpec }"></rvn-productsystemrequirementsmodal>
  <rvn-patchnotesmodal if="{ opts.isPatchNotesModalVisible }" patch-notes-banner-url="{ patchNotesBanner }" game-id="{ opts.selectedGameId }"
    patch-notes="{ patchNotes }"></rvn-patchnotesmodal>
  <rvn-preloadinfomodal if="{ spec.preload_live_time }" game-title="{ title }" game-preload-livetime="{ spec.preload_live_time }"></rvn-preloadinfomodal>
  <rvn-product-legaldocs game-launcher-id="{ game.productId }"></rvn-product-legaldocs>
  <rvn-poller name="game-data" is-client-visible="{ opts.isClientVisible }" client-visibility-timestamp="{ opts.clientVisibilityTimestamp }"
    interval="{ pollInterval }" method="{ pollGameData }"></rvn-poller>
  <rvn-poller name="news" is-client-visible="{ opts.isClientVisible }" client-visibility-timestamp="{ opts.clientVisibilityTimestamp }"
    interval="{ pollNewsInterval }" method="{ pollNews }"></rvn-poller>`, function (opts) {
  this.pollGameData = () => { if (ProductStore.selectedGameId) fetchGameData(ProductStore.selectedGameId); };
  this.pollNews = () => fetchGameNews();

  const compute = () => {
    const game = opts.selectedGame || {};
    this.game = game;
    this.spec = game.spec || {};
    this.background = backgroundStyle(assetUrl(game.launcherBackground));
    this.logo = assetUrl(game.launcherLogo);
    this.icon = assetUrl(game.launcherIcon);
    this.title = t(loc(game.title) || '');
    this.color = en(game.primaryColor) || '#18b172';
    this.ownedAndInstalled = isOwnedAndInstalled(game);
    this.ctaLinks = list(game.ctaLinks);
    this.socialLinks = list(game.socialLinks);
    this.minimumSpec = en(game.minimumHardwareSpecifications) || null;
    this.recommendedSpec = en(game.recommendedHardwareSpecifications) || null;
    this.hasRequirements = Boolean(this.minimumSpec || this.recommendedSpec);
    this.hasRatings = list(game.ratings).length > 0;
    const developer = en(game.gameDeveloper);
    this.developer = Boolean(developer && developer.fields);
    this.developerLogo = developer && developer.fields ? assetUrl(developer.fields.logo) : false;
    this.developerName = developer && developer.fields ? loc(developer.fields.name) : '';
    this.patchNotes = list(game.patchNotes);
    this.patchNotesBanner = assetUrl(game.patchNotesImage);
    this.news = Array.isArray(game.news) ? game.news : [];
    this.purchaseUrl = loc(game.orderLink) || '';
    this.inGamePurchases = en(game.inGamePurchases) === true;
    this.pollInterval = config.pollInterval;
    this.pollNewsInterval = config.pollNewsInterval;
  };
  compute();
  this.on('update', compute);

  const onLanguage = () => fetchGameNews();
  this.on('mount', () => {
    I18nStore.addChangeListener(onLanguage);
    animate(this.root.querySelector('#rvn-product-content'), { opacity: [1, 0] }, { duration: 250 }).then(() => Promise.all([
      animate('#product-content-right', 'transition.slideRightIn', { delay: 250, duration: 250 }),
      animate('#product-content-footer .info-widget', 'transition.slideUpIn', { delay: 350, stagger: 250, duration: 250 }),
      ClientExtension.Core.uiReady().catch(() => VisorAlert.enqueue(t('visorAlert.message.error'))),
      animate('#games', { left: 0 }, { duration: 250 }),
    ]));
  });
  this.on('unmount', () => I18nStore.removeChangeListener(onLanguage));
});
