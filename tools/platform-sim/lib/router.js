'use strict';
// The route table. A route belongs to one server of the layout and names its
// path relative to that server's base, with ":name" for a path segment taken as
// a parameter. New requests of the client add a module to routes/ and list it
// in routes/index.js.

class Router {
  constructor(layout) {
    this.layout = layout;
    this.routes = [];
  }

  add(route) {
    const base = this.layout[route.server];
    if (base === undefined) throw new Error(`route ${route.path}: unknown server ${route.server}`);
    if (typeof route.handler !== 'function') throw new Error(`route ${route.path}: no handler`);
    const full = base + route.path;
    const parts = full.split('/');
    this.routes.push({
      name: route.name || `${route.server}:${route.path}`,
      method: (route.method || 'GET').toUpperCase(),
      server: route.server,
      full,
      parts,
      handler: route.handler,
      plain: route.plain === true,
    });
  }

  addAll(list) { for (const r of list) this.add(r); }

  // {route, params} for the method (HEAD runs the GET route), or
  // {allowed: [...]} when the path is known under other methods, or null.
  match(method, path) {
    const want = method === 'HEAD' ? 'GET' : method;
    const segs = path.split('/');
    const allowed = new Set();
    for (const r of this.routes) {
      const params = matchParts(r.parts, segs);
      if (!params) continue;
      if (r.method === want) return { route: r, params };
      allowed.add(r.method);
      if (r.method === 'GET') allowed.add('HEAD');
    }
    return allowed.size ? { allowed: [...allowed] } : null;
  }

  list() {
    return this.routes.map((r) => ({ name: r.name, method: r.method, path: r.full }));
  }
}

function matchParts(parts, segs) {
  if (parts.length !== segs.length) return null;
  const params = {};
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    if (p.length > 1 && p[0] === ':') {
      if (segs[i] === '') return null;
      let v;
      try { v = decodeURIComponent(segs[i]); } catch { return null; }
      params[p.slice(1)] = v;
    } else if (p !== segs[i]) {
      return null;
    }
  }
  return params;
}

module.exports = { Router };
