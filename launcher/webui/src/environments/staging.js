import { environmentLinks } from './links.js';

export default {
  uiVersion: '1.8.5',
  loggerEnabled: true,
  pollInterval: 10000,
  pollNewsInterval: 3600000,
  timeMinizedUntilRefresh: 600000,
  defaultLocale: 'en',
  googleAnalytics: {
    disabled: false,
    gaGlobal: 'ga',
    trackingId: 'UA-00000000-4',
    gaUTM: '&utm_source=QuorLaucher&utm_campaign=QuorinLauncher&utm_medium=Platform',
  },
  ...environmentLinks,
};
