'use strict';
// The web-app data service, the content service's delivery API, its asset
// files, the legal documents the launcher hands the page, and the user
// service's server status. The content starts from the default fixture, or
// from `content` in the simulator's options; `contentOf(sim)` gives the
// service for changes from a test.
const { ContentService, ContentError } = require('../content-service');
const { defaultFixture } = require('../content-fixture');
const { hostOf, pictureReply } = require('../pictures');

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
  // Also over plain HTTP: the page asks for these with "http:" in front.
  { server: 'rvs', method: 'GET', path: 'content-assets/:name', plain: true, handler: (ctx) => pictureReply(ctx, ctx.params.name) },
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
      // The page reads the status itself, so even the refusal carries CORS.
      if (!response) return ctx.json({ error: 'unknown product' }, 404, { 'access-control-allow-origin': '*' });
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
