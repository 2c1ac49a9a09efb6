import { test } from 'node:test';
import assert from 'node:assert/strict';
import { requirementDictionary, hardwareResults, chooseRating, isOwnedAndInstalled } from '../../src/utils/game.js';
import { resetConfig } from '../../src/scripts/runtime-config.js';

resetConfig({ defaultLocale: 'en' });
const en = (v) => ({ en: v });

test('requirements go to native code as whole numbers under its names; what is no number stays out', () => {
  const spec = { fields: {
    cpu: en('Core i5'), cpuMemory: en(8192), cpuLogicalCores: en('4'), cpuPower: en(49.2), cpuPowerAmd: en(null), cpuPowerIntel: en('55'),
    freeDiskSpace: en(45.5), gpuMemoryAmd: en('n/a'), gpuMemoryIntel: en(''), gpuMemoryNvidia: en(3584.01), gpuPowerAmd: en(Infinity),
    gpuPowerIntel: en(true), gpuPowerNvidia: { fr: 90 }, osBit: en(64),
  } };
  assert.deepEqual(requirementDictionary(spec), {
    cpuMemory: 8192, cpuNumCores: 4, cpuPower: 50, cpuPowerIntel: 55, disk: 46, gpuMemoryNVIDIA: 3585, osBit: 64,
  });
  assert.deepEqual(requirementDictionary(null), {});
});

test('check results from native answers', () => {
  const ok = { cpuNumCores_acceptable: true, cpuPower_acceptable: true, cpuPower_confidence: 0.5, cpuMemory_acceptable: true,
    osBit_acceptable: true, gpuMemory_acceptable: true, gpuPower_acceptable: true, gpuPower_confidence: 0.9, disk_acceptable: true };
  const cases = [
    [ok, { cpu: true, ram: true, os: true, gpu: true, disk: true }],
    [{ ...ok, cpuPower_confidence: 0.49 }, { cpu: 'unknown', ram: true, os: true, gpu: true, disk: true }],
    [{ ...ok, cpuNumCores_acceptable: false, cpuPower_confidence: 1 }, { cpu: false, ram: true, os: true, gpu: true, disk: true }],
    [{ ...ok, gpuMemory_acceptable: false }, { cpu: true, ram: true, os: true, gpu: false, disk: true }],
    [{ disk_acceptable: false }, { cpu: 'unknown', ram: false, os: undefined, gpu: 'unknown', disk: false }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(hardwareResults(reply), want, JSON.stringify(reply));
});

test('the rating for the country, else the one for GB', () => {
  const system = (id, countries) => ({ fields: { ratingSystem: en({ sys: { id }, fields: { supportedCountries: en(countries) } }) } });
  const rating = (id, countries) => ({ ...system(id, countries), fields: { ...system(id, countries).fields, ratingImage: en({ fields: { file: en({ url: '//cdn/' + id + '.png' }) } }) } });
  const text = (id, countries, t) => ({ fields: { ...system(id, countries).fields, description: en(t) } });
  const ratings = en([rating('usk', ['DE']), rating('pegi', ['GB', 'FR']), rating('esrb', ['US'])]);
  const texts = en([text('usk', ['DE'], 'usk text'), text('pegi', ['GB'], 'pegi text')]);
  const cases = [['DE', 'http://cdn/usk.png', ['usk text']], ['ca', 'http://cdn/pegi.png', ['pegi text']], ['us', 'http://cdn/esrb.png', ['pegi text']]];
  for (const [country, image, descriptions] of cases) assert.deepEqual(chooseRating(ratings, texts, country), { image, descriptions }, country);
  assert.deepEqual(chooseRating(en([rating('esrb', ['US'])]), undefined, 'DE'), { image: false, descriptions: [] });
});

test('owned and installed', () => {
  const cases = [['ready', true, true], ['update_available', true, true], ['running', true, true], ['no_data', true, false],
    ['eula', true, false], ['eula_preload', true, false], ['preload_available', true, false], ['preloaded', true, true], ['ready', false, false]];
  for (const [state, userOwns, want] of cases) assert.equal(isOwnedAndInstalled({ state, userOwns }), want, `${state} ${userOwns}`);
});
