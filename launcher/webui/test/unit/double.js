// Installs the bridge double in this node process, so the wrappers and
// actions run against the same launcher stand-in as the browser tests.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { scenario } from '../fixtures/scenario.js';
import Stores from '../../src/stores/index.js';
import { resetConfig, config } from '../../src/scripts/runtime-config.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const table = JSON.parse(readFileSync(join(root, '..', 'host', 'page-calls.json'), 'utf8'));
const source = readFileSync(join(root, 'test', 'double', 'bridge-double.js'), 'utf8');

export const SIM = 'http://127.0.0.1:9/';

export function installDouble(changes = {}) {
  globalThis.window = globalThis;
  globalThis.__pageCallTable = table;
  globalThis.__bridgeScenario = scenario(SIM, changes);
  vm.runInThisContext(source, { filename: 'bridge-double.js' });
  for (const store of Object.values(Stores)) store.reset();
  resetConfig({ defaultLocale: 'en', loggerEnabled: false });
  return globalThis.__bridge;
}

export const bridge = () => globalThis.__bridge;
export { table, config };
