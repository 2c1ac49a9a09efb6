// Action-type tables whose values equal their names.
export default function keyMirror(names) {
  const out = {};
  for (const n of names) out[n] = n;
  return Object.freeze(out);
}
