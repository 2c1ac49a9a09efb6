import riot from 'riot';

riot.tag('rvn-productlogo', `
  <div class="product-logo-block">
    <img if="{ opts.logo }" class="product-logo" riot-src="{ opts.logo }" alt="{ opts.title }">
    <h1 class="product-title">{ opts.title }</h1>
  </div>`, function () {});
