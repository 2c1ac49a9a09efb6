'use strict';
// The control interface under /__control/: JSON in, JSON out. Tests of any
// language drive the simulator through it; node tests may call the same
// methods on the simulator object instead.
const { FixtureError } = require('./fixtures');
const accounts = require('./routes/accounts');

const PREFIX = '/__control/';

function parseJson(body) {
  if (!body.length) return undefined;
  try {
    return JSON.parse(body.toString('utf8'));
  } catch (e) {
    throw new FixtureError(`request body is not JSON: ${e.message}`);
  }
}

function logFilter(query) {
  const f = {};
  for (const k of ['path', 'method']) if (query.has(k)) f[k] = query.get(k);
  if (query.has('since')) {
    const n = Number(query.get('since'));
    if (!Number.isSafeInteger(n) || n < 0) throw new FixtureError('since must be a sequence number');
    f.since = n;
  }
  return f;
}

// Returns [status, object].
function handle(sim, method, name, query, body) {
  const key = `${method} ${name}`;
  switch (key) {
    case 'GET info': return [200, sim.info];
    case 'GET routes': return [200, { routes: sim.router.list() }];
    case 'POST reset': sim.reset(); return [200, { reset: true }];

    case 'GET log': return [200, sim.requestLog(logFilter(query))];
    case 'DELETE log': return [200, { cleared: sim.clearLog() }];

    case 'GET faults': return [200, { faults: sim.faults() }];
    case 'POST faults': {
      const doc = parseJson(body);
      const list = Array.isArray(doc) ? doc : doc && Array.isArray(doc.faults) ? doc.faults : [doc];
      return [200, { ids: sim.inject(list) }];
    }
    case 'DELETE faults': return [200, { cleared: sim.clearFaults() }];

    case 'GET fixtures': return [200, { fixtures: sim.fixtures() }];
    case 'POST fixtures': return [200, { added: sim.setFixtures(parseJson(body), { replace: false, fromControl: true }) }];
    case 'PUT fixtures': return [200, { added: sim.setFixtures(parseJson(body) || [], { replace: true, fromControl: true }) }];
    case 'DELETE fixtures': {
      if (query.has('path')) return [200, { removed: sim.removeFixture(query.get('method') || 'GET', query.get('path')) }];
      return [200, { cleared: sim.clearFixtures() }];
    }

    case 'GET accounts': return [200, { accounts: accounts.accountsOf(sim).list() }];
    case 'PUT accounts': return [200, { set: accounts.accountsOf(sim).set(accounts.listOf(parseJson(body))) }];
    case 'POST accounts': return [200, { added: accounts.accountsOf(sim).add(accounts.listOf(parseJson(body))) }];

    case 'GET version': return [200, { version: sim.state.version }];
    case 'PUT version': {
      const doc = parseJson(body);
      sim.setVersion(doc && doc.version);
      return [200, { version: sim.state.version }];
    }
  }
  return [404, { error: `no control operation ${method} ${PREFIX}${name}` }];
}

module.exports = { PREFIX, handle };
