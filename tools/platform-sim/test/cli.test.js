'use strict';
// The program: its JSON line, its certificates (checked with openssl), several
// at once, plain HTTP, bad arguments and stopping.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { spawn, execFileSync } = require('child_process');
const { tempDir, request } = require('./helpers');

const SIM = path.join(__dirname, '..', 'sim.js');

// Runs the program; resolves {child, info} once its line is out, or {code, stderr} when it exits first.
function run(args, { stdin = 'ignore' } = {}) {
  const child = spawn(process.execPath, [SIM, ...args], { stdio: [stdin, 'pipe', 'pipe'] });
  return new Promise((resolve) => {
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => {
      out += c;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ child, info: JSON.parse(out.slice(0, nl)), line: out.slice(0, nl) });
    });
    child.stderr.on('data', (c) => { err += c; });
    child.on('exit', (code) => resolve({ code, stderr: err }));
  });
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) resolve(child.exitCode);
    else child.on('exit', (code) => resolve(code));
  });
}

function sh(cmd) {
  return execFileSync('bash', ['-o', 'pipefail', '-c', cmd]).toString().trim();
}

test('several simulators start at once on one certificate folder and share its set', async (t) => {
  const dir = path.join(tempDir(t), 'tls');
  const runs = await Promise.all([0, 1, 2].map(() => run(['--cert-dir', dir])));
  t.after(() => runs.forEach((r) => r.child && r.child.kill()));
  for (const r of runs) assert.ok(r.info, r.stderr);
  const ports = new Set(runs.map((r) => r.info.port));
  assert.equal(ports.size, 3);
  assert.equal(new Set(runs.map((r) => r.info.pin)).size, 1);
  for (const r of runs) {
    assert.equal(r.line.includes('\n'), false);
    const sim = { info: r.info };
    assert.equal((await request(sim, '/rvn-user/ping')).status, 200);
  }
  assert.deepEqual(fs.readdirSync(path.dirname(dir)), ['tls'], 'no work folders are left');
});

test('the pin, the digest and the chain agree with openssl', async (t) => {
  const dir = path.join(tempDir(t), 'tls');
  const r = await run(['--cert-dir', dir, '--version', '1.24.2']);
  t.after(() => r.child.kill());
  const { info } = r;
  assert.equal(info.caFile, path.join(dir, 'ca.pem'));
  assert.equal(info.version, '1.24.2');
  const pin = sh(`openssl x509 -in '${info.certFile}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`);
  assert.equal(info.pin, 'sha256//' + pin);
  const der = execFileSync('openssl', ['x509', '-in', info.certFile, '-outform', 'der']);
  assert.equal(info.certSha256, crypto.createHash('sha256').update(der).digest('hex').toUpperCase());
  assert.match(sh(`openssl verify -CAfile '${info.caFile}' '${info.certFile}'`), /: OK$/);
  const text = sh(`openssl x509 -in '${info.certFile}' -noout -text`);
  assert.match(text, /IP Address:127\.0\.0\.1/);
  assert.match(text, /DNS:localhost/);
  assert.equal(fs.statSync(info.keyFile).mode & 0o077, 0, 'the key is private');
  // A client that trusts only the CA gets through; one that trusts nothing does not.
  assert.equal((await request({ info }, '/build-info/ping')).status, 200);
  await assert.rejects(request({ info }, '/build-info/ping', { ca: [] }), /self-signed|unable to (get|verify)/);
  // The second start reuses the set.
  const again = await run(['--cert-dir', dir]);
  t.after(() => again.child.kill());
  assert.equal(again.info.pin, info.pin);
});

test('plain HTTP, and a temporary certificate folder removed at SIGTERM', async () => {
  const plain = await run(['--http']);
  assert.equal(plain.info.scheme, 'http');
  assert.equal(plain.info.url, `http://127.0.0.1:${plain.info.port}/`);
  assert.equal(plain.info.pin, null);
  assert.equal((await request(plain, '/rvn-user/version/.json')).status, 200);
  plain.child.kill('SIGTERM');
  assert.equal(await exited(plain.child), 0);

  const secure = await run([]);
  assert.ok(fs.existsSync(secure.info.caFile));
  secure.child.kill('SIGTERM');
  assert.equal(await exited(secure.child), 0);
  assert.equal(fs.existsSync(path.dirname(secure.info.caFile)), false);
});

test('with --exit-with-stdin it stops when its input closes', async () => {
  const r = await run(['--http', '--exit-with-stdin'], { stdin: 'pipe' });
  assert.ok(r.info);
  r.child.stdin.end();
  assert.equal(await exited(r.child), 0);
});

test('bad arguments and an unusable certificate folder fail with a message', async (t) => {
  const cases = [
    [['--bogus'], 2, /unknown argument --bogus/],
    [['--port'], 2, /--port needs a value/],
    [['--port', '70000'], 2, /whole number/],
    [['--version', '1.x'], 1, /version must be/],
    [['--host', '0.0.0.0'], 1, /loopback only/],
    [['--fixtures', '/nonexistent/f.json'], 1, /cannot read fixture description/],
  ];
  const filled = tempDir(t);
  fs.writeFileSync(path.join(filled, 'unrelated.txt'), 'x');
  cases.push([['--cert-dir', filled], 1, /not empty and holds no complete set/]);
  for (const [args, code, why] of cases) {
    const r = await run(args);
    assert.equal(r.code, code, args.join(' '));
    assert.match(r.stderr, why, args.join(' '));
  }
});
