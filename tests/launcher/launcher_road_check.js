#!/usr/bin/env node
// The player's road through the real QuorinLauncher against the local
// platform, in a virtual display, with input from the display server: first
// start, sign in, the games list, open a game, install it with its progress,
// play it, update it to a newer build through patches, check and repair a
// damaged file, uninstall it, sign out. Each step is checked in the window's
// pixels and in its effects: the game folder against the platform's build,
// the platform's request log, the launcher's log and its state files.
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
  launcherEnv, writeConfig, SIGN_IN_GREEN, boxDiffers, changedIn, greenShare, watcher, onScreen, signIn,
} = require('./harness');

const [top, workRoot, launcherBin, helperBin, reporterBin, locPackMaker, contentPack, packMaker] = process.argv.slice(2);
if (!packMaker) {
  process.stderr.write('usage: launcher_road_check.js SOURCE_DIR WORK_ROOT LAUNCHER HELPER REPORTER LOC_MAKER CONTENT_PACK PACK_MAKER\n');
  process.exit(2);
}
const { convert } = require(path.join(top, 'tools/demo/xwd-to-png.js'));
const {
  ACCOUNT, KNOWN, OWNED, PATCHED, OLD_BUILD, NEW_BUILD, content, startPlatform, publishUpdate, writeGameInfo, writeRatingPack,
} = require(path.join(top, 'tools/demo/platform.js'));

const BOOT_SECONDS = 40;
const STEP_SECONDS = 30;
const EXIT_SECONDS = 30;

// The road's game: the one with a newer build reached by patches.
const ROAD = PATCHED;

const sha224 = (bytes) => crypto.createHash('sha224').update(bytes).digest('hex').toUpperCase();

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

    display = await startDisplay(fb);
    const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
    launcher = spawn(path.join(program, 'QuorinLauncher'), [],
      { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] });
    const screenFile = path.join(fb, 'Xvfb_screen0');
    const logFile = path.join(program, 'logs/LauncherLog.log');
    const readLog = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
    const keepScreen = (name = 'launcher') => {
      if (fs.existsSync(screenFile)) fs.writeFileSync(path.join(work, name + '.png'), convert(fs.readFileSync(screenFile)));
    };
    const alive = () => {
      if (launcher.exitCode !== null || launcher.signalCode !== null) fail('the launcher ended on the way');
    };
    const screen = () => readScreen(screenFile);
    const run = { screen, alive, keepScreen: () => keepScreen() };
    const { waitFor, clickWhenShown } = watcher(run, STEP_SECONDS);
    const logSince = (mark) => readLog().slice(mark);

    // First start: the sign-in screen.
    await waitFor('the sign-in screen', () => {
      const s = screen();
      return s && countNear(s, SIGN_IN_GREEN, 12) >= 8000;
    }, BOOT_SECONDS);
    input = await TestInput.open(display.name);
    const view = await input.mainWindow();
    if (!view) fail('no window on the screen');
    const { measureLayout } = await import(path.join(__dirname, 'page-layout.mjs'));
    const layout = await measureLayout({ width: view.width, height: view.height, game: ROAD.key, content: content() });
    onScreen(layout, view);
    const click = (selector) => input.click(layout[selector].x, layout[selector].y);
    Object.assign(run, { layout, click });
    step(`first start: sign-in screen in a ${view.width}x${view.height} window`);

    // Sign in.
    await signIn(input, click, ACCOUNT);
    await waitFor('the signed-in view', () => countNear(screen(), SIGN_IN_GREEN, 12) < 2000);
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
    await waitFor('the install button', () => greenShare(screen(), ctaInstall) > 0.6);
    step('game page');

    // Install, slowly enough to watch its progress: each chunk answers a
    // little later than the one before, so the bar moves in steps however
    // many of them the launcher asks for at once.
    sim.inject(Array.from({ length: 70 }, (_, i) => ({ path: `/content/${ROAD.productId}/*`, delayMs: 120 * (i + 1) })));
    let before = screen();
    await click('#cta-install');
    // The loader dims the page while the launcher fetches the game's icon and
    // agreement; the dialog's own button is green once it is there.
    await waitFor('the install options', () => greenShare(screen(), layout['#install-button']) > 0.6);
    await clickWhenShown('#install-button', before);
    // The progress shows: the button fills part way and its text counts.
    const seen = new Set();
    await waitFor('the progress of the download', () => {
      const share = greenShare(screen(), layout['#cta-progress']);
      if (share > 0.02 && share < 0.9) seen.add(Math.round(share * 20));
      return seen.size >= 2;
    }, 60);
    sim.clearFaults();
    const installed = await waitFor('the play button', () => {
      if (greenShare(screen(), layout['#cta-play']) < 0.6) return null;
      return findFile(work, ROAD.key, [path.join(work, 'rating')]);
    }, 60);
    const gameFolder = path.dirname(installed);
    checkFolder(sim, gameFolder, OLD_BUILD);
    if (!readLog().includes(`${ROAD.title.en} Install Successfully`)) fail('the log does not tell of the install');
    const gameState = path.join(program, 'clientgame.dat');
    if (!fs.existsSync(gameState)) fail('no game state file after the install');
    checkMode(gameState, 0o600);
    step(`installed into ${path.relative(work, gameFolder)} (progress seen at ${[...seen].map((n) => n * 5 + '%').join(', ')})`);

    // Play: the game runs and ends, and the launcher notes how long it ran.
    let mark = readLog().length;
    await click('#cta-play');
    await waitFor('the game ran', () => fs.existsSync(path.join(home, 'ashfall.played')));
    const played = await waitFor('the game\'s end in the log', () => {
      const text = logSince(mark);
      const line = text.split('\n').find((l) => l.includes('Time Played: '));
      return text.includes('Exit Product') && line;
    });
    await waitFor('the game ready again', () => greenShare(screen(), layout['#cta-play']) > 0.6);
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
    await waitFor('the update to the newer build', () => matches(NEW_BUILD) && greenShare(screen(), layout['#cta-play']) > 0.6, 60);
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
    await waitFor('the repair of the damaged file', () => matches(NEW_BUILD) && greenShare(screen(), layout['#cta-play']) > 0.6, 60);
    const refetched = sim.requestLog({ since }).entries.filter((e) => e.path.startsWith(`/content/${ROAD.productId}/`));
    if (!refetched.length) fail('the repair fetched nothing');
    step(`verified and repaired (${refetched.length} chunk requests)`);

    // Uninstall: the files go, the game can be installed again.
    before = screen();
    await fromMenu('#options-uninstall', () => changedIn(before, screen(), layout['#uninstall-button']) > 0.3);
    await clickWhenShown('#uninstall-button', before);
    await waitFor('the uninstall', () => !fs.existsSync(path.join(gameFolder, ROAD.key)) &&
      greenShare(screen(), ctaInstall) > 0.6, 60);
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
      // Two boxes alike: under 3 % of their pixels apart.
      const alike = (s1, box1, s2, box2) => {
        let apart = 0, all = 0;
        for (let dy = 2; dy < box1.height - 2; dy += 2) {
          for (let dx = 2; dx < box1.width - 2; dx += 2) {
            const i = (Math.round(box1.top + dy) * s1.width + Math.round(box1.left + dx)) * 3;
            const j = (Math.round(box2.top + dy) * s2.width + Math.round(box2.left + dx)) * 3;
            all++;
            if (Math.abs(s1.rgb[i] - s2.rgb[j]) + Math.abs(s1.rgb[i + 1] - s2.rgb[j + 1]) +
                Math.abs(s1.rgb[i + 2] - s2.rgb[j + 2]) > 30) apart++;
          }
        }
        return apart < all * 0.03;
      };
      const shown = screen();
      if (alike(shown, a, shown, b)) fail('the shown game\'s place in the bar looks like its neighbour\'s');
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
        return alike(shown, a, now, b) && alike(shown, b, now, a);
      });
      await waitFor('the new order in the player\'s state file', () => !fs.readFileSync(userState).equals(saved));
      // Later steps find each game at its new place.
      const moved = listed.find((g) => layout['#favorite-' + g.uuid] === b);
      layout['#favorite-' + ROAD.uuid] = b;
      layout['#favorite-' + moved.uuid] = a;
      keepScreen('favourite-moved');
      step('reordering a favourite by dragging');
    })();

    // Sign out: back to the sign-in screen.
    mark = readLog().length;
    before = screen();
    await input.click(layout['#logo-button'].x, layout['#logo-button'].y, { stay: true });
    await clickWhenShown('#menu-sign-out', before);
    await clickWhenShown('#confirm-sign-out', before);
    await waitFor('the sign-in screen again', () => countNear(screen(), SIGN_IN_GREEN, 12) >= 8000);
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
    if (passed && !process.env.QUORIN_KEEP_WORK) {
      fs.rmSync(work, { recursive: true, force: true });
    } else {
      const out = path.join(work, 'launcher.out');
      if (fs.existsSync(out)) process.stderr.write(fs.readFileSync(out, 'utf8').slice(-4000));
      process.stderr.write(`kept for a look: ${work}\n`);
    }
  }
}

main().catch((e) => {
  process.stderr.write('launcher_road_check: ' + e.message + '\n');
  process.exit(1);
});
