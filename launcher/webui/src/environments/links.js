// Per-language links, the same in both environments. Account paths go below
// the accounts site; Portuguese uses the English pages.
const LANGS = ['en', 'fr', 'it', 'de', 'es', 'pt', 'pl', 'ru'];
const page = (tail) => Object.fromEntries(LANGS.map((l) => [l, (l === 'pt' ? 'en' : l) + '/' + tail]));

// Support-site addresses are settings of this build.
const SUPPORT_DEFAULT = 'http://support.quorin.example/hc/en-us';
const SUPPORT = {
  fr: 'http://support.quorin.example/hc/fr',
  it: 'http://support.quorin.example/hc/it',
  de: 'http://support.quorin.example/hc/de',
  es: 'http://support.quorin.example/hc/es',
};

export const environmentLinks = {
  forgotPasswordUrl: page('account-help-password?r=fp'),
  forgotUsernameUrl: page('account-help-username?r=fun'),
  createAccountUrl: page('join'),
  accountSettingsUrl: page('settings'),
  redeemCodeUrl: page('settings/redeem-code'),
  supportUrl: Object.fromEntries(LANGS.map((l) => [l, SUPPORT[l] || SUPPORT_DEFAULT])),
  storeUrl: Object.fromEntries(LANGS.map((l) => [l, ''])),
};
