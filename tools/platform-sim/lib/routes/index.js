'use strict';
// Every route module, in the order they are tried.
module.exports = [
  ...require('./services'),
  ...require('./accounts'),
  ...require('./branches'),
  ...require('./transfers'),
  ...require('./content'),
  ...require('./filediffs'),
];
