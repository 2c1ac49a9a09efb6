// Formatting and small helpers shared by the screens.
import moment from 'moment';

let translator = null;

export function setTranslator(instance) { translator = instance; }
export function getTranslator() { return translator; }

// A missing translator or key shows the key, as native texts do.
export function t(key, options) {
  if (!translator) return key;
  return translator.t(key, options);
}

// The English text of a key, for the launcher's log.
export function tEnglish(key, options) { return t(key, { ...options, lng: 'en' }); }

const BYTE_LABELS = ['measurement.byteAbbr', 'measurement.kilobyteAbbr', 'measurement.megabyteAbbr',
  'measurement.gigabyteAbbr', 'measurement.terabyteAbbr'];

export function convertSizeToByteLabel(size) {
  let n = Number(size) || 0;
  let step = 0;
  while (n >= 1024 && step < BYTE_LABELS.length - 1) {
    n /= 1024;
    step += 1;
  }
  return (step ? n.toFixed(2) : String(n)) + ' ' + t(BYTE_LABELS[step]);
}

export function convertMbToGb(megabytes) { return megabytes / 1024; }

// Hours and minutes are parts of the duration: whole days are not carried in.
export function splitDuration(totalSeconds) {
  const s = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  return { hours: Math.floor((s % 86400) / 3600), minutes: Math.floor((s % 3600) / 60), seconds: s % 60 };
}

export function toCamelCase(text) {
  const words = String(text).replace(/[^A-Za-z ]/g, '').split(' ').filter(Boolean);
  return words.map((w, i) => (i === 0 ? w[0].toLowerCase() : w[0].toUpperCase()) + w.slice(1)).join('');
}

export function addLanguageCodeToDom(code, supportedCodes, element = globalThis.document && globalThis.document.body) {
  if (!element) return;
  for (const c of supportedCodes || []) element.classList.remove(String(c).toLowerCase());
  element.classList.add(String(code).toLowerCase());
}

// Never settles for an image that fails to load.
export function preloadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.src = src;
  });
}

export function formatReleaseDate(date, languageCode) { return moment(date).locale(languageCode || 'en').format('MMMM DD, YYYY'); }

const two = (n) => String(n).padStart(2, '0');

export function formatCountdown(totalSeconds) {
  const s = Math.max(0, Math.floor(totalSeconds));
  return [Math.floor(s / 86400), Math.floor((s % 86400) / 3600), Math.floor((s % 3600) / 60), s % 60].map(two).join(':');
}

export function formatUnlockTime(date) {
  const m = moment(date);
  return m.locale('en').format('MM/DD/YYYY HH:mm A');
}

// A localised field: the current language, else the default locale.
export function localised(field, languageCode, defaultLocale = 'en') {
  if (!field || typeof field !== 'object') return field;
  if (languageCode && field[languageCode] !== undefined) return field[languageCode];
  return field[defaultLocale];
}

// Names of documents by type; "beta" is named only outside sign-in.
export function legalDocName(type, withBeta) {
  switch (String(type || '').toLowerCase()) {
    case 'tos': return t('quorin:legal.termsOfService.header');
    case 'pp': return t('quorin:legal.privacyPolicy.header');
    case 'coc': return t('quorin:legal.codeOfConduct.header');
    case 'beta': return withBeta ? t('legal.beta.header') : '';
    default: return '';
  }
}

// The analytics page name of a game.
export function gamePageViewName(title, productId) {
  const slug = String(title || '').replace(/[^A-Za-z0-9 ]/g, '').toLowerCase().replace(/\s{2,}/g, ' ').replace(/ /g, '-');
  return slug + '-' + productId + '.html';
}

// Only web addresses leave the page for the external browser.
export function isWebUrl(url) {
  try {
    const u = new URL(String(url));
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export function addHttpProtocol(url) { return url ? 'http:' + url : false; }

// Time remaining of an operation: hours and minutes when above 0, seconds
// only while there are no hours.
export function timeRemainingText(hours, minutes, seconds, total) {
  if (!(total > 0)) return t('misc.calculating');
  const parts = [];
  if (hours > 0) parts.push(hours + ' ' + t('measurement.hourAbbr', { count: hours }));
  if (minutes > 0) parts.push(minutes + ' ' + t('measurement.minutesAbbr'));
  if (hours === 0) parts.push(seconds + ' ' + t('measurement.secondsAbbr'));
  return parts.join(' ');
}
