#!/usr/bin/env node
'use strict';
// The local platform. As a program it prints one JSON line with its address
// and runs until SIGINT or SIGTERM; as a module it gives start() and the
// simulator class.
const { PlatformSim, start, LAYOUT, DEFAULT_VERSION } = require('./lib/sim');

const USAGE = `usage: node sim.js [options]
  --http              plain HTTP instead of HTTPS
  --fixtures FILE     fixture description (JSON) to serve
  --catalogue FILE    catalogue description (JSON): products, builds, depots from folders
  --cert-dir DIR      keep the test CA and server key in DIR (made there when absent)
  --port N            listen on port N (default 0: a free port)
  --host H            127.0.0.1 (default), localhost or ::1
  --version X.Y.Z     services version in "version/.json" (default ${DEFAULT_VERSION.join('.')})
  --log-limit N       keep at most N request-log entries (default 10000)
  --max-content-mib N a catalogue may hold N MiB of content (default 1024)
  --storage-dir DIR   write the catalogue's stored chunks to DIR instead of serving them
  --storage-url URL   the address (on loopback, ending in "/") of a server that serves DIR
  --exit-with-stdin   stop when standard input closes (so a dying parent leaves no orphan)
`;

function parseArgs(argv) {
  const o = {};
  const value = (i, name) => {
    if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case '--http': o.http = true; break;
      case '--exit-with-stdin': o.exitWithStdin = true; break;
      case '--fixtures': o.fixtures = value(i++, a); break;
      case '--catalogue': o.catalogue = value(i++, a); break;
      case '--cert-dir': o.certDir = value(i++, a); break;
      case '--storage-dir': o.storageDir = value(i++, a); break;
      case '--storage-url': o.storageUrl = value(i++, a); break;
      case '--host': o.host = value(i++, a); break;
      case '--version': o.version = value(i++, a); break;
      case '--max-content-mib': {
        const n = Number(value(i++, a));
        if (!Number.isSafeInteger(n) || n < 1 || n > 1024 * 1024) throw new Error(`${a} needs a whole number of MiB`);
        o.maxContent = n * 1024 * 1024;
        break;
      }
      case '--port':
      case '--log-limit': {
        const n = Number(value(i++, a));
        if (!Number.isSafeInteger(n) || n < 0 || (a === '--port' && n > 65535)) throw new Error(`${a} needs a whole number`);
        o[a === '--port' ? 'port' : 'logLimit'] = n;
        break;
      }
      case '-h': case '--help': o.help = true; break;
      default: throw new Error(`unknown argument ${a}`);
    }
  }
  return o;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`platform-sim: ${e.message}\n${USAGE}`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(USAGE);
    return;
  }
  const { exitWithStdin, ...simOpts } = opts;
  let sim;
  try {
    sim = await start(simOpts);
  } catch (e) {
    process.stderr.write(`platform-sim: ${e.message}\n`);
    process.exit(1);
  }
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await sim.stop();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (exitWithStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  process.stdout.write(JSON.stringify(sim.info) + '\n');
}

if (require.main === module) main();

module.exports = { PlatformSim, start, LAYOUT, DEFAULT_VERSION };
