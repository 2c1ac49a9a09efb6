import { test } from 'node:test';
import assert from 'node:assert/strict';
import i18next from 'i18next';
import {
  convertSizeToByteLabel, convertMbToGb, splitDuration, toCamelCase, gamePageViewName, setTranslator, formatCountdown, isWebUrl,
  addHttpProtocol, timeRemainingText as timeRemainingTextForTest, completedBytes, fileUrlFromPath,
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
  assert.deepEqual(splitDuration(90061), { hours: 25, minutes: 1, seconds: 1 }, 'a 25-hour estimate is 25 hours');
  assert.equal(formatCountdown(90061), '01:01:01:01');
  assert.equal(toCamelCase('Portuguese (Brazilian)'), 'portugueseBrazilian');
  assert.equal(toCamelCase('English'), 'english');
  assert.equal(gamePageViewName('Void  Runner: Part II!', 102), 'void-runner-part-ii-102.html');
  assert.equal(addHttpProtocol('//cdn/x.png'), 'http://cdn/x.png');
  assert.equal(addHttpProtocol(''), false);
  assert.equal(timeRemainingTextForTest(1, 2, 5, 3725), '1 hr 2 min');
  assert.equal(timeRemainingTextForTest(0, 0, 59, 59), '59 sec');
  assert.equal(timeRemainingTextForTest(25, 0, 0, 90000), '25 hr');
  assert.equal(timeRemainingTextForTest(0, 0, 0, 0), 'misc.calculating');
});

test('bytes done of an operation are whole bytes within the total', () => {
  const cases = [[12.1, 1000, 121], [0, 1000, 0], [100, 2147483648, 2147483648], [33.333, 10, 3], [150, 10, 10], [-5, 10, 0],
    [NaN, 10, 0], [50, '2147483648', 1073741824], [42.3, 2147483648, 908385583]];
  for (const [p, total, want] of cases) assert.equal(completedBytes(p, total), want, `${p}% of ${total}`);
});

test('file URLs from the absolute paths native code gives', () => {
  const cases = [
    ['/opt/quorin/EULA/12/eula.rtf', 'file:///opt/quorin/EULA/12/eula.rtf'],
    ['/home/a b/EULA/12/eula #1.html', 'file:///home/a%20b/EULA/12/eula%20%231.html'],
    ['C:/Program Files/Quorin/EULA/12/eula.rtf', 'file:///C:/Program%20Files/Quorin/EULA/12/eula.rtf'],
    ['C:\\Quorin\\EULA\\12\\eula.rtf', 'file:///C:/Quorin/EULA/12/eula.rtf'],
    ['EULA/12/eula.rtf', null], ['', null], [undefined, null], ['https://x.example/eula.rtf', null], ['//server/share/eula', null],
    ['/opt/../etc/passwd', null], ['/opt/eula\0.rtf', null],
  ];
  for (const [path, want] of cases) assert.equal(fileUrlFromPath(path), want, String(path));
});

test('only web addresses count as links to open outside', () => {
  const cases = [['http://a.example/', true], ['https://a.example/x?y', true], ['javascript:alert(1)', false], ['file:///etc/passwd', false],
    ['quorin://run/1', false], ['//cdn.example/x', false], ['', false], [undefined, false], ['HTTPS://A.EXAMPLE/', true]];
  for (const [url, want] of cases) assert.equal(isWebUrl(url), want, String(url));
});
