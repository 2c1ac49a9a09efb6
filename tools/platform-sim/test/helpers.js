'use strict';
// Shared by the simulator's tests: a simulator per test file on one
// certificate folder, and a raw client (no decompression, no retries).
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const https = require('https');
const { start } = require('../sim');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'platform-sim-test-'));
  if (t) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts a simulator that stops when the test (or suite) `t` ends.
async function startSim(t, options = {}) {
  const sim = await start(options);
  t.after(() => sim.stop());
  return sim;
}

// One request; resolves {status, headers, rawHeaders, body} or rejects with the
// socket error (ECONNRESET, "aborted", a time-out).
function request(sim, p, { method = 'GET', headers = {}, body, timeoutMs = 10000, ca, checkServerIdentity } = {}) {
  const secure = sim.info.scheme === 'https';
  const lib = secure ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request({
      host: '127.0.0.1', port: sim.info.port, path: p, method, headers, agent: false,
      ...(secure ? { ca: ca || fs.readFileSync(sim.info.caFile) } : {}),
      ...(checkServerIdentity ? { checkServerIdentity } : {}),
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, rawHeaders: res.rawHeaders, body: Buffer.concat(chunks) }));
      res.on('error', reject);
      res.on('aborted', () => reject(Object.assign(new Error('aborted'), { partial: Buffer.concat(chunks), status: res.statusCode })));
    });
    req.setTimeout(timeoutMs, () => req.destroy(Object.assign(new Error('timed out'), { code: 'TIMEOUT' })));
    req.on('error', reject);
    req.end(body);
  });
}

// A control operation over the wire; resolves [status, parsed reply].
async function control(sim, method, name, doc) {
  const body = doc === undefined ? undefined : Buffer.from(typeof doc === 'string' ? doc : JSON.stringify(doc));
  const r = await request(sim, '/__control/' + name, { method, body, headers: body ? { 'content-type': 'application/json' } : {} });
  return [r.status, JSON.parse(r.body.toString('utf8'))];
}

module.exports = { tempDir, startSim, request, control };
