// The configuration the boot chooses and completes (environment values plus
// what native code and the web-app data service give). One object for the run.
export const config = {};

export function resetConfig(values = {}) {
  for (const k of Object.keys(config)) delete config[k];
  Object.assign(config, values);
}
