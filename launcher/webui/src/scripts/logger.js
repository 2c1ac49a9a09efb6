// Console logging, on only where the environment says so.
import moment from 'moment';
import { config } from './runtime-config.js';

function write(type, message, values) {
  if (!config.loggerEnabled) return;
  const c = globalThis.console;
  if (!c) return;
  const line = [moment().locale('en').format('ddd, MMM Do YYYY @ h:mm:ssa'), message, ...values];
  if (typeof c[type] === 'function') {
    c[type](...line);
  } else {
    c.error('console.' + type + ' is not defined.');
    c.log(...line);
  }
}

const Logger = {
  error: (message, ...values) => write('error', message, values),
  info: (message, ...values) => write('info', message, values),
  warn: (message, ...values) => write('warn', message, values),
};
export default Logger;
