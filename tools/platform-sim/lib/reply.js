'use strict';
// Writes one reply: ranges (206/416), gzip, HEAD, and the injected ways of
// breaking a reply off. Every reply carries Content-Length, so a short body is
// visible to the client as one.
const zlib = require('zlib');

const gzipCache = new WeakMap();

function gzipOf(buf) {
  let z = gzipCache.get(buf);
  if (!z) {
    z = zlib.gzipSync(buf);
    gzipCache.set(buf, z);
  }
  return z;
}

function acceptsGzip(header) {
  if (!header) return false;
  return header.split(',').some((part) => {
    const [coding, ...params] = part.trim().toLowerCase().split(';');
    if (coding !== 'gzip' && coding !== 'x-gzip' && coding !== '*') return false;
    const q = params.map((s) => s.trim()).find((s) => s.startsWith('q='));
    return !q || Number(q.slice(2)) > 0;
  });
}

function textual(type) {
  return /^(text\/|application\/(json|javascript|xml)|[^;]*\+(json|xml))/i.test(type || '');
}

// One "bytes=" range: {start, end}, 'unsatisfiable', or null for "send it all"
// (no header, a syntax we do not take, or several ranges).
function parseRange(header, length) {
  if (typeof header !== 'string') return null;
  const m = /^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$/i.exec(header);
  if (!m || (m[1] === '' && m[2] === '')) return null;
  if (m[1] === '') {
    const suffix = Number(m[2]);
    if (suffix === 0 || length === 0) return 'unsatisfiable';
    return { start: Math.max(0, length - suffix), end: length - 1 };
  }
  const start = Number(m[1]);
  let end = m[2] === '' ? length - 1 : Number(m[2]);
  if (m[2] !== '' && end < start) return null;
  if (start >= length) return 'unsatisfiable';
  if (end >= length) end = length - 1;
  return { start, end };
}

function noBodyStatus(status) {
  return status === 204 || status === 304 || (status >= 100 && status < 200);
}

// Resets the TCP connection (RST, not FIN). Under TLS the raw socket is the parent.
function resetConnection(socket) {
  const raw = socket && (socket._parent || socket);
  try {
    if (raw && typeof raw.resetAndDestroy === 'function' && raw._handle) raw.resetAndDestroy();
    else if (socket) socket.destroy();
  } catch {
    socket.destroy();
  }
}

// A body made on demand (`reply.source = {length, read(start, end)}`, read
// giving the bytes [start, end) as a Buffer) for bodies too large to hold:
// one range or all of it, never gzipped, sent in pieces. Faults do not apply.
function prepareSource(req, reply) {
  const { length, read } = reply.source;
  const headers = { ...(reply.headers || {}), 'accept-ranges': 'bytes' };
  let status = reply.status || 200;
  let start = 0;
  let end = length;
  const range = status === 200 ? parseRange(req.headers.range, length) : null;
  if (range === 'unsatisfiable') {
    status = 416;
    headers['content-range'] = `bytes */${length}`;
    end = 0;
  } else if (range) {
    status = 206;
    headers['content-range'] = `bytes ${range.start}-${range.end}/${length}`;
    [start, end] = [range.start, range.end + 1];
  }
  headers['content-length'] = String(end - start);
  return { status, headers, source: { read, start, end }, head: req.method === 'HEAD' };
}

function sendSource(res, { status, headers, source, head }, done) {
  res.writeHead(status, headers);
  done(status);
  if (head) { res.end(); return; }
  let at = source.start;
  const more = () => {
    while (at < source.end) {
      const next = Math.min(source.end, at + (1 << 20));
      const piece = source.read(at, next);
      at = next;
      if (!res.write(piece)) { res.once('drain', more); return; }
    }
    res.end();
  };
  res.on('close', () => { at = source.end; });
  more();
}

// Decides status, headers and the bytes on the wire for a request.
function prepare(req, reply) {
  if (reply.source) return prepareSource(req, reply);
  const method = req.method;
  const getLike = method === 'GET' || method === 'HEAD';
  let status = reply.status || 200;
  const headers = { ...(reply.headers || {}) };
  let body = Buffer.isBuffer(reply.body) ? reply.body : Buffer.from(reply.body === undefined ? '' : String(reply.body), 'utf8');
  const rangesOn = getLike && status === 200 && reply.ranges !== false;
  let range = null;
  if (rangesOn) {
    headers['accept-ranges'] = 'bytes';
    range = parseRange(req.headers.range, body.length);
  }
  if (range === 'unsatisfiable') {
    status = 416;
    headers['content-range'] = `bytes */${body.length}`;
    headers['content-type'] = 'text/plain; charset=utf-8';
    body = Buffer.alloc(0);
  } else if (range) {
    status = 206;
    headers['content-range'] = `bytes ${range.start}-${range.end}/${body.length}`;
    body = body.subarray(range.start, range.end + 1);
  } else {
    const gz = reply.gzip === undefined ? 'auto' : reply.gzip;
    const want = gz === true || (gz === 'auto' && textual(headers['content-type']));
    if (want && body.length > 0 && !noBodyStatus(status) && acceptsGzip(req.headers['accept-encoding'])) {
      body = gzipOf(body);
      headers['content-encoding'] = 'gzip';
    }
    if (gz !== false) headers.vary = 'Accept-Encoding';
  }
  if (noBodyStatus(status)) {
    body = Buffer.alloc(0);
    delete headers['content-length'];
  } else {
    headers['content-length'] = String(body.length);
  }
  return { status, headers, body, head: method === 'HEAD' };
}

// Sends a prepared reply, broken off as the fault asks. `done` gets the status.
function send(res, prepared, fault, done) {
  if (prepared.source) { sendSource(res, prepared, done); return; }
  const { status, headers, head } = prepared;
  let body = prepared.body;
  if (fault && fault.corrupt && body.length) {
    body = Buffer.from(body);
    for (const at of fault.corrupt) if (at < body.length) body[at] ^= 0xff;
  }
  // The connection itself, also while the reply waits behind an earlier one.
  const socket = res.socket || res.req.socket;
  if (fault && fault.reset === true) {
    resetConnection(socket);
    done('reset');
    return;
  }
  res.writeHead(status, headers);
  if (head) {
    res.end();
    done(status);
    return;
  }
  if (fault && fault.stall !== undefined) {
    // Headers and maybe some bytes, then silence until the client gives up.
    res.flushHeaders();
    if (fault.stall > 0) res.write(body.subarray(0, fault.stall));
    done(status);
    return;
  }
  let cut;
  if (fault) cut = typeof fault.reset === 'number' ? fault.reset : fault.truncate;
  if (cut !== undefined && cut < body.length) {
    const part = body.subarray(0, cut);
    const finish = () => {
      if (typeof fault.reset === 'number') {
        // Give the bytes a moment to reach the peer before the RST drops them.
        setTimeout(() => resetConnection(socket), 30);
      } else {
        socket.end();
        setTimeout(() => socket.destroy(), 1000).unref();
      }
    };
    if (part.length) res.write(part, finish);
    else { res.flushHeaders(); setImmediate(finish); }
    done(status);
    return;
  }
  res.end(body);
  done(status);
}

module.exports = { prepare, send, parseRange, acceptsGzip, resetConnection };
