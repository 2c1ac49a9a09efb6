'use strict';
// Branch creation on the admin server: a new branch of a product the
// simulator serves, answered from then on like the catalogue's own branches.
// Refusals use the service's error bodies.
const { ERROR_BODIES } = require('../faults');

const FIRST_BRANCH_ID = 900001;

function refuse(ctx, body) {
  return { status: 400, headers: { 'content-type': 'application/json' }, body: Buffer.from(typeof body === 'string' ? body : JSON.stringify(body)) };
}

function serves(sim, path) {
  return Boolean(sim.fixtureStore.find('GET', path));
}

// Names taken in the product: the catalogue's branches and those made here.
function takenNames(sim, product, created) {
  const names = new Set(created.filter((b) => b.project === product).map((b) => b.name));
  const built = sim.catalogue && sim.catalogue.products.find((p) => p.id === product);
  if (built) for (const b of built.branches) names.add(b.name);
  return names;
}

module.exports = [
  {
    server: 'admin', method: 'POST', path: 'projects/:p/branches/create/.json',
    handler: (ctx) => {
      const { sim } = ctx;
      if (!/^[0-9]{1,15}$/.test(ctx.params.p)) return refuse(ctx, ERROR_BODIES.project_not_found);
      const product = Number(ctx.params.p);
      if (!serves(sim, `${sim.layout.admin}projects/${product}/.json`)) return refuse(ctx, ERROR_BODIES.project_not_found);
      let body;
      try {
        body = JSON.parse(Buffer.isBuffer(ctx.body) ? ctx.body.toString('utf8') : String(ctx.body || ''));
      } catch {
        return refuse(ctx, { detail: 'JSON parse error' });
      }
      if (typeof body !== 'object' || body === null || Array.isArray(body)) return refuse(ctx, { detail: 'JSON object expected' });
      if (typeof body.name !== 'string' || body.name.trim() === '') return refuse(ctx, { name: ['This field may not be blank.'] });
      const created = ctx.state.createdBranches || (ctx.state.createdBranches = []);
      if (takenNames(sim, product, created).has(body.name)) return refuse(ctx, ERROR_BODIES.branch_exists);
      let build = 0;
      if (body.build !== '' && body.build !== undefined && body.build !== null) {
        if (!Number.isSafeInteger(body.build) || body.build <= 0 ||
            !serves(sim, `${sim.layout.admin}projects/${product}/builds/${body.build}/tree/.json`)) {
          return refuse(ctx, { build: [`Invalid pk "${body.build}" - object does not exist.`] });
        }
        build = body.build;
      }
      const branch = {
        id: FIRST_BRANCH_ID + created.length, project: product, name: body.name,
        branch_type: Number.isInteger(body.branch_type) ? body.branch_type : 0,
        entitlement_id: body.entitlement_id, build, on_deck_build: 0,
        available: body.available === true, preload: body.preload === true,
        diff_type: Number.isInteger(body.diff_type) ? body.diff_type : 0, download_enabled: true,
      };
      created.push(branch);
      const reply = Buffer.from(JSON.stringify(branch));
      for (const server of ['buildInfo', 'admin']) {
        sim.fixtureStore.add({
          method: 'GET', path: `${sim.layout[server]}projects/${product}/branches/${branch.id}/.json`, status: 200,
          headers: { 'content-type': 'application/json' }, body: reply, gzip: 'auto', ranges: true,
        });
      }
      return ctx.json({ branch_id: branch.id, ...branch }, 201);
    },
  },
];
