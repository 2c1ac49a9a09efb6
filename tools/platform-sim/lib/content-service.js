'use strict';
// The content service's delivery API in its own reply shapes: entries and
// assets with all locales or one, includes of linked items, select, order,
// field filters, skip and limit, locales, and sync with page and sync tokens.
// One ContentService holds several spaces; a space is
// {id, accessToken, locales: [{code, default}], entries: [...], assets: [...]},
// each item {sys: {id, contentType?}, fields: {name: {locale: value}}}.
// A link is {sys: {type: 'Link', linkType: 'Entry'|'Asset', id}}.

const MAX_LIMIT = 1000;
const MAX_INCLUDE = 10;

class ContentError extends Error {
  constructor(status, id, message) {
    super(message);
    this.status = status;
    this.body = { sys: { type: 'Error', id }, message, requestId: 'sim' };
  }
}

function clone(v) { return v === undefined ? v : JSON.parse(JSON.stringify(v)); }

class ContentService {
  constructor(fixture, { syncPageSize = 100, now = () => Date.now() } = {}) {
    this.spaces = new Map();
    this.syncPageSize = syncPageSize;
    this.now = now;
    this.seq = 0;
    for (const s of (fixture && fixture.spaces) || []) this.addSpace(s);
  }

  addSpace(s) {
    if (!s || typeof s.id !== 'string' || !/^[A-Za-z0-9_-]+$/.test(s.id)) throw new Error('a space needs an id');
    const space = { id: s.id, accessToken: s.accessToken || '', locales: clone(s.locales || [{ code: 'en', default: true }]), items: new Map(), deleted: [] };
    this.spaces.set(s.id, space);
    for (const e of s.entries || []) this.put(s.id, { ...e, sys: { ...e.sys, type: 'Entry' } });
    for (const a of s.assets || []) this.put(s.id, { ...a, sys: { ...a.sys, type: 'Asset' } });
    return space;
  }

  space(id, token) {
    const space = this.spaces.get(id);
    if (!space) throw new ContentError(404, 'NotFound', 'The resource could not be found.');
    if (space.accessToken && token !== space.accessToken) {
      throw new ContentError(401, 'AccessTokenInvalid', 'The access token you sent could not be found or is invalid.');
    }
    return space;
  }

  // Adds or replaces an item; sync reports it as changed from then on.
  put(spaceId, item) {
    const space = this.spaces.get(spaceId);
    const now = new Date(this.now()).toISOString();
    const old = space.items.get(item.sys.id);
    const sys = {
      ...item.sys,
      space: { sys: { type: 'Link', linkType: 'Space', id: spaceId } },
      createdAt: old ? old.sys.createdAt : now,
      updatedAt: now,
      revision: old ? old.sys.revision + 1 : 1,
      seq: ++this.seq,
    };
    if (item.sys.contentType) sys.contentType = { sys: { type: 'Link', linkType: 'ContentType', id: item.sys.contentType } };
    space.items.set(item.sys.id, { sys, fields: clone(item.fields || {}) });
    space.deleted = space.deleted.filter((d) => d.sys.id !== item.sys.id);
  }

  remove(spaceId, id) {
    const space = this.spaces.get(spaceId);
    const old = space.items.get(id);
    if (!old) return false;
    space.items.delete(id);
    space.deleted.push({ sys: { id, type: old.sys.type === 'Asset' ? 'DeletedAsset' : 'DeletedEntry', seq: ++this.seq, deletedAt: new Date(this.now()).toISOString() } });
    return true;
  }

  defaultLocale(space) { return (space.locales.find((l) => l.default) || space.locales[0]).code; }

  // One item as the API shows it: all locales, or one with the default as fallback.
  view(space, item, locale, select) {
    const sys = { ...item.sys };
    delete sys.seq;
    const out = { sys, fields: {} };
    const def = this.defaultLocale(space);
    for (const [name, byLocale] of Object.entries(item.fields)) {
      if (select && !select.has(name)) continue;
      if (locale === '*') {
        out.fields[name] = clone(byLocale);
      } else {
        const v = byLocale[locale] !== undefined ? byLocale[locale] : byLocale[def];
        if (v !== undefined) out.fields[name] = clone(v);
      }
    }
    if (locale !== '*') out.sys.locale = locale;
    return out;
  }

  locale(space, query) {
    const l = query.get('locale');
    if (!l) return this.defaultLocale(space);
    if (l !== '*' && !space.locales.some((x) => x.code === l)) throw new ContentError(400, 'BadRequest', `Unknown locale: ${l}`);
    return l;
  }

  fieldValue(space, item, name) {
    const byLocale = item.fields[name];
    return byLocale === undefined ? undefined : byLocale[this.defaultLocale(space)];
  }

  list(spaceId, token, type, query) {
    const space = this.space(spaceId, token);
    const locale = this.locale(space, query);
    let items = [...space.items.values()].filter((i) => i.sys.type === type);
    const ct = query.get('content_type');
    if (ct) items = items.filter((i) => i.sys.contentType && i.sys.contentType.sys.id === ct);
    if (query.get('sys.id')) items = items.filter((i) => i.sys.id === query.get('sys.id'));
    for (const [key, want] of query) {
      const m = /^fields\.([A-Za-z0-9_]+)(?:\.sys\.id)?$/.exec(key);
      if (!m) continue;
      if (!ct) throw new ContentError(400, 'InvalidQuery', 'A content type is needed to filter on fields.');
      const linked = key.endsWith('.sys.id');
      items = items.filter((i) => {
        const v = this.fieldValue(space, i, m[1]);
        const values = Array.isArray(v) ? v : [v];
        return values.some((x) => (linked ? x && x.sys && x.sys.id === want : String(x) === want));
      });
    }
    const order = query.get('order');
    if (order) {
      const keys = order.split(',').map((k) => ({ desc: k.startsWith('-'), path: k.replace(/^-/, '') }));
      const get = (i, p) => (p.startsWith('fields.') ? this.fieldValue(space, i, p.slice(7)) : p.split('.').reduce((o, s) => (o ? o[s] : undefined), i));
      items.sort((a, b) => {
        for (const k of keys) {
          const x = get(a, k.path);
          const y = get(b, k.path);
          if (x === y) continue;
          if (x === undefined) return 1;
          if (y === undefined) return -1;
          return (x < y ? -1 : 1) * (k.desc ? -1 : 1);
        }
        return 0;
      });
    }
    const skip = bounded(query.get('skip'), 0, Number.MAX_SAFE_INTEGER, 0);
    const limit = bounded(query.get('limit'), 0, MAX_LIMIT, 100);
    const include = bounded(query.get('include'), 0, MAX_INCLUDE, 1);
    let select = null;
    if (query.get('select')) {
      select = new Set(query.get('select').split(',').filter((s) => s.startsWith('fields.')).map((s) => s.slice(7)));
    }
    const page = items.slice(skip, skip + limit);
    const reply = { sys: { type: 'Array' }, total: items.length, skip, limit, items: page.map((i) => this.view(space, i, locale, select)) };
    const includes = this.includes(space, page, include, locale);
    if (includes) reply.includes = includes;
    return reply;
  }

  // Linked items up to `depth` levels away, each once, not the page's own.
  includes(space, page, depth, locale) {
    if (!depth) return null;
    const seen = new Set(page.map((i) => i.sys.id));
    const found = { Entry: [], Asset: [] };
    let level = page;
    for (let d = 0; d < depth && level.length; d++) {
      const next = [];
      for (const item of level) {
        for (const id of links(item.fields)) {
          if (seen.has(id)) continue;
          seen.add(id);
          const linked = space.items.get(id);
          if (!linked) continue;
          found[linked.sys.type].push(this.view(space, linked, locale, null));
          next.push(linked);
        }
      }
      level = next;
    }
    return found.Entry.length || found.Asset.length ? found : null;
  }

  one(spaceId, token, type, id, query) {
    const space = this.space(spaceId, token);
    const item = space.items.get(id);
    if (!item || item.sys.type !== type) throw new ContentError(404, 'NotFound', 'The resource could not be found.');
    return this.view(space, item, this.locale(space, query), null);
  }

  locales(spaceId, token) {
    const space = this.space(spaceId, token);
    const items = space.locales.map((l) => ({ code: l.code, name: l.code, default: Boolean(l.default), fallbackCode: null, sys: { id: l.code, type: 'Locale' } }));
    return { sys: { type: 'Array' }, total: items.length, skip: 0, limit: 1000, items };
  }

  // Tokens carry the space and a position: everything changed after it.
  sync(spaceId, token, query, baseUrl) {
    const space = this.space(spaceId, token);
    let since = 0;
    let offset = 0;
    let upTo = this.seq;
    if (query.get('initial') === 'true') {
      since = 0;
    } else {
      const t = decodeToken(query.get('sync_token'), spaceId);
      if (!t) throw new ContentError(400, 'BadRequest', 'The sync token is not valid.');
      ({ since, offset } = t);
      if (t.upTo !== undefined) upTo = t.upTo;
    }
    const type = query.get('type') || 'all';
    const changed = [...space.items.values(), ...space.deleted]
      .filter((i) => i.sys.seq > since && i.sys.seq <= upTo)
      .filter((i) => type === 'all' || i.sys.type === type || (type === 'Deletion' && i.sys.type.startsWith('Deleted')))
      .sort((a, b) => a.sys.seq - b.sys.seq);
    const page = changed.slice(offset, offset + this.syncPageSize);
    const items = page.map((i) => (i.sys.type.startsWith('Deleted') ? { sys: { id: i.sys.id, type: i.sys.type, deletedAt: i.sys.deletedAt } } : this.view(space, i, '*', null)));
    const reply = { sys: { type: 'Array' }, items };
    const url = `${baseUrl}spaces/${spaceId}/environments/master/sync?sync_token=`;
    if (offset + this.syncPageSize < changed.length) reply.nextPageUrl = url + encodeToken({ space: spaceId, since, offset: offset + this.syncPageSize, upTo });
    else reply.nextSyncUrl = url + encodeToken({ space: spaceId, since: upTo, offset: 0 });
    return reply;
  }
}

function* links(fields) {
  const walk = function* (v) {
    if (Array.isArray(v)) for (const x of v) yield* walk(x);
    else if (v && typeof v === 'object') {
      if (v.sys && v.sys.type === 'Link' && (v.sys.linkType === 'Entry' || v.sys.linkType === 'Asset')) yield v.sys.id;
      else for (const x of Object.values(v)) yield* walk(x);
    }
  };
  yield* walk(fields);
}

function bounded(text, min, max, dflt) {
  if (text === null || text === undefined || text === '') return dflt;
  if (!/^\d+$/.test(text)) throw new ContentError(400, 'InvalidQuery', `Not a number: ${text}`);
  return Math.min(max, Math.max(min, Number(text)));
}

function encodeToken(t) { return Buffer.from(JSON.stringify(t)).toString('base64url'); }

function decodeToken(text, spaceId) {
  if (!text || text.length > 512) return null;
  try {
    const t = JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
    if (t.space !== spaceId || !Number.isSafeInteger(t.since) || !Number.isSafeInteger(t.offset) || t.since < 0 || t.offset < 0) return null;
    if (t.upTo !== undefined && !Number.isSafeInteger(t.upTo)) return null;
    return t;
  } catch {
    return null;
  }
}

module.exports = { ContentService, ContentError };
