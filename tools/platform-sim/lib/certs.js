'use strict';
// Test certificate authority and server certificate, made with the openssl
// command line so the client is checked against keys it did not make itself.
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { execFileSync } = require('child_process');

const FILES = ['ca.pem', 'ca.key', 'server.pem', 'server.key'];

function openssl(args, cwd) {
  try {
    execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    const why = e.stderr ? e.stderr.toString().trim() : e.message;
    throw new Error(`openssl ${args[0]} failed: ${why}`);
  }
}

function hasSet(dir) {
  return FILES.every((f) => fs.existsSync(path.join(dir, f)));
}

function generateInto(dir) {
  fs.writeFileSync(path.join(dir, 'server.ext'), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost',
    'subjectKeyIdentifier=hash',
    'authorityKeyIdentifier=keyid',
    '',
  ].join('\n'));
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '3650',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/O=Quorin Test/CN=Quorin Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-sha256',
    '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/O=Quorin Test/CN=127.0.0.1'], dir);
  openssl(['x509', '-req', '-sha256', '-days', '825', '-in', 'server.csr',
    '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '0x' + crypto.randomBytes(8).toString('hex'),
    '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  for (const f of ['server.csr', 'server.ext']) fs.rmSync(path.join(dir, f), { force: true });
  for (const f of ['ca.key', 'server.key']) fs.chmodSync(path.join(dir, f), 0o600);
}

// Makes the set in `dir` unless it is already there. Several simulators may
// start at once on one folder: each builds in its own sibling folder and the
// first rename wins, so nobody ever reads a half-written set.
function ensureCertificates(dir) {
  if (hasSet(dir)) return load(dir);
  if (fs.existsSync(dir) && fs.readdirSync(dir).length > 0) {
    throw new Error(`certificate folder ${dir} is not empty and holds no complete set (${FILES.join(', ')})`);
  }
  fs.mkdirSync(path.dirname(path.resolve(dir)), { recursive: true });
  const work = fs.mkdtempSync(path.resolve(dir) + '.tmp-');
  try {
    generateInto(work);
    try {
      fs.renameSync(work, dir); // replaces an empty folder, fails on a filled one
    } catch (e) {
      if (!['ENOTEMPTY', 'EEXIST'].includes(e.code) || !hasSet(dir)) throw e;
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return load(dir);
}

function makeTemporaryCertificates() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'platform-sim-'));
  const dir = path.join(base, 'tls');
  return { ...ensureCertificates(dir), ownedFolder: base };
}

function load(dir) {
  const abs = path.resolve(dir);
  const key = fs.readFileSync(path.join(abs, 'server.key'));
  const cert = fs.readFileSync(path.join(abs, 'server.pem'));
  const ca = fs.readFileSync(path.join(abs, 'ca.pem'));
  const spki = crypto.createPublicKey(key).export({ type: 'spki', format: 'der' });
  const x509 = new crypto.X509Certificate(cert);
  return {
    dir: abs,
    caFile: path.join(abs, 'ca.pem'),
    certFile: path.join(abs, 'server.pem'),
    keyFile: path.join(abs, 'server.key'),
    key, cert, ca,
    // CURLOPT_PINNEDPUBLICKEY form: SHA-256 of the DER SubjectPublicKeyInfo in Base64
    pin: 'sha256//' + crypto.createHash('sha256').update(spki).digest('base64'),
    // SHA-256 of the server certificate's DER, upper-case hexadecimal
    certSha256: crypto.createHash('sha256').update(x509.raw).digest('hex').toUpperCase(),
  };
}

module.exports = { ensureCertificates, makeTemporaryCertificates, loadCertificates: load };
