'use strict';
// Every route module, in the order they are tried.
module.exports = [
  ...require('./services'),
  ...require('./telemetry'),
  ...require('./transfers'),
  ...require('./content'),
];
