import { environmentLinks } from './links.js';

export default {
  uiVersion: '1.8.5',
  loggerEnabled: false,
  pollInterval: 300000,
  pollNewsInterval: 3600000,
  timeMinizedUntilRefresh: 600000,
  defaultLocale: 'en',
  googleAnalytics: {
    disabled: false,
    gaGlobal: 'ga',
    trackingId: 'UA-00000000-2',
    gaUTM: '&utm_source=QuorLaucher&utm_campaign=QuorinLauncher&utm_medium=Platform',
  },
  ...environmentLinks,
};
