'use strict';
// The admin server's registration of the file deltas a content-service tool
// made for a container: a JSON array, one object per file of the older
// build, with "from_file_id", "to_file_id" (0 for a deleted file) and, for a
// changed file, "block_count". Registrations are kept per product and
// container, the newest last; fileDiffsOf(sim) returns them.

const ID_KEYS = ['from_file_id', 'to_file_id'];
const MAX_BLOCKS = 2 ** 32 - 1;

function refused(ctx, message) {
  return ctx.json({ non_field_errors: [message] }, 400);
}

// The reason the entry is refused, or null. Ids are unsigned 64-bit numbers;
// node holds them exactly up to 2^53, which every fixture stays below.
function entryFault(entry, index) {
  if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) return `entry ${index} is not an object`;
  for (const key of ID_KEYS) {
    if (!Number.isSafeInteger(entry[key]) || entry[key] < 0) return `entry ${index}: "${key}" must be a whole number >= 0`;
  }
  const extra = Object.keys(entry).filter((k) => !ID_KEYS.includes(k) && k !== 'block_count');
  if (extra.length) return `entry ${index}: unknown member "${extra[0]}"`;
  if (entry.from_file_id === 0) return `entry ${index}: "from_file_id" must not be 0`;
  const changed = entry.to_file_id !== 0 && entry.to_file_id !== entry.from_file_id;
  if (entry.block_count === undefined) {
    if (changed) return `entry ${index}: a changed file needs "block_count"`;
  } else if (!changed) {
    return `entry ${index}: "block_count" is only for a changed file`;
  } else if (!Number.isSafeInteger(entry.block_count) || entry.block_count < 1 || entry.block_count > MAX_BLOCKS) {
    return `entry ${index}: "block_count" must be 1 to ${MAX_BLOCKS}`;
  }
  return null;
}

function store(sim) {
  if (!sim.state.fileDiffs) sim.state.fileDiffs = new Map();
  return sim.state.fileDiffs;
}

function fileDiffsOf(sim, product, container) {
  return store(sim).get(`${product}/${container}`) || [];
}

module.exports = [
  {
    server: 'admin', method: 'POST', path: 'projects/:p/filediffcontainers/:c/list_register/',
    handler: (ctx) => {
      const { p, c } = ctx.params;
      if (!/^[1-9]\d*$/.test(p)) return refused(ctx, 'Project could not be found');
      if (!/^[1-9]\d*$/.test(c)) return refused(ctx, 'FileDiffContainer could not be found');
      let list;
      try {
        list = JSON.parse(ctx.body.toString('utf8'));
      } catch {
        return refused(ctx, 'The body is not JSON');
      }
      if (!Array.isArray(list) || list.length === 0) return refused(ctx, 'Expected a non-empty list of file diffs');
      for (let i = 0; i < list.length; i++) {
        const fault = entryFault(list[i], i);
        if (fault) return refused(ctx, fault);
      }
      const key = `${p}/${c}`;
      const kept = store(ctx.sim);
      kept.set(key, [...(kept.get(key) || []), list]);
      return ctx.json({ registered: list.length }, 201);
    },
  },
];

module.exports.fileDiffsOf = fileDiffsOf;
