'use strict';
// One simulator: a loopback HTTPS (or HTTP) listener with its fixtures, faults,
// request log and route table.
const http = require('http');
const https = require('https');
const net = require('net');
const fs = require('fs');
const path = require('path');
const { isUtf8 } = require('buffer');
const certs = require('./certs');
const { Router } = require('./router');
const { FixtureStore, FixtureError, normalise, listOf, readFixtureFile, describe, checkMethod, checkPath } = require('./fixtures');
const { FaultQueue } = require('./faults');
const reply = require('./reply');
const control = require('./control');
const routeModules = require('./routes');
const { buildCatalogue } = require('./catalogue');

const DEFAULT_VERSION = [1, 23, 0];
const MAX_BODY = 64 * 1024 * 1024;

// Where each server of the platform lives on the simulator.
const LAYOUT = {
  rvs: '/',
  admin: '/rvn-user/',
  userService: '/rvn-user/rvs/',
  buildInfo: '/build-info/',
};

function parseVersion(v) {
  if (typeof v === 'string') v = v.split('.').map((s) => (/^\d+$/.test(s) ? Number(s) : NaN));
  if (!Array.isArray(v) || v.length < 1 || v.length > 4 || !v.every((n) => Number.isSafeInteger(n) && n >= 0 && n <= 0xffffffff)) {
    throw new FixtureError('version must be like [1, 23, 0] or "1.23.0"');
  }
  return v.slice();
}

function splitUrl(raw) {
  const q = raw.indexOf('?');
  return q < 0 ? { path: raw, query: '' } : { path: raw.slice(0, q), query: raw.slice(q + 1) };
}

function pairs(rawHeaders) {
  const out = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) out.push([rawHeaders[i], rawHeaders[i + 1]]);
  return out;
}

class PlatformSim {
  constructor(options = {}) {
    this.options = {
      http: false, host: '127.0.0.1', port: 0, certDir: null, fixtures: null,
      version: DEFAULT_VERSION, logLimit: 10000, country: 'US', ...options,
    };
    if (!['127.0.0.1', 'localhost', '::1'].includes(this.options.host)) throw new Error('the simulator listens on loopback only');
    if (!/^[A-Z]{2}$/.test(this.options.country)) throw new Error('the country is two capital letters');
    this.country = this.options.country;
    this.layout = { ...LAYOUT };
    this.router = new Router(this.layout);
    this.router.addAll(routeModules);
    this.state = { version: parseVersion(this.options.version) };
    this.fixtureStore = new FixtureStore();
    this.faultQueue = new FaultQueue();
    this.log = [];
    this.seq = 0;
    this.timers = new Set();
    this.server = null;
    this.plain = null;
    this.listener = null;
    this.sockets = new Set();
    this.tls = null;
    this.info = null;
    this.startFixtures = this.options.fixtures ? this.loadFixtureOption(this.options.fixtures) : [];
    for (const fx of this.startFixtures) this.fixtureStore.add(fx);
  }

  loadFixtureOption(f) {
    if (typeof f === 'string') return readFixtureFile(f);
    return listOf(f).map((x) => normalise(x, { allowFiles: true }));
  }

  async start() {
    if (this.server) return this.info;
    const handler = (req, res) => this.onRequest(req, res, false);
    if (this.options.http) {
      this.server = http.createServer(handler);
      this.listener = this.server;
    } else {
      this.tls = this.options.certDir ? certs.ensureCertificates(this.options.certDir) : certs.makeTemporaryCertificates();
      this.server = https.createServer({ key: this.tls.key, cert: this.tls.cert, minVersion: 'TLSv1.2' }, handler);
      // The page puts "http:" before the content service's protocol-relative
      // picture addresses, which name this port: a connection that does not
      // open with a TLS handshake goes to a plain listener that serves those
      // pictures and nothing else.
      this.plain = http.createServer((req, res) => this.onRequest(req, res, false, true));
      this.listener = net.createServer((socket) => this.sortConnection(socket));
    }
    for (const server of [this.server, this.plain].filter(Boolean)) {
      // With a listener here node leaves the "100 Continue" to us; send it and note it.
      server.on('checkContinue', (req, res) => {
        res.writeContinue();
        this.onRequest(req, res, true, server === this.plain);
      });
      server.keepAliveTimeout = 30000;
      server.requestTimeout = 0;
      server.on('clientError', (err, socket) => { if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\n\r\n'); else socket.destroy(); });
    }
    await new Promise((resolve, reject) => {
      this.listener.once('error', reject);
      this.listener.listen(this.options.port, this.options.host, () => {
        this.listener.off('error', reject);
        resolve();
      });
    });
    this.info = this.describe();
    // The catalogue's replies name the simulator's own address, known only now.
    if (this.options.catalogue) {
      try {
        this.catalogue = this.addCatalogue(this.options.catalogue, { keep: true });
      } catch (e) {
        await this.stop();
        throw e;
      }
    }
    return this.info;
  }

  // Serves a catalogue built from a description (an object, or a JSON file
  // whose folders are relative to it). With keep, a reset serves it again.
  addCatalogue(description, { baseDir, keep = false } = {}) {
    if (!this.info) throw new FixtureError('a catalogue is added once the simulator listens (its replies name its address)');
    let desc = description;
    let dir = baseDir;
    if (typeof description === 'string') {
      try {
        desc = JSON.parse(fs.readFileSync(description, 'utf8'));
      } catch (e) {
        throw new FixtureError(`cannot read catalogue description ${description}: ${e.code || e.message}`);
      }
      dir = dir || path.dirname(path.resolve(description));
    }
    const built = buildCatalogue(desc, { baseUrl: this.info.url, layout: this.layout, baseDir: dir, maxContent: this.options.maxContent,
      storageDir: this.options.storageDir, storageUrl: this.options.storageUrl });
    for (const fx of built.fixtures) this.fixtureStore.add(fx);
    if (keep) this.startFixtures.push(...built.fixtures);
    return built;
  }

  // A TLS record starts with its content type, 22 for a handshake; a plain
  // request starts with its method's letters.
  sortConnection(socket) {
    this.sockets.add(socket);
    socket.on('error', () => {});
    socket.once('close', () => this.sockets.delete(socket));
    socket.once('data', (first) => {
      socket.pause();
      socket.unshift(first);
      (first[0] === 22 ? this.server : this.plain).emit('connection', socket);
      process.nextTick(() => socket.resume());
    });
  }

  describe() {
    const { port } = this.listener.address();
    const scheme = this.options.http ? 'http' : 'https';
    const hostPart = this.options.host.includes(':') ? `[${this.options.host}]` : this.options.host;
    const url = `${scheme}://${hostPart}:${port}`;
    return {
      event: 'listening',
      pid: process.pid,
      scheme,
      host: this.options.host,
      port,
      url: url + '/',
      rvsUrl: url + this.layout.rvs,
      adminUrl: url + this.layout.admin,
      userServiceUrl: url + this.layout.userService,
      buildInfoUrl: url + this.layout.buildInfo,
      controlUrl: url + control.PREFIX,
      caFile: this.tls ? this.tls.caFile : null,
      certFile: this.tls ? this.tls.certFile : null,
      keyFile: this.tls ? this.tls.keyFile : null,
      pin: this.tls ? this.tls.pin : null,
      certSha256: this.tls ? this.tls.certSha256 : null,
      version: this.state.version.join('.'),
    };
  }

  async stop() {
    if (!this.server) return;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    const { server, plain, listener } = this;
    this.server = null;
    this.plain = null;
    this.listener = null;
    await new Promise((resolve) => {
      listener.close(() => resolve());
      for (const s of [server, plain].filter(Boolean)) s.closeAllConnections();
      // Connections in a handshake, or that never sent a byte.
      for (const socket of this.sockets) socket.destroy();
      this.sockets.clear();
    });
    if (this.tls && this.tls.ownedFolder) fs.rmSync(this.tls.ownedFolder, { recursive: true, force: true });
  }

  // ---- state operations (module interface; the control routes call these) ----

  reset() {
    this.fixtureStore.clear();
    for (const fx of this.startFixtures) this.fixtureStore.add(fx);
    this.faultQueue.clear();
    this.clearLog();
    this.setVersion(this.options.version);
    this.accountStore = null; // the default account again
    delete this.state.createdBranches;
  }

  // The content service's fixture from now on (the default one when null).
  setContent(fixture) {
    this.options.content = fixture;
    this.contentService = null;
  }

  setVersion(v) { this.state.version = parseVersion(v); if (this.info) this.info.version = this.state.version.join('.'); }

  // Adds (or with replace, replaces all with) fixtures; returns how many.
  setFixtures(input, { replace = false, fromControl = false } = {}) {
    const list = listOf(input).map((f, i) => {
      try {
        return normalise(f, { allowFiles: !fromControl });
      } catch (e) {
        throw new FixtureError(`fixture ${i}: ${e.message}`);
      }
    });
    if (replace) this.fixtureStore.clear();
    for (const fx of list) this.fixtureStore.add(fx);
    return list.length;
  }

  removeFixture(method, path) { return this.fixtureStore.remove(checkMethod(method, 'GET'), checkPath(path, 'fixture path')); }

  clearFixtures() { const n = this.fixtureStore.size(); this.fixtureStore.clear(); return n; }

  fixtures() { return this.fixtureStore.all().map(describe); }

  // One fault or a list; every one is checked before any is queued.
  inject(faults) {
    const list = Array.isArray(faults) ? faults : [faults];
    const probe = new FaultQueue();
    list.forEach((s, i) => {
      try { probe.add(s); } catch (e) { throw new FixtureError(`fault ${i}: ${e.message}`); }
    });
    return list.map((s) => this.faultQueue.add(s));
  }

  faults() { return this.faultQueue.list(); }

  clearFaults() { return this.faultQueue.clear(); }

  requestLog(filter = {}) {
    const entries = this.log.filter((e) =>
      (filter.since === undefined || e.seq > filter.since) &&
      (filter.method === undefined || e.method === String(filter.method).toUpperCase()) &&
      (filter.path === undefined || e.path === filter.path));
    return { entries, last: this.seq, dropped: this.dropped || 0 };
  }

  clearLog() { const n = this.log.length; this.log = []; this.dropped = 0; return n; }

  // ---- requests ----

  // plain: a request that came to the plain listener beside TLS.
  onRequest(req, res, expectContinue, plain = false) {
    const { path, query } = splitUrl(req.url || '/');
    const chunks = [];
    let size = 0;
    let tooBig = false;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) tooBig = true;
      else chunks.push(c);
    });
    req.on('error', () => {});
    req.on('end', () => {
      if (tooBig) {
        res.writeHead(413, { 'content-type': 'application/json', connection: 'close' });
        res.end(JSON.stringify({ error: 'request body too large' }));
        return;
      }
      const body = Buffer.concat(chunks);
      if (path.startsWith(control.PREFIX) && !plain) this.onControl(req, res, path, query, body);
      else this.onService(req, res, path, query, body, expectContinue, plain);
    });
  }

  onControl(req, res, path, query, body) {
    let status;
    let out;
    try {
      [status, out] = control.handle(this, req.method, path.slice(control.PREFIX.length), new URLSearchParams(query), body);
    } catch (e) {
      [status, out] = e instanceof FixtureError ? [400, { error: e.message }] : [500, { error: `simulator fault: ${e.message}` }];
    }
    const text = Buffer.from(JSON.stringify(out));
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': String(text.length), 'cache-control': 'no-store' });
    res.end(text);
  }

  record(req, path, query, body, expectContinue, plain) {
    const text = isUtf8(body);
    const entry = {
      seq: ++this.seq,
      time: Date.now(),
      scheme: plain || this.options.http ? 'http' : 'https',
      method: req.method,
      path,
      query,
      httpVersion: req.httpVersion,
      headers: req.headers,
      rawHeaders: pairs(req.rawHeaders),
      body: body.toString(text ? 'utf8' : 'base64'),
      bodyEncoding: text ? 'utf8' : 'base64',
      bodyLength: body.length,
      expectContinue,
      handledBy: null,
      fault: null,
      status: null,
    };
    this.log.push(entry);
    if (this.log.length > this.options.logLimit) {
      this.log.shift();
      this.dropped = (this.dropped || 0) + 1;
    }
    return entry;
  }

  // Fixture first, then the route table, then 404. Beside TLS, plain HTTP
  // reaches only the routes marked plain: the services stay behind TLS.
  answer(req, path, query, body, entry, plain) {
    if (plain) {
      const m = this.router.match(req.method, path);
      if (!m || !m.route || !m.route.plain) {
        entry.handledBy = 'refused over plain HTTP';
        return { status: 403, headers: { 'content-type': 'application/json' }, body: JSON.stringify({ error: 'only content pictures are served over plain HTTP', path }) };
      }
    }
    const fx = plain ? null : this.fixtureStore.find(req.method, path);
    if (fx) {
      entry.handledBy = `fixture ${fx.method} ${fx.path}`;
      return fx;
    }
    const m = this.router.match(req.method, path);
    if (m && m.route) {
      entry.handledBy = `route ${m.route.name}`;
      const ctx = {
        req, path, query: new URLSearchParams(query), body, params: m.params, state: this.state, sim: this,
        json: (obj, status = 200, headers = {}) => ({ status, headers: { 'content-type': 'application/json', ...headers }, body: Buffer.from(JSON.stringify(obj)) }),
      };
      return m.route.handler(ctx);
    }
    if (m && m.allowed) {
      entry.handledBy = 'method not allowed';
      return { status: 405, headers: { 'content-type': 'application/json', allow: m.allowed.join(', ') }, body: JSON.stringify({ error: 'method not allowed' }) };
    }
    entry.handledBy = 'not found';
    return { status: 404, headers: { 'content-type': 'application/json' }, body: JSON.stringify({ error: 'not found', path }) };
  }

  onService(req, res, path, query, body, expectContinue, plain) {
    const entry = this.record(req, path, query, body, expectContinue, plain);
    const fault = this.faultQueue.take(req.method, path);
    entry.fault = fault;
    const go = () => {
      // A reply waiting behind the connection's previous one has no socket
      // of its own yet; only a closed connection means nobody is listening.
      if (res.destroyed || req.socket.destroyed) return;
      let r;
      if (fault && fault.status !== undefined) {
        const text = fault.body !== undefined ? fault.body : JSON.stringify({ error: 'injected', status: fault.status });
        let type = 'text/plain; charset=utf-8';
        try { JSON.parse(text); type = 'application/json'; } catch { /* plain text */ }
        r = { status: fault.status, headers: { 'content-type': type, ...fault.headers }, body: Buffer.from(text), gzip: false };
        entry.handledBy = 'fault';
      } else {
        try {
          r = this.answer(req, path, query, body, entry, plain);
        } catch (e) {
          r = { status: 500, headers: { 'content-type': 'application/json' }, body: JSON.stringify({ error: `simulator fault: ${e.message}` }) };
        }
      }
      reply.send(res, reply.prepare(req, r), fault, (status) => { entry.status = status; });
    };
    if (fault && fault.delayMs) {
      const t = setTimeout(() => { this.timers.delete(t); go(); }, fault.delayMs);
      this.timers.add(t);
    } else {
      go();
    }
  }
}

async function start(options) {
  const sim = new PlatformSim(options);
  await sim.start();
  return sim;
}

module.exports = { PlatformSim, start, LAYOUT, DEFAULT_VERSION };
