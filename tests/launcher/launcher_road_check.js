#!/usr/bin/env node
// The player's road through the real QuorinLauncher against the local
// platform, in a virtual display, with input from the display server: first
// start, sign in, the games list, open a game, check the computer against its
// requirements once the hardware survey is done, accept its licence, start
// the download, pause, resume and abort it, install it with its progress,
// accept the platform's document before playing it, play it, update it to a
// newer build through patches, check and repair a damaged file, write the
// diagnostics report from the menu, uninstall it, reorder a favourite by
// dragging, hand an install link from a second start to the first, sign out.
// Each step is checked in the window's pixels and in its effects: the game
// folder against the platform's build, the platform's request log, the
// launcher's log and its state files.
// Usage: launcher_road_check.js SOURCE_DIR WORK_ROOT QuorinLauncher QuorinHelper QuorinReporter
//        shell_loc_pack_maker content.dch page_pack_maker
// QUORIN_KEEP_WORK=1 keeps the work folder (log, pictures) of a passing run too.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { spawn } = require('child_process');
const {
  sleep, fail, stageProgram, startDisplay, TestInput, countNear, readScreen, processesUnder, waitForExit,
  launcherEnv, writeConfig, asPlayer, SIGN_IN_GREEN, boxDiffers, changedIn, greenShare, onScreen, signIn, endWork,
} = require('./harness');

const [top, workRoot, launcherBin, helperBin, reporterBin, locPackMaker, contentPack, packMaker] = process.argv.slice(2);
if (!packMaker) {
  process.stderr.write('usage: launcher_road_check.js SOURCE_DIR WORK_ROOT LAUNCHER HELPER REPORTER LOC_MAKER CONTENT_PACK PACK_MAKER\n');
  process.exit(2);
}
const { convert } = require(path.join(top, 'tools/demo/xwd-to-png.js'));
const {
  ACCOUNT, KNOWN, OWNED, PATCHED, OLD_BUILD, NEW_BUILD, PATCHED_EULA, content, startPlatform, publishUpdate, writeGameInfo,
  writeRatingPack,
} = require(path.join(top, 'tools/demo/platform.js'));

const BOOT_SECONDS = 40;
// The uninstall dialog's button.
const UNINSTALL_RED = [184, 58, 50];
const STEP_SECONDS = 30;
const EXIT_SECONDS = 30;

// The road's game: the one with a newer build reached by patches.
const ROAD = PATCHED;

const sha224 = (bytes) => crypto.createHash('sha224').update(bytes).digest('hex').toUpperCase();

// The share of a box in any shade of the buttons' green: the button's own,
// its darker shade while it has the keyboard focus (a modal closed over it
// gives it back) or under the pointer, and the blends between them.
function greenishShare(s, box) {
  if (!s) return 0;
  const { rgb, width } = s;
  let green = 0, all = 0;
  for (let y = Math.round(box.top); y < box.top + box.height; y++) {
    for (let x = Math.round(box.left); x < box.left + box.width; x++) {
      const i = (y * width + x) * 3;
      all++;
      if (rgb[i + 1] > 120 && rgb[i + 1] > rgb[i] + 60 && rgb[i + 1] > rgb[i + 2] + 25) green++;
    }
  }
  return all ? green / all : 0;
}

// A big green button ready for a click.
function ready(s, box) {
  return greenishShare(s, box) > 0.6;
}

// The pixels of a box (every other row and column) in a light text colour.
// The loader that dims the page while the launcher answers leaves none: a
// modal's text shows over it, not the page's dimmed text.
function lightPixels(s, box) {
  if (!s) return 0;
  let light = 0;
  for (let y = Math.round(box.top); y < box.top + box.height; y += 2) {
    for (let x = Math.round(box.left); x < box.left + box.width; x += 2) {
      const i = (y * s.width + x) * 3;
      if (Math.min(s.rgb[i], s.rgb[i + 1], s.rgb[i + 2]) > 200) light++;
    }
  }
  return light;
}

function checkMode(file, mode) {
  const actual = fs.statSync(file).mode & 0o777;
  if (actual !== mode) fail(`${file} has mode ${actual.toString(8)}, not ${mode.toString(8)}`);
}

// The game's folder holds the build's files, byte for byte.
function checkFolder(sim, folder, build) {
  const files = sim.catalogue.files.filter((f) => f.build === build);
  for (const f of files) {
    const file = path.join(folder, f.name);
    if (!fs.existsSync(file)) fail(`${f.name} of build ${build} is not in the game's folder`);
    if (sha224(fs.readFileSync(file)) !== f.sha) fail(`${f.name} differs from build ${build}`);
  }
  return files.length;
}

function findFile(folder, name, skip = []) {
  if (skip.includes(folder)) return null;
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
      const found = findFile(full, name, skip);
      if (found) return found;
    }
  }
  return null;
}

async function main() {
  fs.mkdirSync(workRoot, { recursive: true });
  const work = fs.mkdtempSync(path.join(workRoot, 'launcher-road-'));
  let sim = null;
  let display = null;
  let launcher = null;
  let input = null;
  let passed = false;
  const steps = [];
  const began = Date.now();
  const step = (name) => {
    steps.push(`${name} ${((Date.now() - began) / 1000).toFixed(1)} s`);
    process.stdout.write(`- ${steps[steps.length - 1]}\n`);
  };
  try {
    const { measureLayout } = await import(path.join(__dirname, 'page-layout.mjs'));
    // The demo platform: the game's licence agreement is a file of the
    // platform that the launcher fetches before every install.
    sim = await startPlatform();
    const { info } = sim;
    const program = stageProgram(work, { top, launcherBin, helperBin, reporterBin, locPackMaker, contentPack });
    writeConfig(program, info);
    writeGameInfo(program);
    writeRatingPack(work, program, packMaker);
    const fb = path.join(work, 'fb');
    fs.mkdirSync(fb);
    const env = launcherEnv(work, info);
    const home = env.HOME;
    // A player's desktop, where the diagnostics report goes.
    const desktop = path.join(home, 'Desktop');
    fs.mkdirSync(desktop);

    display = await startDisplay(fb);
    const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
    launcher = spawn(path.join(program, 'QuorinLauncher'), [],
      asPlayer(work, { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] }));
    const screenFile = path.join(fb, 'Xvfb_screen0');
    const logFile = path.join(program, 'logs/LauncherLog.log');
    const readLog = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
    const keepScreen = (name = 'launcher') => {
      if (fs.existsSync(screenFile)) fs.writeFileSync(path.join(work, name + '.png'), convert(fs.readFileSync(screenFile)));
    };
    const alive = () => {
      if (launcher.exitCode !== null || launcher.signalCode !== null) fail('the launcher ended on the way');
    };
    // Waits for a condition of the launcher's effects (or its window).
    const waitFor = async (what, test, seconds = STEP_SECONDS) => {
      const deadline = Date.now() + seconds * 1000;
      for (;;) {
        alive();
        const value = await test();
        if (value) return value;
        if (Date.now() > deadline) {
          keepScreen();
          fail(`${what}: not within ${seconds} s`);
        }
        await sleep(250);
      }
    };
    const screen = () => readScreen(screenFile);
    const logSince = (mark) => readLog().slice(mark);
    // Waits until the window has shown the same picture for a second: a
    // modal fading out is over, and a picture taken now is the page's own
    // (a loaded machine may show no new frame for a few polls mid-fade).
    const settle = async (what) => {
      let still = null;
      let since = 0;
      await waitFor(what, () => {
        const now = screen();
        const whole = { left: view.x, top: view.y, width: view.width, height: view.height };
        if (!still || changedIn(still, now, whole) >= 0.001) {
          still = now;
          since = Date.now();
          return false;
        }
        return Date.now() - since >= 1000;
      });
    };

    // First start: the sign-in screen.
    await waitFor('the sign-in screen', () => {
      const s = screen();
      return s && countNear(s, SIGN_IN_GREEN, 12) >= 8000;
    }, BOOT_SECONDS);
    input = await TestInput.open(display.name);
    const view = await input.mainWindow();
    if (!view) fail('no window on the screen');
    const layout = onScreen(await measureLayout({ width: view.width, height: view.height, game: ROAD.key, content: content() }), view);
    const click = (selector) => input.click(layout[selector].x, layout[selector].y);
    // A control that appears (a modal's, a menu's) is clicked once it is drawn
    // and has stopped moving.
    const whenShown = async (selector, before) => {
      let last = null;
      await waitFor(`${selector} shown`, () => {
        const now = screen();
        const shown = changedIn(before, now, layout[selector]) > 0.3 && last && changedIn(last, now, layout[selector]) < 0.01;
        last = now;
        return shown;
      });
    };
    const clickWhenShown = async (selector, before) => {
      await whenShown(selector, before);
      await click(selector);
    };
    step(`first start: sign-in screen in a ${view.width}x${view.height} window`);

    await signIn(input, click, ACCOUNT);
    // The sign-in button's place, not the whole screen: the signed-in view
    // may show a game's green button at once.
    await waitFor('the signed-in view', () => greenShare(screen(), layout['#rvn-login-submit']) < 0.2);
    // The player's own folder and state file are closed to everyone else.
    const userFolder = path.join(env.XDG_DATA_HOME, 'Quorin Launcher');
    const userState = path.join(userFolder, 'clientuser.dat');
    await waitFor('the player\'s state file', () => fs.existsSync(userState));
    checkMode(userFolder, 0o700);
    checkMode(userState, 0o600);
    step('signed in');

    // The games list: the page read the catalogue from the content service
    // and the launcher gave it the games it knows and owns.
    await waitFor('the content service asked for the games', () => sim.requestLog({}).entries.some((e) =>
      e.path.includes('/entries') && /content_type=game/.test(e.query) && e.status === 200));
    // Every listed game has its place in the bar, the one not listed none.
    const listed = KNOWN.filter((g) => OWNED.has(g.key) || g.visible);
    await waitFor('the games in the bar', () => {
      const s = screen();
      return listed.every((g) => boxDiffers(s, layout['#favorite-' + g.uuid])) &&
        !boxDiffers(s, layout['#favorites-next']);
    });
    keepScreen('games-list');
    step(`games list: ${listed.length} games in the bar`);

    // Open the game: its page offers the install.
    await click('#favorite-' + ROAD.uuid);
    const ctaInstall = layout['#cta-install'];
    await waitFor('the install button', () => ready(screen(), ctaInstall));
    step('game page');

    // The system requirements: once the hardware survey has told the page it
    // is done (the page handed it the hardware list at its start), the check
    // compares this computer with the game's minimum and marks each row.
    const requirements = layout['#minimum table'];
    let before = screen();
    await click('#rvn-productsystemrequirements');
    await clickWhenShown('#check-system', before);
    const unchecked = screen();
    let checks = 1;
    await waitFor('the requirement check\'s marks', async () => {
      if (changedIn(unchecked, screen(), { ...requirements, left: requirements.left + requirements.width * 0.75,
        width: requirements.width * 0.25 }) > 0.01) return true;
      // The button waits for the survey's end; until then a click does nothing.
      if (checks < 20) {
        checks++;
        await click('#check-system');
      }
      await sleep(750);
      return false;
    });
    if (!readLog().includes('Launching DxDiag: dxdiag /dontskip /whql:off /treport.txt')) fail('the survey did not run');
    // Its failures (here: no hardware database yet) reach the platform.
    await waitFor('the survey\'s report at the platform', () => sim.requestLog({ path: '/rvn-user/collect_logdata/.json' })
      .entries.some((e) => e.body.includes('hardware.dch')));
    keepScreen('requirements');
    before = screen();
    await click('#rvn-systemrequirements-modal .close-button');
    await waitFor('the requirements closed', () => changedIn(before, screen(), requirements) > 0.3);
    await waitFor('the install button again', () => ready(screen(), ctaInstall));
    step(`requirements checked after the hardware survey (${checks} click${checks > 1 ? 's' : ''})`);

    // The licence agreement comes first: fetched from the platform into the
    // launcher's folder and shown; only its acceptance leads to the options.
    const eulaFile = path.join(program, 'EULA', String(ROAD.productId), PATCHED_EULA.name);
    // A green button is clicked once it is drawn green and has stopped
    // changing (a modal fades in over the one before).
    const clickWhenGreen = async (selector) => {
      let last = null;
      await waitFor(`${selector} ready`, () => {
        const now = screen();
        const ready = greenishShare(now, layout[selector]) > 0.5 && last && changedIn(last, now, layout[selector]) < 0.01;
        last = now;
        return ready;
      });
      await click(selector);
    };
    // A box is ticked once: a click that reached it changes the box (or
    // enables its button), or does what `ticked` sees where it is given;
    // only a click that did not is given again. The screen before the tick
    // is the caller's, for its button's change.
    const tick = async (box, button, ticked = null) => {
      const unticked = screen();
      for (let attempt = 0; ; attempt++) {
        await click(box);
        const clicked = Date.now();
        while (Date.now() - clicked < 8000) {
          const now = screen();
          if (ticked ? ticked(now)
            : changedIn(unticked, now, layout[box]) > 0.2 || changedIn(unticked, now, layout[button]) > 0.3) return unticked;
          await sleep(250);
        }
        if (attempt === 2) {
          keepScreen();
          fail(`${box} does not take the click`);
        }
      }
    };
    const acceptLicence = async (shownBefore) => {
      await whenShown('#accept-eula', shownBefore);
      if (!fs.existsSync(eulaFile) || fs.readFileSync(eulaFile, 'utf8') !== PATCHED_EULA.html) fail('the licence agreement is not in the launcher\'s folder');
      await waitFor('the licence agreement\'s text drawn', () => lightPixels(screen(), layout['#eula']) > 30, 10);
      // Its button is enabled (green) only once the box is ticked. The
      // loader that dims the page while the launcher fetches the game's icon
      // and agreement looks like the modal's coming to a box that waits for
      // a change: a click on it is lost.
      await tick('#accept-eula', '#accept-eula-button', (now) => greenishShare(now, layout['#accept-eula-button']) > 0.5);
      await clickWhenGreen('#accept-eula-button');
      // The install options follow.
      await clickWhenGreen('#install-button');
      await waitFor('the install options closed', () => greenishShare(screen(), layout['#install-button']) < 0.2);
    };
    // Start, pause, resume and abort a download: each chunk answers a second
    // later than the one before, so the bar moves steadily all through.
    const chunks = () => sim.requestLog({}).entries.filter((e) => e.path.startsWith(`/content/${ROAD.productId}/`)).length;
    sim.inject(Array.from({ length: 200 }, (_, i) => ({ path: `/content/${ROAD.productId}/*`, delayMs: 1000 * (i + 1) })));
    before = screen();
    await click('#cta-install');
    await acceptLicence(before);
    const progress = layout['#cta-progress'];
    const partly = (s) => {
      const share = greenShare(s, progress);
      return share > 0.02 && share < 0.9;
    };
    await waitFor('the download under way', () => partly(screen()) && chunks() > 0, 60);
    step('licence agreement accepted, download under way');
    // Paused, the bar stands still although the platform goes on answering.
    let shown = screen();
    await click('#cta-progress');
    let still = null;
    await waitFor('the download paused', async () => {
      const now = screen();
      if (!partly(now) || changedIn(shown, now, progress) < 0.02) return false;
      await sleep(5000);
      const later = screen();
      if (changedIn(now, later, progress) < 0.01 && partly(later)) return (still = later);
      return false;
    }, 60);
    const pausedShare = greenShare(still, progress);
    keepScreen('download-paused');
    await click('#cta-paused');
    await waitFor('the download going on', () => greenShare(screen(), progress) > pausedShare + 0.02, 60);
    step(`paused at ${Math.round(pausedShare * 100)}% and resumed`);
    shown = screen();
    await click('#cta-abort');
    await clickWhenShown('#confirm-abort', shown);
    await waitFor('the install button after the abort', () => ready(screen(), ctaInstall), 60);
    await sleep(3000);
    const askedAfterAbort = chunks();
    await sleep(4000);
    if (chunks() !== askedAfterAbort) fail('the aborted download goes on');
    if (readLog().includes(`${ROAD.title.en} Install Successfully`)) fail('the aborted download was installed');
    sim.clearFaults();
    step(`aborted after ${askedAfterAbort} chunk requests`);

    // Install, slowly enough to watch its progress: each chunk answers a
    // little later than the one before, so the bar moves in steps however
    // many of them the launcher asks for at once.
    sim.inject(Array.from({ length: 70 }, (_, i) => ({ path: `/content/${ROAD.productId}/*`, delayMs: 120 * (i + 1) })));
    before = screen();
    await click('#cta-install');
    await acceptLicence(before);
    // The progress shows: the button fills part way and its text counts.
    const seen = new Set();
    await waitFor('the progress of the download', () => {
      const share = greenShare(screen(), layout['#cta-progress']);
      if (share > 0.02 && share < 0.9) seen.add(Math.round(share * 20));
      return seen.size >= 2;
    }, 60);
    sim.clearFaults();
    const installed = await waitFor('the play button', () => {
      if (!ready(screen(), layout['#cta-play'])) return null;
      return findFile(work, ROAD.key, [path.join(work, 'rating')]);
    }, 60);
    const gameFolder = path.dirname(installed);
    checkFolder(sim, gameFolder, OLD_BUILD);
    if (!readLog().includes(`${ROAD.title.en} Install Successfully`)) fail('the log does not tell of the install');
    const gameState = path.join(program, 'clientgame.dat');
    if (!fs.existsSync(gameState)) fail('no game state file after the install');
    checkMode(gameState, 0o600);
    step(`installed into ${path.relative(work, gameFolder)} (progress seen at ${[...seen].map((n) => n * 5 + '%').join(', ')})`);

    // Play: the platform has a document for the player to accept first; then
    // the game runs and ends, and the launcher notes how long it ran.
    sim.inject({ path: '/rvn-user/rvs/vestra_lumo/legal_documents/required', status: 200, headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ items: [{ doctype: 'coc', full_name: 'Code of Conduct', id: 41, url: `${info.url}legal/conduct.html` }] }) });
    let mark = readLog().length;
    before = screen();
    await click('#cta-play');
    await whenShown('#accept-legal', before);
    await waitFor('the document\'s text drawn', () => boxDiffers(screen(), layout['#legaldoc-content']), 10);
    if (fs.existsSync(path.join(home, 'ashfall.played'))) fail('the game started before the document was accepted');
    keepScreen('legal-document');
    // Its button, enabled by the tick, is the document's own colour.
    await clickWhenShown('#continue-legal', await tick('#accept-legal', '#continue-legal'));
    await waitFor('the acceptance at the platform', () => sim.requestLog({ path: '/rvn-user/rvs/vestra_lumo/legal_documents/accept/41', method: 'POST' })
      .entries.length === 1);
    step('the platform\'s document accepted before the launch');
    await waitFor('the game ran', () => fs.existsSync(path.join(home, 'ashfall.played')));
    const played = await waitFor('the game\'s end in the log', () => {
      const text = logSince(mark);
      const line = text.split('\n').find((l) => l.includes('Time Played: '));
      return text.includes('Exit Product') && line;
    });
    await waitFor('the game ready again', () => ready(screen(), layout['#cta-play']));
    step(`played: ${played.replace(/^.*Time Played: /, '')}`);
    // The first launch set the game up through the elevated helper: its entry
    // in the machine's list of installed programs.
    const machineHive = path.join(env.QUORIN_REGISTRY_ROOT, 'HKEY_LOCAL_MACHINE');
    const installEntry = Buffer.from(`CurrentVersion\\Uninstall\\${ROAD.title.en}`);
    const hasInstallEntry = () => fs.existsSync(machineHive) && fs.readFileSync(machineHive).includes(installEntry);
    if (!hasInstallEntry()) fail('the first launch did not set the game up through the helper');

    // A newer build on the platform; asked for it, the launcher brings the
    // game up to it with patches of the changed files.
    // The options menu closes when the pointer leaves it, so the pointer
    // goes from the button down into the menu to the entry.
    const options = async (entry) => {
      const button = layout['#options-button'];
      const place = layout[entry];
      // A menu left open by the last entry (its leave came while it was
      // still sliding in, say) closes on a click beside it; only then is
      // the page's look without the menu known.
      await input.click(button.x + 450, button.y);
      await sleep(800);
      // The menu is open once it is drawn where the page puts it; a busy
      // page may take its time, or let a click go by.
      const closed = screen();
      const isOpen = () => changedIn(closed, screen(), layout['#options-menu']) > 0.3;
      for (let attempt = 0; !isOpen(); attempt++) {
        if (attempt === 4) {
          keepScreen();
          fail(`the options menu did not open for ${entry}`);
        }
        await input.click(button.x, button.y, { stay: true });
        const clicked = Date.now();
        while (!isOpen() && Date.now() - clicked < 8000) await sleep(200);
      }
      // The page dims itself while the launcher reads the game's options for
      // the menu, and a click then is lost: the entry is taken once the
      // page's Play button is bright again (twice in a row).
      let lit = false;
      await waitFor(`the page undimmed for ${entry}`, async () => {
        const now = ready(screen(), layout['#cta-play']);
        const both = lit && now;
        lit = now;
        if (!both) await sleep(150);
        return both;
      });
      await sleep(400);
      input.fake(6, 0, button.x, button.y + 20);
      input.fake(6, 0, place.x, place.y);
      await sleep(300);
      await click(entry);
    };
    // A menu entry's click that a busy page let go by is given again, until
    // what it starts is seen.
    const fromMenu = async (entry, started) => {
      for (let attempt = 0; ; attempt++) {
        await options(entry);
        const asked = Date.now();
        while (!started() && Date.now() - asked < 10000) await sleep(250);
        if (started()) return;
        console.log(`- ${entry}: the click started nothing in 10 s; given again`);
        if (attempt === 2) {
          keepScreen();
          fail(`${entry} in the options menu started nothing`);
        }
      }
    };
    const logged = (mark, text) => () => logSince(mark).includes(text);
    const matches = (build) => {
      try {
        checkFolder(sim, gameFolder, build);
        return true;
      } catch {
        return false;
      }
    };
    let since = sim.requestLog({}).last;
    const newer = publishUpdate(sim);
    await fromMenu('#check-update', logged(readLog().length, `Check Latest task added for branch ${ROAD.branchId} on product ${ROAD.productId}`));
    await waitFor('the update to the newer build', () => matches(NEW_BUILD) && ready(screen(), layout['#cta-play']), 60);
    const patches = sim.requestLog({ since }).entries.filter((e) => e.path.startsWith(`/content/patches/${ROAD.productId}/`));
    if (!patches.length) fail('the update fetched no patches');
    // The patched files' own chunks (those no other file has) stay unasked.
    const chunkNames = (f) => f.chunk_list.map((c) => c.sha);
    const older = new Set(newer.files.filter((f) => f.build === OLD_BUILD).flatMap(chunkNames));
    const patchedOnly = newer.files.filter((f) => f.build === NEW_BUILD && ['data/world.pak', 'readme.txt'].includes(f.name))
      .flatMap(chunkNames).filter((c) => !older.has(c));
    const asked = sim.requestLog({ since }).entries.filter((e) => patchedOnly.some((c) => e.path.endsWith('/' + c)));
    if (asked.length) fail(`the update downloaded patched files whole: ${asked.map((e) => e.path).join(', ')}`);
    step(`updated to build ${NEW_BUILD} with ${patches.length} patch requests`);

    // A damaged file: the check finds it and the launcher repairs it.
    const damaged = path.join(gameFolder, 'data/music.pak');
    const bytes = fs.readFileSync(damaged);
    bytes.fill(0x21, 1000, 5000);
    fs.writeFileSync(damaged, bytes);
    since = sim.requestLog({}).last;
    await fromMenu('#validate-files', logged(readLog().length, `Verify Branch task added for branch ${ROAD.branchId} on product ${ROAD.productId}`));
    await waitFor('the repair of the damaged file', () => matches(NEW_BUILD) && ready(screen(), layout['#cta-play']), 60);
    const refetched = sim.requestLog({ since }).entries.filter((e) => e.path.startsWith(`/content/${ROAD.productId}/`));
    if (!refetched.length) fail('the repair fetched nothing');
    step(`verified and repaired (${refetched.length} chunk requests)`);

    // The diagnostics report from the menu: its progress, then its end, and
    // the report on the desktop with the state of the game.
    before = screen();
    await input.click(layout['#logo-button'].x, layout['#logo-button'].y, { stay: true });
    await clickWhenShown('#menu-diagnostics', before);
    const report = path.join(desktop, 'QuorDiagnosticOutput.txt');
    await waitFor('the report\'s end in the page', () => {
      const now = screen();
      return changedIn(before, now, layout['#diagnostic-ok']) > 0.3 && greenShare(now, layout['#diagnostic-ok']) > 0.3;
    }, 180);
    if (!fs.existsSync(report)) fail('no diagnostics report on the desktop');
    const reportText = fs.readFileSync(report, 'utf8');
    const gameInfo = reportText.indexOf('====================\r\nGame Info\r\n====================\r\n');
    if (gameInfo < 0 || !reportText.slice(gameInfo).includes(`${ROAD.title.en}\r\n`) ||
        !reportText.slice(gameInfo).includes(`ID: ${ROAD.productId}\r\n`)) fail('the report\'s Game Info does not describe the game');
    keepScreen('diagnostics');
    before = screen();
    await click('#diagnostic-ok');
    await waitFor('the report\'s window closed', () => changedIn(before, screen(), layout['#rvn-diagnosticmodal .rvn-modal']) > 0.3);
    step(`diagnostics report written (${reportText.length} bytes)`);

    // Uninstall: the files go, the game can be installed again. The page
    // before it is the one without the report's window: taken while that
    // still faded out, its last change passed for the uninstall's window.
    await settle('the game page after the report');
    before = screen();
    // The dialog's overlay dims the page before the dialog is drawn: its
    // button is clicked once it shows in its red.
    const uninstallShown = () => {
      const box = layout['#uninstall-button'];
      const area = { left: Math.round(box.left), top: Math.round(box.top),
        right: Math.round(box.left + box.width), bottom: Math.round(box.top + box.height) };
      return countNear(screen(), UNINSTALL_RED, 16, area) > 0.5 * box.width * box.height;
    };
    await fromMenu('#options-uninstall', uninstallShown);
    await clickWhenShown('#uninstall-button', before);
    await waitFor('the uninstall', () => !fs.existsSync(path.join(gameFolder, ROAD.key)) &&
      ready(screen(), ctaInstall), 60);
    const left = sim.catalogue.files.filter((f) => f.product === ROAD.productId && fs.existsSync(path.join(gameFolder, f.name)));
    if (left.length) fail(`the uninstall left ${left.map((f) => f.name).join(', ')}`);
    if (hasInstallEntry()) fail('the uninstall left the game\'s entry in the installed programs');
    step('uninstalled');

    // Reordering a favourite by dragging: the game shown (its place in the
    // bar marked) is taken below its neighbour; the two places change looks
    // and the player's state file takes the new order.
    await (async () => {
      const places = listed.map((g) => layout['#favorite-' + g.uuid]).sort((p, q) => p.top - q.top);
      const from = places.indexOf(layout['#favorite-' + ROAD.uuid]);
      const to = from + 1 < places.length ? from + 1 : from - 1;
      const [a, b] = [places[from], places[to]];
      // The shown game's place is marked by a light ring around it; what is
      // inside (an icon, or the broken picture of one that failed late) is
      // the content's, and may change on its own.
      const marked = (sc, box) => {
        let light = 0, all = 0;
        const count = (x, y) => {
          const i = (Math.round(y) * sc.width + Math.round(x)) * 3;
          all++;
          if (sc.rgb[i] > 170 && sc.rgb[i + 1] > 170 && sc.rgb[i + 2] > 170) light++;
        };
        for (let d = 10; d < box.width - 10; d += 2) count(box.left + d, box.top + box.height + 1);
        for (let d = 10; d < box.height - 10; d += 2) count(box.left + box.width + 1, box.top + d);
        return light > all * 0.8;
      };
      // The page at rest first: the loader may dim it a while after the
      // uninstall, and a dimmed bar is like no other.
      await waitFor('the game page ready before the drag', () => ready(screen(), ctaInstall));
      await settle('the game page at rest before the drag');
      const shown = screen();
      keepScreen('favourite-before');
      if (!marked(shown, a) || marked(shown, b)) fail('the shown game\'s place in the bar is not marked apart from its neighbour\'s');
      const saved = fs.readFileSync(userState);
      // Below the neighbour's middle, or above it when the shown game is last.
      const target = { x: b.x, y: to > from ? b.top + b.height * 0.75 : b.top + b.height * 0.25 };
      input.fake(6, 0, a.x, a.y);
      input.fake(4, 1);
      await input.sync();
      for (let i = 1; i <= 12; i++) {
        input.fake(6, 0, Math.round(a.x + (target.x - a.x) * i / 12), Math.round(a.y + (target.y - a.y) * i / 12));
        await input.sync();
        await sleep(60);
      }
      await sleep(300);
      input.fake(5, 1);
      input.fake(6, 0, 1279, 799);
      await input.sync();
      await waitFor('the two places swapped in the bar', () => {
        const now = screen();
        return marked(now, b) && !marked(now, a);
      });
      await waitFor('the new order in the player\'s state file', () => !fs.readFileSync(userState).equals(saved));
      // Later steps find each game at its new place.
      const moved = listed.find((g) => layout['#favorite-' + g.uuid] === b);
      layout['#favorite-' + ROAD.uuid] = b;
      layout['#favorite-' + moved.uuid] = a;
      keepScreen('favourite-moved');
      step('reordering a favourite by dragging');
    })();

    // A link of the launcher's scheme started while it runs: the second start
    // hands it to the first and ends; the first asks for the install, which
    // begins with the licence agreement.
    before = screen();
    // The same player: the link pipe takes no other user's messages.
    const second = spawn(path.join(program, 'QuorinLauncher'), [`quorin://install/${ROAD.productId}`],
      asPlayer(work, { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] }));
    const secondCode = await waitForExit(second, EXIT_SECONDS);
    if (secondCode === undefined) {
      second.kill('SIGKILL');
      fail('the second start did not end');
    }
    if (secondCode !== 255) fail(`the second start ended with ${secondCode}`);
    await waitFor('the licence agreement for the link', () => {
      const now = screen();
      return changedIn(before, now, layout['#accept-eula']) > 0.3 && lightPixels(now, layout['#eula']) > 30;
    });
    // Its fade-in over: the close button takes the click.
    let fading = screen();
    await waitFor('the licence agreement drawn', () => {
      const now = screen();
      const still = changedIn(fading, now, layout['#rvn-eula-modal .close-button']) < 0.01;
      fading = now;
      return still;
    });
    before = screen();
    await click('#rvn-eula-modal .close-button');
    await waitFor('the licence agreement closed', () => changedIn(before, screen(), layout['#accept-eula']) > 0.3);
    // Once its fade is over, the game page is as it was.
    let settled = null;
    await waitFor('the game page after the link', () => {
      const now = screen();
      const still = ready(now, ctaInstall) && settled && changedIn(settled, now, { left: view.x, top: view.y, width: view.width, height: view.height }) < 0.001;
      settled = now;
      return still;
    });
    step('a link of a second start handed to the first');

    // Sign out: back to the sign-in screen.
    mark = readLog().length;
    before = screen();
    await input.click(layout['#logo-button'].x, layout['#logo-button'].y, { stay: true });
    await clickWhenShown('#menu-sign-out', before);
    await clickWhenShown('#confirm-sign-out', before);
    await waitFor('the sign-in screen again', () => greenShare(screen(), layout['#rvn-login-submit']) > 0.6);
    if (!logSince(mark).includes('Logout')) fail('the log does not tell of the sign-out');
    step('signed out');

    // The password is a secret: nothing the launcher writes holds it.
    for (const file of [logFile, path.join(work, 'launcher.out'), userState]) {
      if (fs.readFileSync(file).includes(ACCOUNT.password)) fail(`${path.basename(file)} holds the password`);
    }
    // A TERM from the session ends the launcher through its shutdown, its
    // browser and game with it.
    launcher.kill('SIGTERM');
    const code = await waitForExit(launcher, EXIT_SECONDS);
    if (code !== 0) fail(`the launcher ended with ${code} after SIGTERM`);
    const stray = processesUnder(work);
    if (stray.length) fail('processes left behind:\n  ' + stray.join('\n  '));
    process.stdout.write(`the player's road passed in ${((Date.now() - began) / 1000).toFixed(1)} s\n`);
    passed = true;
  } finally {
    if (input) input.close();
    if (launcher && launcher.exitCode === null && launcher.signalCode === null) {
      launcher.kill('SIGTERM');
      if (await waitForExit(launcher, EXIT_SECONDS) === undefined) {
        launcher.kill('SIGKILL');
        await waitForExit(launcher, 10);
      }
    }
    if (display) {
      display.server.kill('SIGTERM');
      await waitForExit(display.server, 10);
    }
    if (sim) await sim.stop();
    endWork(work, passed);
  }
}

main().catch((e) => {
  process.stderr.write('launcher_road_check: ' + e.message + '\n');
  process.exit(1);
});
