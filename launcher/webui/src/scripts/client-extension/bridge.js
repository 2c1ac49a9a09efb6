// One page call through the launcher's bridge: the callback style of the
// window functions turned into a promise of the reply [result, key, ...values].
// The call table is shared with the launcher; every identifier argument is
// sent as decimal text, whatever the caller passes.
import table from '../../../../host/page-calls.json' with { type: 'json' };

export const CALLS = new Map(table.calls.map((c) => [c.name, c]));

// A window function that does not exist (a page opened outside the launcher)
// answers like a failed call.
export const NO_BRIDGE = -1;

export function idText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'bigint') return value.toString(10);
  if (typeof value === 'number') return Number.isFinite(value) ? String(Math.trunc(value)) : '';
  return String(value);
}

function convert(entry, args) {
  return args.map((v, i) => {
    const a = entry.args[i];
    if (!a) return v;
    if (a.kind === 'id') return idText(v);
    if (a.kind === 'decimal' && typeof v === 'number') return String(v);
    return v;
  });
}

export function call(name, ...args) {
  const entry = CALLS.get(name);
  if (!entry) return Promise.reject(new Error('not a page call: ' + name));
  const fn = globalThis[name];
  if (typeof fn !== 'function') return Promise.resolve([NO_BRIDGE, '']);
  return new Promise((resolve) => {
    try {
      fn((...reply) => resolve(reply), ...convert(entry, args));
    } catch {
      resolve([NO_BRIDGE, '']);
    }
  });
}

// Resolves with pick(values) on result 0, otherwise rejects with fail(result, key, values).
export function expect(name, args, pick = () => undefined, fail = () => undefined) {
  return call(name, ...args).then(([result, key, ...values]) =>
    (result === 0 ? pick(values) : Promise.reject(fail(result, key, values))));
}

// Asks native code whether the internet can be reached; calls fn only then.
export function online(fn) {
  return call('ClientExtensionDiagnosticTestInternet').then(([result]) => (result === 0 ? fn() : Promise.reject()));
}

// A native JSON text that does not parse is a failed operation.
export function parseJson(text, fallback = undefined) {
  if (typeof text !== 'string' || text === '') return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}
