#!/usr/bin/env node
// The main job: QuorinLauncher from an optimised build, set up as a player's
// installed launcher, against the demo platform. It drives a player's road
// in a virtual display (sign in, the games, a game's page, its licence
// agreement, the download, the installed game, playing it, the settings, the
// diagnostics report), leaves a picture of each screen with a one-line
// caption in the demo folder, and quits the launcher as a player would.
// With QUORIN_DEMO_SECONDS=0 it leaves the launcher open for a person
// instead: on the person's display, or in a virtual one shown through a VNC
// server when there is none. Nothing it writes lives outside the demo folder.
// Usage: road.js BUILD_FOLDER
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawn, spawnSync, execFileSync } = require('child_process');
const harness = require('../../tests/launcher/harness');
const platform = require('./platform');
const { encode } = require('./xwd-to-png');

const {
  sleep, fail, place, stageProgram, startDisplay, TestInput, countNear, readScreen, processesUnder, waitForExit,
  launcherEnv, writeConfig, SIGN_IN_GREEN, boxDiffers, changedIn, greenShare, watcher, onScreen, signIn, asPlayer, playerUser,
} = harness;
const { ACCOUNT, KNOWN, OWNED, PATCHED, AGREEMENT, EULA_HTML } = platform;

const top = path.resolve(__dirname, '../..');
const BOOT_SECONDS = 60;
// A button's green under the pointer or with the focus.
const FOCUSED_GREEN = [19, 144, 96];
const EXIT_SECONDS = 30;

function usage(message) {
  process.stderr.write(`road.js: ${message}\nusage: road.js BUILD_FOLDER (QUORIN_DEMO_SECONDS unset, or 0 to keep the launcher open)\n`);
  process.exit(2);
}

// The programs of the build, where the build puts them.
function programsOf(build) {
  const files = {
    launcherBin: 'launcher/app/QuorinLauncher', helperBin: 'helper/QuorinHelper', reporterBin: 'reporter/QuorinReporter',
    updaterBin: 'updater/QuorinUpdater', locPackMaker: 'launcher/shell/shell_loc_pack_maker', contentPack: 'launcher/content.dch',
    packMaker: 'launcher/host/resources/host_page_pack_maker',
  };
  const found = {};
  for (const [key, rel] of Object.entries(files)) {
    found[key] = path.join(build, rel);
    if (!fs.existsSync(found[key])) fail(`no ${rel} in ${build}`);
  }
  return found;
}

// The launcher's folder as an installer leaves it, its platform, its home.
async function setUp(work, bins) {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(path.join(work, 'fb'), { recursive: true });
  const program = stageProgram(work, { top, ...bins });
  place(bins.updaterBin, path.join(program, 'QuorinUpdater'));
  const sim = await platform.startPlatform();
  writeConfig(program, sim.info);
  platform.writeGameInfo(program);
  platform.writeMediaPack(work, program, bins.packMaker);
  platform.writeRatingPack(work, program, bins.packMaker);
  const env = launcherEnv(work, sim.info);
  // A player's home has a desktop (the diagnostics report goes there).
  fs.mkdirSync(path.join(env.HOME, 'Desktop'), { recursive: true });
  return { program, sim, env };
}

// Started as root, the launcher runs as the unprivileged player, whose the
// demo folder becomes: its page is never rendered as root.
function startLauncher(work, program, env) {
  const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
  const launcher = spawn(path.join(program, 'QuorinLauncher'), [], asPlayer(work, { env, stdio: ['ignore', out, out] }));
  fs.closeSync(out);
  return launcher;
}

async function stopLauncher(launcher) {
  if (!launcher || launcher.exitCode !== null || launcher.signalCode !== null) return;
  launcher.kill('SIGTERM');
  if (await waitForExit(launcher, EXIT_SECONDS) === undefined) {
    launcher.kill('SIGKILL');
    await waitForExit(launcher, 10);
  }
}

// The log's lines at the levels Critical and Warning.
function warningsOf(logFile) {
  if (!fs.existsSync(logFile)) return [];
  return fs.readFileSync(logFile, 'utf8').split('\n').filter((l) => /\{(Critical|Warning)\}/.test(l));
}

// The player's road, with a picture of each screen.
async function road(work, bins, refused) {
  const { program, sim, env } = await setUp(work, bins);
  const fb = path.join(work, 'fb');
  const shots = [];
  let display = null;
  let input = null;
  let launcher = null;
  try {
    display = await startDisplay(fb);
    launcher = startLauncher(work, program, { ...env, DISPLAY: display.name });
    const screenFile = path.join(fb, 'Xvfb_screen0');
    const logFile = path.join(program, 'logs/LauncherLog.log');
    const readLog = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
    const screen = () => readScreen(screenFile);
    let view = null;
    const run = {
      screen,
      alive: () => { if (launcher.exitCode !== null || launcher.signalCode !== null) fail('the launcher ended on the way'); },
      keepScreen: () => { const s = screen(); if (s) fs.writeFileSync(path.join(work, 'failed.png'), encode(s)); },
    };
    const { waitFor, whenShown, clickWhenShown } = watcher(run, 60);
    // A picture once the window has stopped changing (pictures loaded,
    // animations done): the window's box, or a box given.
    const picture = async (name, caption, box = { left: view.x, top: view.y, width: view.width, height: view.height }) => {
      if (run.nudge) await run.nudge();
      let last = screen();
      await waitFor(`${name}: a still window`, async () => {
        await sleep(500);
        const now = screen();
        const still = changedIn(last, now, box) < 0.002;
        last = now;
        return still;
      });
      keep(name, caption, last, box);
    };
    const keep = (name, caption, shot, box) => {
      fs.writeFileSync(path.join(work, name + '.png'), encode(shot, box));
      shots.push(`${name}.png: ${caption}`);
      process.stdout.write(`- ${name}.png: ${caption}\n`);
    };
    // A picture of a screen that moves (a download), as it is.
    const snap = (name, caption) => keep(name, caption, screen(), { left: view.x, top: view.y, width: view.width, height: view.height });

    // The sign-in screen of a first start.
    await waitFor('the sign-in screen', () => countNear(screen(), SIGN_IN_GREEN, 12) >= 8000, BOOT_SECONDS);
    input = await TestInput.open(display.name);
    view = await input.mainWindow();
    if (!view) fail('no window on the screen');
    const { measureLayout } = await import(path.join(top, 'tests/launcher/page-layout.mjs'));
    const layout = onScreen(await measureLayout({ width: view.width, height: view.height, game: AGREEMENT.key,
      agreement: EULA_HTML, menus: true, content: platform.content() }), view);
    const click = (selector, options) => input.click(layout[selector].x, layout[selector].y, options);
    Object.assign(run, { layout, click });
    // A click that a busy page lets go by is given again, until what it
    // starts is seen.
    const clickUntil = async (selector, started, options) => {
      for (let attempt = 0; attempt < 4; attempt++) {
        await click(selector, options);
        for (const asked = Date.now(); Date.now() - asked < 8000; await sleep(250)) {
          if (await started()) return;
        }
      }
      run.keepScreen();
      fail(`a click on ${selector} started nothing`);
    };
    // The share of a box in a button's green, as it is drawn or with the
    // focus (a button just clicked).
    const buttonShare = (box) => {
      const s = screen();
      if (!s) return 0;
      const area = { left: Math.round(box.left), top: Math.round(box.top), right: Math.round(box.left + box.width), bottom: Math.round(box.top + box.height) };
      const all = (area.right - area.left) * (area.bottom - area.top);
      return Math.max(countNear(s, SIGN_IN_GREEN, 16, area), countNear(s, FOCUSED_GREEN, 16, area)) / all;
    };
    const logged = (mark, text) => () => readLog().slice(mark).includes(text);
    // The window sometimes keeps the frame of a change under way (a
    // button's colour part way) once the page has come to rest; a pointer
    // that passes over a title-bar button makes the page draw anew.
    run.nudge = async () => {
      const button = layout['#window-controls .maximize'];
      input.fake(6, 0, button.x, button.y);
      await input.sync();
      await sleep(300);
      input.fake(6, 0, 1279, 799);
      await input.sync();
    };
    const windowBox = { left: view.x, top: view.y, width: view.width, height: view.height };
    await picture('01-sign-in', 'The sign-in screen of a first start, over the platform\'s own background picture.');

    // The games list: the account's games in the bar, each with its icon.
    await signIn(input, click, ACCOUNT);
    await waitFor('the signed-in view', () => countNear(screen(), SIGN_IN_GREEN, 12) < 2000);
    const listed = KNOWN.filter((g) => OWNED.has(g.key) || g.visible);
    await waitFor('the games\' icons in the bar', () => listed.every((g) => boxDiffers(screen(), layout['#favorite-' + g.uuid])));
    const first = listed[0];
    await picture('02-games', `Signed in as "${ACCOUNT.username}": the games list in the bar on the left (${listed.map((g) => g.title.en).join(', ')}, ` +
      `each with its picture), and ${first.title.en}'s page, the first game's.`);

    // A game's page: the one that needs its licence agreement.
    let before = screen();
    await clickUntil('#favorite-' + AGREEMENT.uuid, () => changedIn(before, screen(), windowBox) > 0.1);
    await waitFor('the install button', () => buttonShare(layout['#cta-install']) > 0.6);
    await picture('03-game-page', `${AGREEMENT.title.en}'s page: its artwork, overview, facts, system requirements, its age ` +
      'ratings, news and the install button.');

    // Install: the licence agreement comes first.
    before = screen();
    await clickUntil('#cta-install', logged(readLog().length, 'Refresh Entitlements task added'));
    await whenShown('#accept-eula-button', before);
    await picture('04-licence-agreement', `${AGREEMENT.title.en}'s licence agreement, fetched from the platform before the first install.`);
    await click('#accept-eula');
    await waitFor('the accept button enabled', () => buttonShare(layout['#accept-eula-button']) > 0.5);
    await clickUntil('#accept-eula-button', () => buttonShare(layout['#accept-eula-button']) < 0.3);
    // The download, slowly enough to watch: each chunk answers a little later
    // than the one before.
    const chunks = sim.catalogue.files.filter((f) => f.product === AGREEMENT.productId).reduce((n, f) => n + f.chunk_count, 0);
    sim.inject(Array.from({ length: chunks }, (_, i) => ({ path: `/content/${AGREEMENT.productId}/*`, delayMs: 250 * (i + 1) })));
    const installShown = () => buttonShare(layout['#install-button']) > 0.6;
    await waitFor('the install options', async () => installShown() && (await sleep(400), installShown()));
    await clickUntil('#install-button', () => !installShown());
    // How far the download is: the share of the game's chunks served, while
    // the page shows its bar in the install button's place.
    const served = () => sim.requestLog({}).entries.filter((e) => e.path.startsWith(`/content/${AGREEMENT.productId}/`) &&
      e.status === 200).length / chunks;
    const barShown = () => buttonShare(layout['#cta-install']) < 0.5 && greenShare(screen(), layout['#cta-progress']) > 0.02;
    const bar = () => greenShare(screen(), layout['#cta-progress']);
    const firstBar = await waitFor('the download under way', () => { const p = served(); return p > 0.1 && p < 0.45 && barShown() && bar(); }, 90);
    await snap('05-download', `The download of ${AGREEMENT.title.en} under way: its bar in the install button's place, ` +
      'with the share done and the time left.');
    await waitFor('the download further on', () => served() < 0.95 && barShown() && bar() > firstBar + 0.15, 90);
    await snap('06-download-later', 'The same download seconds later: the bar has moved on.');
    sim.clearFaults();

    // Installed: the page offers Play.
    await waitFor('the play button', () => buttonShare(layout['#cta-play']) > 0.6 &&
      readLog().includes(`${AGREEMENT.title.en} Install Successfully`), 120);
    await picture('07-installed', `${AGREEMENT.title.en} installed: its page now offers Play and its options, with its ` +
      'message of the day, server status and patch notes.');

    // Play: the game's window counts its play time; the launcher logs it
    // when the game ends.
    const mark = readLog().length;
    await clickUntil('#cta-play', () => fs.existsSync(path.join(env.HOME, 'voidrunner.played')));
    const gameWindow = await waitFor('the game\'s window', async () => {
      const windows = await input.windows();
      return windows.find((w) => w.width < view.width / 2 && w.width > 50);
    });
    await sleep(3500);
    const both = union(view, gameWindow);
    const shownAt = await picture('08-playing', `${AGREEMENT.title.en} running: its window counts the time played, ` +
      'over the launcher, whose page shows the game running.', both).then(() => Date.now());
    const played = await waitFor('the game\'s end in the log', () => {
      const text = readLog().slice(mark);
      const line = text.split('\n').find((l) => l.includes('Time Played: '));
      return text.includes('Exit Product') && line && line.replace(/^.*Time Played: /, 'Time Played: ').trim();
    });
    shots[shots.length - 1] += ` When it ended the launcher logged "${played}".`;
    void shownAt;

    // The settings, from the menu under the logo.
    await waitFor('the game ready again', () => buttonShare(layout['#cta-play']) > 0.6);
    // Whether a test holds within some seconds (the launcher still running).
    const within = async (seconds, test) => {
      for (const began = Date.now(); Date.now() - began < seconds * 1000; await sleep(250)) {
        if (await test()) return true;
        run.alive();
      }
      return false;
    };
    // An entry of the menu under the logo. A menu that does not open, or an
    // entry's click that a busy page lets go by, is tried again: a click
    // beside the menu closes what is open.
    const menu = async (entry, started) => {
      for (let attempt = 0; attempt < 4; attempt++) {
        if (await started()) return;
        const closed = screen();
        await click('#logo-button', { stay: true });
        let last = null;
        const shown = await within(8, () => {
          const now = screen();
          const drawn = changedIn(closed, now, layout[entry]) > 0.3 && last && changedIn(last, now, layout[entry]) < 0.01;
          last = now;
          return drawn;
        });
        if (shown) {
          await click(entry);
          if (await within(8, started)) return;
        }
        if (await started()) return;
        await input.click(layout['#logo-button'].x + 450, layout['#logo-button'].y);
        await sleep(800);
      }
      run.keepScreen();
      fail(`${entry} in the menu started nothing`);
    };
    before = screen();
    await menu('#menu-settings', () => changedIn(before, screen(), layout['#rvn-global-settings-modal .cancel']) > 0.3);
    await whenShown('#rvn-global-settings-modal .cancel', before);
    await picture('09-settings', 'The launcher\'s settings: interface language, start with the system, start minimised.');
    await click('#rvn-global-settings-modal .cancel');

    // The diagnostics report for customer support.
    await sleep(800);
    before = screen();
    const diagnosed = readLog().length;
    await menu('#menu-diagnostics', logged(diagnosed, 'Diagnostics: Starting'));
    await waitFor('the diagnostics\' end', logged(diagnosed, 'Diagnostics: Complete'), 180);
    const report = findFile(path.join(env.HOME, 'Desktop'), 'QuorDiagnosticOutput.txt');
    if (!report) fail('the diagnostics wrote no report');
    const where = path.relative(work, report);
    if (await within(20, () => buttonShare(layout['#diagnostic-ok']) > 0.6)) {
      await picture('10-diagnostics', `The diagnostics run finished: its report for customer support is on the player's desktop (${where}).`);
      await click('#diagnostic-ok');
    } else {
      // The page is not told of the run's progress and end yet.
      await picture('10-diagnostics', `The diagnostics run: the launcher wrote its report for customer support (${where}); ` +
        'the page still shows the run under way, as it hears nothing of its progress or end.');
      await click('#rvn-diagnosticmodal .cancel');
    }
    // Quit as a player does, from the menu: the window goes.
    await sleep(800);
    const rest = screen();
    const ended = () => launcher.exitCode !== null || launcher.signalCode !== null;
    await menu('#menu-exit', () => ended() || !fs.existsSync(screenFile) || changedIn(rest, screen(), windowBox) > 0.5);
    const code = await waitForExit(launcher, EXIT_SECONDS);
    if (code !== 0) fail(`the launcher ended with ${code} on Exit`);
    const left = processesUnder(work);
    if (left.length) fail('processes left behind:\n  ' + left.join('\n  '));
  } catch (e) {
    shots.push(`(the road stopped: ${e.message})`);
    throw e;
  } finally {
    // What the platform refused on the way (a healthy platform refuses nothing).
    refused.push(...sim.requestLog({}).entries.filter((e) => !(e.status >= 200 && e.status < 400))
      .map((e) => `${e.method} ${e.path}${e.query ? '?' + e.query : ''}: ${e.status}`));
    fs.writeFileSync(path.join(work, 'README.txt'),
      'The main job\'s pictures of a player\'s road through the launcher, one screen each:\n\n' + shots.join('\n') + '\n');
    if (input) input.close();
    await stopLauncher(launcher);
    if (display) {
      display.server.kill('SIGTERM');
      await waitForExit(display.server, 10);
    }
    await sim.stop();
  }
  return program;
}

// A virtual display for a person: an X server that only holders of its
// cookie may use, shown through a VNC server on loopback with a password of
// its own. The VNC server comes from Debian's packages when it is missing.
async function virtualDisplayForAPerson(work) {
  if (spawnSync('sh', ['-c', 'command -v x11vnc'], { stdio: 'ignore' }).status !== 0) {
    process.stdout.write('Installing Debian\'s x11vnc to show the virtual display...\n');
    const sudo = process.getuid() === 0 ? [] : ['sudo'];
    const installed = spawnSync(sudo.length ? 'sudo' : 'apt-get',
      [...(sudo.length ? ['apt-get'] : []), 'install', '-y', '-qq', '--no-install-recommends', 'x11vnc'],
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
    if (installed.status !== 0) fail(`x11vnc could not be installed: ${String(installed.stderr).trim()}`);
  }
  const secrets = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-demo-display-'));
  const authority = path.join(secrets, 'Xauthority');
  fs.writeFileSync(authority, '', { mode: 0o600 });
  const cookie = crypto.randomBytes(16).toString('hex');
  const addCookie = (name) => execFileSync('xauth', ['-q', '-f', authority, 'source', '-'], { input: `add ${name} . ${cookie}\n` });
  // The server takes every cookie of its file, whatever display it names.
  addCookie(':0');
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-auth', authority],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const name = await new Promise((resolve, reject) => {
    let text = '';
    server.on('exit', (code) => reject(new Error('the virtual display ended with ' + code)));
    server.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(':' + text.trim()); });
  });
  server.removeAllListeners('exit');
  addCookie(name);
  const password = crypto.randomBytes(6).toString('base64').replace(/[+/]/g, 'x').slice(0, 8);
  const passwordFile = path.join(secrets, 'vnc-password');
  fs.writeFileSync(passwordFile, password + '\n', { mode: 0o600 });
  const vnc = spawn('x11vnc', ['-display', name, '-auth', authority, '-localhost', '-forever', '-shared', '-quiet',
    '-passwdfile', 'rm:' + passwordFile], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    vnc.on('exit', (code) => reject(new Error('the VNC server ended with ' + code)));
    vnc.stdout.on('data', (d) => { text += d; const m = /PORT=(\d+)/.exec(text); if (m) resolve(Number(m[1])); });
  });
  vnc.removeAllListeners('exit');
  return {
    name, authority, port, password,
    async stop() {
      for (const child of [vnc, server]) {
        child.kill('SIGTERM');
        await waitForExit(child, 10);
      }
      fs.rmSync(secrets, { recursive: true, force: true });
    },
  };
}

// The launcher against the demo platform until the person quits it. Once
// Ashfall is installed the platform publishes its newer build, which comes by
// patches when the person checks for updates.
async function keepOpen(work, bins) {
  const { program, sim, env } = await setUp(work, bins);
  let display = null;
  let launcher = null;
  try {
    const own = { ...env };
    if (process.env.DISPLAY) {
      own.DISPLAY = process.env.DISPLAY;
      // The person's display takes the person's cookie, not the demo home's.
      const authority = process.env.XAUTHORITY || path.join(os.homedir(), '.Xauthority');
      if (fs.existsSync(authority)) own.XAUTHORITY = cookieForPlayer(env, authority, own.DISPLAY);
      process.stdout.write(`The launcher opens on your display ${own.DISPLAY}.\n`);
    } else {
      display = await virtualDisplayForAPerson(work);
      Object.assign(own, { DISPLAY: display.name, XAUTHORITY: cookieForPlayer(env, display.authority, display.name) });
      process.stdout.write(`No display here: the launcher runs in a virtual one. Connect a VNC viewer to 127.0.0.1:${display.port} ` +
        `(password ${display.password}); from another machine, through "ssh -L ${display.port}:127.0.0.1:${display.port}".\n`);
    }
    process.stdout.write(`Sign in as "${ACCOUNT.username}", password "${ACCOUNT.password}". Quit the launcher with Exit in the menu ` +
      'under its logo (or Ctrl-C here).\n');
    launcher = startLauncher(work, program, own);
    const stop = () => { if (launcher.exitCode === null && launcher.signalCode === null) launcher.kill('SIGTERM'); };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
    const logFile = path.join(program, 'logs/LauncherLog.log');
    let published = false;
    const watch = setInterval(() => {
      if (published || !fs.existsSync(logFile)) return;
      if (fs.readFileSync(logFile, 'utf8').includes(`${PATCHED.title.en} Install Successfully`)) {
        published = true;
        platform.publishUpdate(sim);
        process.stdout.write(`The platform now has a newer build of ${PATCHED.title.en}: "Check for updates" in its options brings it by patches.\n`);
      }
    }, 2000);
    const code = await new Promise((resolve) => launcher.once('exit', (c, signal) => resolve(signal || c)));
    clearInterval(watch);
    process.stdout.write(`The launcher ended (${code}). Its log: ${logFile}\n`);
  } finally {
    await stopLauncher(launcher);
    if (display) await display.stop();
    await sim.stop();
  }
}

// The cookie of one display where the launcher may read it: run as the
// player (started as root), a copy of that display's alone in the demo home.
function cookieForPlayer(env, authority, display) {
  if (!playerUser()) return authority;
  const own = path.join(env.HOME, '.Xauthority');
  execFileSync('xauth', ['-q', '-f', authority, 'extract', own, display], { stdio: 'ignore' });
  return own;
}

function union(a, b) {
  const left = Math.min(a.x, b.x), topEdge = Math.min(a.y, b.y);
  const right = Math.max(a.x + a.width, b.x + b.width), bottom = Math.max(a.y + a.height, b.y + b.height);
  return { left, top: topEdge, width: right - left, height: bottom - topEdge };
}

function findFile(folder, name) {
  let entries = [];
  try {
    entries = fs.readdirSync(folder, { withFileTypes: true });
  } catch {
    return null;
  }
  for (const e of entries) {
    const full = path.join(folder, e.name);
    if (e.isFile() && e.name === name) return full;
    if (e.isDirectory() && !e.isSymbolicLink()) {
      const found = findFile(full, name);
      if (found) return found;
    }
  }
  return null;
}

main().catch((e) => {
  process.stderr.write('road.js: ' + e.message + '\n');
  process.exit(1);
});

async function main() {
  const build = process.argv[2];
  if (!build || process.argv.length > 3) usage('give the build folder');
  const seconds = process.env.QUORIN_DEMO_SECONDS;
  if (seconds !== undefined && seconds !== '' && seconds !== '0') usage('QUORIN_DEMO_SECONDS is 0 (keep the launcher open) or unset');
  const bins = programsOf(path.resolve(build));
  const work = path.join(path.resolve(build), 'demo');
  if (seconds === '0') {
    await keepOpen(work, bins);
    return;
  }
  const began = Date.now();
  const refused = [];
  const program = await road(work, bins, refused);
  const log = path.join(program, 'logs/LauncherLog.log');
  const warnings = warningsOf(log);
  if (refused.length) process.stdout.write(`The platform refused:\n  ${refused.join('\n  ')}\n`);
  process.stdout.write(`The player's road took ${((Date.now() - began) / 1000).toFixed(0)} s; the launcher quit cleanly.\n` +
    `Pictures: ${work}/*.png, captions in ${path.join(work, 'README.txt')}\nLog: ${log}\n` +
    (warnings.length ? `Warnings and errors in the log:\n  ${warnings.join('\n  ')}\n` : 'The log holds no warning or error.\n'));
}
