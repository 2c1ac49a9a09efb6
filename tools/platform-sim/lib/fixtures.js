'use strict';
// Fixture replies: a fixed answer per method and path, so the request layer can
// be tested before the service routes exist. Exact paths win over prefixes
// ("/files/*"), and a longer prefix wins over a shorter one.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const MAX_GENERATED = 512 * 1024 * 1024;
const METHODS = new Set(['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'PATCH', 'OPTIONS']);

class FixtureError extends Error {}

function checkPath(p, what) {
  if (typeof p !== 'string' || !p.startsWith('/') || /[\s?#]/.test(p) || p.slice(0, -1).includes('*')) {
    throw new FixtureError(`${what} must be a path beginning with "/", without query, spaces or "*" other than at its end: ${JSON.stringify(p)}`);
  }
  return p;
}

function checkMethod(m, fallback) {
  if (m === undefined || m === null) return fallback;
  const up = String(m).toUpperCase();
  if (!METHODS.has(up)) throw new FixtureError(`unknown method ${JSON.stringify(m)}`);
  return up;
}

function checkHeaders(h) {
  const out = {};
  if (h === undefined) return out;
  if (typeof h !== 'object' || h === null || Array.isArray(h)) throw new FixtureError('headers must be an object');
  for (const [k, v] of Object.entries(h)) {
    if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(k)) throw new FixtureError(`bad header name ${JSON.stringify(k)}`);
    const text = String(v);
    if (/[\r\n\0]/.test(text)) throw new FixtureError(`bad value for header ${k}`);
    out[k.toLowerCase()] = text;
  }
  return out;
}

// Same seed, same bytes: AES-256-CTR over zeros keyed by the seed's digest.
function generatedBytes(size, seed) {
  const key = crypto.createHash('sha256').update(String(seed)).digest();
  const c = crypto.createCipheriv('aes-256-ctr', key, Buffer.alloc(16));
  return Buffer.concat([c.update(Buffer.alloc(size)), c.final()]);
}

// Turns a body description into bytes and a default content type.
function resolveBody(desc, { baseDir, allowFiles }) {
  const sources = ['body', 'bodyBase64', 'json', 'file', 'generate'].filter((k) => desc[k] !== undefined);
  if (sources.length > 1) throw new FixtureError(`give one body source, not ${sources.join(' and ')}`);
  switch (sources[0]) {
    case undefined:
      return { body: Buffer.alloc(0), type: 'text/plain; charset=utf-8' };
    case 'body': {
      if (typeof desc.body !== 'string') throw new FixtureError('body must be a string');
      let json = false;
      try { JSON.parse(desc.body); json = true; } catch { /* plain text */ }
      return { body: Buffer.from(desc.body, 'utf8'), type: json ? 'application/json' : 'text/plain; charset=utf-8' };
    }
    case 'bodyBase64':
      if (typeof desc.bodyBase64 !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(desc.bodyBase64)) {
        throw new FixtureError('bodyBase64 must be Base64 text');
      }
      return { body: Buffer.from(desc.bodyBase64, 'base64'), type: 'application/octet-stream' };
    case 'json':
      return { body: Buffer.from(JSON.stringify(desc.json), 'utf8'), type: 'application/json' };
    case 'file': {
      if (!allowFiles) throw new FixtureError('file bodies are only taken from a fixture file or the module interface');
      if (typeof desc.file !== 'string' || desc.file === '') throw new FixtureError('file must be a path');
      const p = path.resolve(baseDir || process.cwd(), desc.file);
      try {
        return { body: fs.readFileSync(p), type: 'application/octet-stream' };
      } catch (e) {
        throw new FixtureError(`cannot read fixture file ${p}: ${e.code || e.message}`);
      }
    }
    case 'generate': {
      const g = desc.generate;
      const size = g && g.size;
      if (!Number.isSafeInteger(size) || size < 0 || size > MAX_GENERATED) {
        throw new FixtureError(`generate.size must be a whole number from 0 to ${MAX_GENERATED}`);
      }
      return { body: generatedBytes(size, g.seed === undefined ? '' : g.seed), type: 'application/octet-stream' };
    }
  }
  throw new FixtureError('unreachable');
}

function normalise(desc, opts = {}) {
  if (typeof desc !== 'object' || desc === null || Array.isArray(desc)) throw new FixtureError('a fixture must be an object');
  const fixturePath = checkPath(desc.path, 'fixture path');
  const status = desc.status === undefined ? 200 : desc.status;
  if (!Number.isInteger(status) || status < 200 || status > 599) throw new FixtureError(`bad status ${JSON.stringify(desc.status)}`);
  if (desc.gzip !== undefined && ![true, false, 'auto'].includes(desc.gzip)) throw new FixtureError('gzip must be true, false or "auto"');
  const { body, type } = resolveBody(desc, opts);
  const headers = checkHeaders(desc.headers);
  if (!headers['content-type']) headers['content-type'] = type;
  return {
    method: checkMethod(desc.method, 'GET'),
    path: fixturePath,
    status,
    headers,
    body,
    gzip: desc.gzip === undefined ? 'auto' : desc.gzip,
    ranges: desc.ranges !== false,
  };
}

// Accepts [..], {fixtures: [..]} or one fixture object.
function listOf(input) {
  if (Array.isArray(input)) return input;
  if (input && typeof input === 'object' && Array.isArray(input.fixtures)) return input.fixtures;
  if (input && typeof input === 'object') return [input];
  throw new FixtureError('fixtures must be an array, {"fixtures": [...]} or one fixture');
}

function readFixtureFile(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    throw new FixtureError(`cannot read fixture description ${file}: ${e.code || e.message}`);
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw new FixtureError(`fixture description ${file} is not JSON: ${e.message}`);
  }
  const baseDir = path.dirname(path.resolve(file));
  return listOf(doc).map((f, i) => {
    try {
      return normalise(f, { baseDir, allowFiles: true });
    } catch (e) {
      throw new FixtureError(`${file}: fixture ${i}: ${e.message}`);
    }
  });
}

class FixtureStore {
  constructor() { this.exact = new Map(); this.prefixes = []; }

  static key(method, p) { return `${method} ${p}`; }

  add(fx) {
    if (fx.path.endsWith('*')) {
      this.prefixes = this.prefixes.filter((o) => !(o.method === fx.method && o.path === fx.path));
      this.prefixes.push(fx);
      this.prefixes.sort((a, b) => b.path.length - a.path.length);
    } else {
      this.exact.set(FixtureStore.key(fx.method, fx.path), fx);
    }
  }

  remove(method, p) {
    const before = this.size();
    this.exact.delete(FixtureStore.key(method, p));
    this.prefixes = this.prefixes.filter((o) => !(o.method === method && o.path === p));
    return before - this.size();
  }

  clear() { this.exact.clear(); this.prefixes = []; }

  size() { return this.exact.size + this.prefixes.length; }

  all() { return [...this.exact.values(), ...this.prefixes]; }

  // A GET fixture also answers HEAD, unless a HEAD fixture of its own exists.
  find(method, p) {
    const tries = method === 'HEAD' ? ['HEAD', 'GET'] : [method];
    for (const m of tries) {
      const hit = this.exact.get(FixtureStore.key(m, p));
      if (hit) return hit;
    }
    for (const m of tries) {
      const hit = this.prefixes.find((o) => o.method === m && p.startsWith(o.path.slice(0, -1)));
      if (hit) return hit;
    }
    return null;
  }
}

function describe(fx) {
  return { method: fx.method, path: fx.path, status: fx.status, headers: fx.headers, bodyLength: fx.body.length, gzip: fx.gzip, ranges: fx.ranges };
}

module.exports = { FixtureStore, FixtureError, normalise, listOf, readFixtureFile, describe, checkPath, checkMethod, checkHeaders, generatedBytes };
