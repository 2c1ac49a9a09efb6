export * from './core.js';
export { idText } from '../scripts/client-extension/bridge.js';
