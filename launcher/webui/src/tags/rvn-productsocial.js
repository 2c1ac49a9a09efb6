import riot from 'riot';
import ProductSocialStore from '../stores/ProductSocialStore.js';
import { ProductSocial } from '../actions/GamePageActions.js';
import Core from '../actions/CoreActions.js';
import { loc } from '../utils/game.js';

riot.tag('rvn-productsocial', `
  <div id="rvn-productsocial" class="product-social">
    <button id="social-button" class="button secondary" onclick="{ toggle }"><i class="fa fa-share-alt"></i> { t('social.follow') }</button>
    <ul id="social-menu" class="social-menu" onclick="{ close }" onmouseleave="{ close }">
      <li each="{ l in links }"><a href="#" class="icon-{ l.icon }" onclick="{ parent.open }">{ l.name }</a></li>
    </ul>
  </div>`, function (opts) {
  this.getState = () => ({ isSocialMenuVisible: ProductSocialStore.isSocialMenuVisible, isSocialMenuAnimating: ProductSocialStore.isSocialMenuAnimating });
  this.subscribe([ProductSocialStore]);
  const compute = () => {
    this.links = (Array.isArray(opts.gameSocialLinks) ? opts.gameSocialLinks : []).filter((l) => l && l.fields).map((l) => {
      const name = loc(l.fields.linkDisplayName) || '';
      return { name, icon: String(name).toLowerCase().replace(/[^a-z0-9-]/g, ''), url: loc(l.fields.linkUrl) };
    });
  };
  compute();
  this.on('update', compute);
  this.toggle = (e) => {
    e.preventUpdate = true;
    if (ProductSocialStore.isSocialMenuAnimating || opts.isGameTransitioning) return;
    if (ProductSocialStore.isSocialMenuVisible) ProductSocial.hide();
    else ProductSocial.show();
  };
  this.close = (e) => {
    e.preventUpdate = true;
    if (ProductSocialStore.isSocialMenuVisible && !ProductSocialStore.isSocialMenuAnimating) ProductSocial.hide();
  };
  this.on('unmount', () => ProductSocial.forget());
  this.open = (e) => {
    e.preventDefault();
    if (e.item.l.url) Core.openLinkInExternalBrowser(e.item.l.url);
  };
});
