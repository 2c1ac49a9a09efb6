'use strict';
// Service version and reachability: what the version gate and the
// connection tests of the client ask for.

function versionArray(state) {
  return state.version.slice();
}

module.exports = [
  {
    server: 'admin', method: 'GET', path: 'version/.json',
    handler: (ctx) => ctx.json({ VERSION: versionArray(ctx.state) }),
  },
  {
    server: 'admin', method: 'GET', path: 'ping',
    handler: (ctx) => ctx.json({ status: 'ok' }),
  },
  {
    server: 'buildInfo', method: 'GET', path: 'ping',
    handler: (ctx) => ctx.json({ status: 'ok' }),
  },
  // The services' status; the launcher reads the player's country from its
  // geolocation header.
  {
    server: 'rvs', method: 'GET', path: 'status/services',
    handler: (ctx) => ctx.json({ status: 'ok' }, 200, { 'X-Geo-Country': ctx.sim.country }),
  },
  {
    server: 'rvs', method: 'GET', path: 'status/services-version',
    handler: (ctx) => ctx.json({ VERSION: versionArray(ctx.state) }),
  },
];
