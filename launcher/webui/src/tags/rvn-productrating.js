import riot from 'riot';
import { config } from '../scripts/runtime-config.js';
import { chooseRating } from '../utils/game.js';

// The rating for the user's country, else the one for "GB".
riot.tag('rvn-productrating', `
  <div id="rvn-productrating" class="product-rating" if="{ rating.image || rating.descriptions.length }">
    <img if="{ rating.image }" class="rating-image" riot-src="{ rating.image }" alt="">
    <ul class="rating-descriptions"><li each="{ d in rating.descriptions }">{ d }</li></ul>
  </div>`, function (opts) {
  const compute = () => { this.rating = chooseRating(opts.ratings, opts.ratingDescriptions, config.countryCode); };
  compute();
  this.on('update', compute);
});
