'use strict';
// The web-app data service, the content service's delivery API, its asset
// files, the legal documents the launcher hands the page, and the user
// service's server status. The content starts from the default fixture, or
// from `content` in the simulator's options; `contentOf(sim)` gives the
// service for changes from a test.
const { ContentService, ContentError } = require('../content-service');
const { defaultFixture } = require('../content-fixture');

const CONTENT_BASE = 'content/';

// The page runs from another origin (a file in the launcher, a loopback
// server in the tests); the content client sends its own headers.
const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'Authorization, Content-Type, X-Contentful-User-Agent',
  'access-control-allow-methods': 'GET, OPTIONS',
  'access-control-max-age': '600',
};

function contentOf(sim) {
  if (!sim.contentService) {
    const fixture = sim.options.content || defaultFixture();
    sim.contentService = new ContentService(fixture, sim.options.contentOptions || {});
    sim.contentService.fixture = fixture;
  }
  return sim.contentService;
}

// Only a loopback host:port goes into the addresses we hand out.
function hostOf(ctx) {
  const h = String(ctx.req.headers.host || '');
  return /^(127\.0\.0\.1|localhost|\[::1\]):\d{1,5}$/.test(h) ? h : `127.0.0.1:${ctx.sim.info.port}`;
}

function withHost(ctx, obj, status = 200) {
  const text = JSON.stringify(obj).split('{{host}}').join(hostOf(ctx));
  return { status, headers: { 'content-type': 'application/vnd.contentful.delivery.v1+json', ...CORS }, body: Buffer.from(text) };
}

function token(ctx) {
  const auth = String(ctx.req.headers.authorization || '');
  if (auth.startsWith('Bearer ')) return auth.slice(7);
  return ctx.query.get('access_token') || '';
}

function api(fn) {
  return (ctx) => {
    try {
      return withHost(ctx, fn(contentOf(ctx.sim), ctx));
    } catch (e) {
      if (e instanceof ContentError) return withHost(ctx, e.body, e.status);
      throw e;
    }
  };
}

function clientConfig(ctx, space) {
  return {
    space: space.id, accessToken: space.accessToken, environment: 'master',
    host: hostOf(ctx), basePath: '/' + CONTENT_BASE.slice(0, -1), insecure: ctx.sim.info.scheme === 'http',
  };
}

function svg(name) {
  let hash = 0;
  for (const c of name) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  const hue = hash % 360;
  const label = name.replace(/\.svg$/, '').split('-').map((w) => w[0] || '').join('').toUpperCase().slice(0, 3);
  const wide = /background|article|login/.test(name);
  const [w, h] = wide ? [1280, 720] : /boxart/.test(name) ? [300, 400] : [128, 128];
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},55%,38%)"/>` +
    `<stop offset="1" stop-color="hsl(${(hue + 40) % 360},60%,16%)"/></linearGradient></defs>` +
    `<rect width="${w}" height="${h}" fill="url(#g)"/>` +
    `<text x="50%" y="54%" font-family="Helvetica, Arial, sans-serif" font-size="${Math.round(Math.min(w, h) / 3)}" font-weight="700" ` +
    `fill="rgba(255,255,255,0.85)" text-anchor="middle" dominant-baseline="middle">${label}</text></svg>`;
}

const spacePath = (rest) => `${CONTENT_BASE}spaces/:space/environments/:env/${rest}`;

const routes = [
  {
    server: 'rvs', method: 'GET', path: 'qwa/data/core',
    handler: (ctx) => {
      const service = contentOf(ctx.sim);
      const site = service.spaces.get('site');
      const launcher = service.spaces.get('launcher');
      return ctx.json({
        contentful: site ? clientConfig(ctx, site) : null,
        launcherContentful: launcher ? clientConfig(ctx, launcher) : null,
      }, 200, CORS);
    },
  },
  { server: 'rvs', method: 'GET', path: `${CONTENT_BASE}spaces/:space`,
    handler: api((s, ctx) => ({ sys: { type: 'Space', id: s.space(ctx.params.space, token(ctx)).id }, name: ctx.params.space, locales: s.space(ctx.params.space, token(ctx)).locales.map((l) => l.code) })) },
  { server: 'rvs', method: 'GET', path: spacePath('entries'), handler: api((s, ctx) => s.list(ctx.params.space, token(ctx), 'Entry', ctx.query)) },
  { server: 'rvs', method: 'GET', path: spacePath('entries/:id'), handler: api((s, ctx) => s.one(ctx.params.space, token(ctx), 'Entry', ctx.params.id, ctx.query)) },
  { server: 'rvs', method: 'GET', path: spacePath('assets'), handler: api((s, ctx) => s.list(ctx.params.space, token(ctx), 'Asset', ctx.query)) },
  { server: 'rvs', method: 'GET', path: spacePath('assets/:id'), handler: api((s, ctx) => s.one(ctx.params.space, token(ctx), 'Asset', ctx.params.id, ctx.query)) },
  { server: 'rvs', method: 'GET', path: spacePath('locales'), handler: api((s, ctx) => s.locales(ctx.params.space, token(ctx))) },
  {
    server: 'rvs', method: 'GET', path: spacePath('sync'),
    handler: api((s, ctx) => s.sync(ctx.params.space, token(ctx), ctx.query, `${ctx.sim.info.scheme}://${hostOf(ctx)}/${CONTENT_BASE}`)),
  },
  {
    server: 'rvs', method: 'GET', path: 'content-assets/:name',
    handler: (ctx) => {
      if (!/^[a-z0-9-]{1,80}\.svg$/.test(ctx.params.name)) return ctx.json({ error: 'not found' }, 404);
      return { status: 200, headers: { 'content-type': 'image/svg+xml', 'access-control-allow-origin': '*' }, body: Buffer.from(svg(ctx.params.name)) };
    },
  },
  {
    server: 'rvs', method: 'GET', path: 'legal/:name',
    handler: (ctx) => {
      const docs = contentOf(ctx.sim).fixture.legalDocs || {};
      const html = Object.prototype.hasOwnProperty.call(docs, ctx.params.name) ? docs[ctx.params.name] : undefined;
      if (html === undefined) return ctx.json({ error: 'not found' }, 404);
      return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'access-control-allow-origin': '*' }, body: Buffer.from(html) };
    },
  },
  {
    server: 'rvs', method: 'GET', path: 'status/ext-server-status',
    handler: (ctx) => {
      const table = contentOf(ctx.sim).fixture.serverStatus || {};
      const id = ctx.query.get('product_id') || '';
      const response = Object.prototype.hasOwnProperty.call(table, id) ? table[id] : null;
      if (!response) return ctx.json({ error: 'unknown product' }, 404);
      return ctx.json({ platform: { response } }, 200, { 'access-control-allow-origin': '*' });
    },
  },
];
// Every content path answers the browser's preflight.
const preflight = routes.filter((r) => r.path.startsWith(CONTENT_BASE)).map((r) => ({
  server: r.server, method: 'OPTIONS', path: r.path, handler: () => ({ status: 204, headers: { ...CORS }, body: Buffer.alloc(0) }),
}));

module.exports = [...routes, ...preflight];
module.exports.contentOf = contentOf;
