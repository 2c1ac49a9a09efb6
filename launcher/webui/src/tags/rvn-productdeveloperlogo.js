import riot from 'riot';

riot.tag('rvn-productdeveloperlogo', `
  <div id="rvn-productdeveloperlogo" class="developer-logo" if="{ opts.logo }"><img riot-src="{ opts.logo }" alt="{ opts.name }"></div>`, function () {});
