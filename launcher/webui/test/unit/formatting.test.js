import { test } from 'node:test';
import assert from 'node:assert/strict';
import i18next from 'i18next';
import {
  convertSizeToByteLabel, convertMbToGb, splitDuration, toCamelCase, gamePageViewName, setTranslator, formatCountdown, isWebUrl,
  addHttpProtocol, timeRemainingText as timeRemainingTextForTest,
} from '../../src/utils/core.js';

const tr = i18next.createInstance();
await tr.init({ lng: 'en', resources: { en: { translation: { measurement: { byteAbbr: 'B', kilobyteAbbr: 'KB', megabyteAbbr: 'MB', gigabyteAbbr: 'GB', terabyteAbbr: 'TB', hourAbbr: 'hr', minutesAbbr: 'min', secondsAbbr: 'sec' } } } }, showSupportNotice: false });
setTranslator(tr);

test('sizes', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1048576, '1.00 MB'], [1536 * 1024 * 1024, '1.50 GB'], [2 ** 50, '1024.00 TB']];
  for (const [n, want] of cases) assert.equal(convertSizeToByteLabel(n), want, String(n));
  assert.equal(convertMbToGb(1536), 1.5);
});

test('durations, countdowns, names', () => {
  assert.deepEqual(splitDuration(3725), { hours: 1, minutes: 2, seconds: 5 });
  assert.deepEqual(splitDuration(59), { hours: 0, minutes: 0, seconds: 59 });
  assert.deepEqual(splitDuration(90061), { hours: 1, minutes: 1, seconds: 1 }, 'days are not carried into hours');
  assert.equal(formatCountdown(90061), '01:01:01:01');
  assert.equal(toCamelCase('Portuguese (Brazilian)'), 'portugueseBrazilian');
  assert.equal(toCamelCase('English'), 'english');
  assert.equal(gamePageViewName('Void  Runner: Part II!', 102), 'void-runner-part-ii-102.html');
  assert.equal(addHttpProtocol('//cdn/x.png'), 'http://cdn/x.png');
  assert.equal(addHttpProtocol(''), false);
  assert.equal(timeRemainingTextForTest(1, 2, 5, 3725), '1 hr 2 min');
  assert.equal(timeRemainingTextForTest(0, 0, 59, 59), '59 sec');
});

test('only web addresses count as links to open outside', () => {
  const cases = [['http://a.example/', true], ['https://a.example/x?y', true], ['javascript:alert(1)', false], ['file:///etc/passwd', false],
    ['quorin://run/1', false], ['//cdn.example/x', false], ['', false], [undefined, false], ['HTTPS://A.EXAMPLE/', true]];
  for (const [url, want] of cases) assert.equal(isWebUrl(url), want, String(url));
});
