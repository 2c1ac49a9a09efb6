// Runs the built page in Debian's Chromium: the page from a loopback HTTP
// server, the content service and legal documents from the platform
// simulator, the launcher's side from the bridge double. Every request that
// leaves loopback is blocked and recorded.
import http from 'node:http';
import { readFileSync, existsSync, statSync, mkdirSync } from 'node:fs';
import { join, dirname, extname, normalize, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { scenario as makeScenario } from '../fixtures/scenario.js';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
export const root = join(here, '..', '..');
const dist = join(root, 'dist');
const table = readFileSync(join(root, '..', 'host', 'page-calls.json'), 'utf8');
const double = readFileSync(join(root, 'test', 'double', 'bridge-double.js'), 'utf8');
const { start: startSim } = require('../../../../tools/platform-sim/sim.js');
export const shotsDir = join(root, 'test-output');

const TYPES = { '.html': 'text/html', '.js': 'application/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.jpg': 'image/jpeg', '.png': 'image/png', '.woff': 'application/font-woff', '.woff2': 'font/woff2', '.ttf': 'application/x-font-ttf',
  '.eot': 'application/vnd.ms-fontobject', '.txt': 'text/plain' };

function ensureBuilt() {
  if (!existsSync(join(dist, 'build.txt'))) execFileSync(process.execPath, [join(root, 'build', 'build.js')], { stdio: 'inherit' });
}

function serveDist() {
  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = join(dir, 'chromium');
    if (existsSync(p)) return p;
  }
  throw new Error('chromium is not on PATH');
}

const LOOPBACK = /^(https?|wss?):\/\/(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?\//;
const LOCAL = (url) => LOOPBACK.test(url.href) || url.protocol === 'file:';

// One browser, page server and simulator for a test file.
export async function startSuite(t) {
  ensureBuilt();
  const [server, sim, browser] = await Promise.all([
    serveDist(),
    startSim({ http: true }),
    // A page opened from its files reads local files (the licence agreement
    // native code downloaded), as in the launcher.
    chromium.launch({ executablePath: chromiumPath(), headless: true, args: ['--disable-gpu', '--no-first-run', '--allow-file-access-from-files'] }),
  ]);
  const suite = {
    browser, sim,
    pageUrl: `http://127.0.0.1:${server.address().port}/index.html`,
    fileUrl: pathToFileURL(join(dist, 'index.html')).href,
    simUrl: sim.info.url,
    async close() {
      await browser.close();
      await sim.stop();
      await new Promise((r) => server.close(r));
    },
  };
  t.after(() => suite.close());
  return suite;
}

// Questions the tests ask the page about what it shows (window.__ui).
const UI_HELPERS = `window.__ui = {
  modalShown(id) {
    const e = document.getElementById(id);
    return Boolean(e) && getComputedStyle(e).display === 'flex' && e.querySelector('.rvn-modal').getBoundingClientRect().width > 100;
  },
  modalGone(id) { const e = document.getElementById(id); return !e || getComputedStyle(e).display === 'none'; },
  alertText() {
    const el = document.querySelector('#notification');
    return el && el.getBoundingClientRect().top >= 0 ? el.querySelector('.notification__message').textContent : null;
  },
  loaderHidden() { return getComputedStyle(document.querySelector('#rvn-loader-container')).display === 'none'; },
  text(selector) { const e = document.querySelector(selector); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null; },
};`;

// A fresh page with its own bridge double. `changes` adjusts the scenario.
// `fromFile` opens the page from its files, as the launcher does.
// `paused` stops the page's time until the test moves it, so a slow load
// cannot let the page's own timers run out before the test looks.
export async function openPage(suite, changes = {}, { clock = true, paused = false, width = 1280, height = 800, fromFile = false } = {}) {
  const context = await suite.browser.newContext({ viewport: { width, height } });
  const blocked = [];
  await context.route((url) => !LOCAL(url), (route) => {
    blocked.push(route.request().url());
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const scenario = makeScenario(suite.simUrl, changes);
  await page.addInitScript({ content: `window.__pageCallTable = ${table};\nwindow.__bridgeScenario = ${JSON.stringify(scenario)};\n${double}\n${UI_HELPERS}` });
  if (clock) await page.clock.install();
  if (clock && paused) await page.clock.pauseAt(new Date(Date.now() + 1000));
  if (changes.beforeLoad) await changes.beforeLoad(page);
  await page.goto(fromFile ? suite.fileUrl : suite.pageUrl);
  return { page, context, blocked, errors, close: () => context.close() };
}

export const bridge = (page, fn, arg) => page.evaluate(fn, arg);
export const calls = (page, name) => page.evaluate((n) => window.__bridge.callsOf(n), name);
export const violations = (page) => page.evaluate(() => window.__bridge.violations);

export async function signedOutReady(page) {
  await page.waitForSelector('#rvn-login-username', { state: 'visible' });
}

export async function signIn(page, user, password) {
  await signedOutReady(page);
  await page.fill('#rvn-login-username', user);
  await page.fill('#rvn-login-password', password);
  await page.click('#rvn-login-submit');
}

export async function shot(page, name) {
  if (!process.env.PAGE_SCREENSHOTS) return;
  mkdirSync(shotsDir, { recursive: true });
  // Let the animations end first, where the test holds the clock.
  await page.clock.runFor(700).catch(() => {});
  await page.screenshot({ path: join(shotsDir, name + '.png') });
}

// With the clock installed, time moves only when a test moves it: step it
// until the condition holds in the page.
export async function until(page, fn, arg, { stepMs = 100, maxMs = 30000 } = {}) {
  for (let waited = 0; waited <= maxMs; waited += stepMs) {
    if (await page.evaluate(fn, arg)) return waited;
    await page.clock.runFor(stepMs);
  }
  throw new Error('condition not met after ' + maxMs + ' ms of page time');
}

// Moves the page's clock in steps, letting the bridge's replies (tasks of
// their own) arrive between the steps.
export async function advance(page, ms, stepMs = 100) {
  for (let done = 0; done < ms; done += stepMs) {
    await page.clock.runFor(stepMs);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)).catch(() => {}));
  }
}
