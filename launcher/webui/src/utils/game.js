// Rules about one game that several screens share: what counts as
// installed, localised fields and assets, the rating for the user's country,
// and the hardware requirements handed to native code.
import { config } from '../scripts/runtime-config.js';
import CoreStore from '../stores/CoreStore.js';
import { addHttpProtocol } from './core.js';

const NOT_INSTALLED = ['eula', 'no_data', 'eula_preload', 'preload_available'];

export const defaultLocale = () => config.defaultLocale || 'en';

// Owned and in a state that has files on disk.
export function isOwnedAndInstalled(game) {
  return Boolean(game && game.userOwns && !NOT_INSTALLED.includes(game.state));
}

// A localised field: the current language, else the default locale.
export function loc(field, languageCode = CoreStore.languageCode) {
  if (!field || typeof field !== 'object' || Array.isArray(field)) return field;
  if (languageCode && field[languageCode] !== undefined) return field[languageCode];
  return field[defaultLocale()];
}

// The default locale only.
export function en(field) {
  if (!field || typeof field !== 'object' || Array.isArray(field)) return field;
  return field[defaultLocale()];
}

// The address of a linked asset, "http:" in front (the service gives "//...").
export function assetUrl(field, languageCode = CoreStore.languageCode) {
  const asset = loc(field, languageCode);
  const file = asset && asset.fields && asset.fields.file;
  const f = file && (loc(file, languageCode) || Object.values(file)[0]);
  return f && typeof f.url === 'string' ? addHttpProtocol(f.url) : false;
}

// A CSS background for an address, or nothing.
export function backgroundStyle(url) {
  return url ? 'background-image: url("' + encodeURI(url).replace(/"/g, '%22') + '")' : '';
}

const countriesOf = (entry) => {
  const system = entry && entry.fields && en(entry.fields.ratingSystem);
  const list = system && system.fields && en(system.fields.supportedCountries);
  return Array.isArray(list) ? list.map((c) => String(c).toUpperCase()) : [];
};

// The rating whose system lists the country, else the one for "GB"; the
// descriptions chosen the same way.
export function chooseRating(ratings, descriptions, countryCode) {
  const country = String(countryCode || '').toUpperCase();
  const list = (en(ratings) || []).filter(Boolean);
  const texts = (en(descriptions) || []).filter(Boolean);
  const pick = (items) => {
    const mine = items.filter((r) => countriesOf(r).includes(country));
    return mine.length ? mine : items.filter((r) => countriesOf(r).includes('GB'));
  };
  const rating = pick(list)[0];
  return {
    image: rating ? assetUrl(rating.fields.ratingImage) : false,
    descriptions: pick(texts).map((d) => loc(d.fields.description)).filter(Boolean),
  };
}

// The fields of a hardware specification that native code compares, under
// the names native code reads.
const REQUIREMENT_KEYS = [
  ['cpuMemory', 'cpuMemory'], ['cpuNumCores', 'cpuLogicalCores'], ['cpuPower', 'cpuPower'], ['cpuPowerAMD', 'cpuPowerAmd'],
  ['cpuPowerIntel', 'cpuPowerIntel'], ['disk', 'freeDiskSpace'], ['gpuMemoryAMD', 'gpuMemoryAmd'], ['gpuMemoryIntel', 'gpuMemoryIntel'],
  ['gpuMemoryNVIDIA', 'gpuMemoryNvidia'], ['gpuPowerAMD', 'gpuPowerAmd'], ['gpuPowerIntel', 'gpuPowerIntel'],
  ['gpuPowerNVIDIA', 'gpuPowerNvidia'], ['osBit', 'osBit'],
];

// Native code reads whole numbers: a fraction is rounded up (a requirement
// is never made weaker), and a value that is no number is left out rather
// than read there as 0.
export function requirementDictionary(spec) {
  const fields = (spec && spec.fields) || {};
  const out = {};
  for (const [key, field] of REQUIREMENT_KEYS) {
    const raw = loc(fields[field]);
    if (raw === undefined || raw === null || raw === '' || typeof raw === 'boolean') continue;
    const n = Number(raw);
    if (Number.isFinite(n)) out[key] = Math.ceil(n);
  }
  return out;
}

// Native's answer turned into the five shown results (true, false or
// "unknown"); a requirement native did not check shows no result.
export function hardwareResults(reply) {
  const r = reply || {};
  const bool = (v) => (typeof v === 'boolean' ? v : undefined);
  const power = (a, b, confidence) => {
    if (r[a] === false || r[b] === false) return false;
    return Number(r[confidence]) >= 0.5 ? true : 'unknown';
  };
  return {
    cpu: power('cpuNumCores_acceptable', 'cpuPower_acceptable', 'cpuPower_confidence'),
    ram: r.cpuMemory_acceptable === true,
    os: bool(r.osBit_acceptable),
    gpu: power('gpuMemory_acceptable', 'gpuPower_acceptable', 'gpuPower_confidence'),
    disk: bool(r.disk_acceptable),
  };
}
