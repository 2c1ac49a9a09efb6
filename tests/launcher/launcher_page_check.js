#!/usr/bin/env node
// The real QuorinLauncher, set up as an installed launcher against the local
// platform, in a virtual display: its page must boot inside it (the loader
// gives way to the sign-in screen, seen in the window's pixels), a click on
// the window must reach the page, the player signs in with keys typed into it,
// and a SIGTERM must end the launcher cleanly with none of its browser left.
// Usage: launcher_page_check.js SOURCE_DIR WORK_ROOT QuorinLauncher QuorinHelper QuorinReporter
//        shell_loc_pack_maker content.dch [--without-browser] [switch...]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const [top, workRoot, launcherBin, helperBin, reporterBin, locPackMaker, contentPack, ...rest] =
  process.argv.slice(2);
// "--without-browser": no browser program to be found; the start must say so
// in an error box instead of showing a black window, and quit with its
// failure code once the box is closed.
const withoutBrowser = rest[0] === '--without-browser';
const switches = withoutBrowser ? rest.slice(1) : rest;
if (!contentPack) {
  process.stderr.write('usage: launcher_page_check.js SOURCE_DIR WORK_ROOT LAUNCHER HELPER REPORTER LOC_MAKER CONTENT_PACK\n');
  process.exit(2);
}
const { convert } = require(path.join(top, 'tools/demo/xwd-to-png.js'));

// The sign-in button's green; the loader shows it only in a thin ring.
const SIGN_IN_GREEN = [24, 177, 114];
const SIGN_IN_PIXELS = 8000;
const BOOT_SECONDS = 75;
const EXIT_SECONDS = 30;
const INPUT_SECONDS = 30;
const SIGN_IN_SECONDS = 30;

const {
  sleep, fail, stageProgram, startSimulator, startDisplay, TestInput, boxOf, changedPixels, countNear, controlGet,
  readScreen, processesUnder, waitForExit, launcherEnv, writeConfig, asPlayer, endWork,
} = require('./harness');

async function main() {
  fs.mkdirSync(workRoot, { recursive: true });
  const work = fs.mkdtempSync(path.join(workRoot, 'launcher-page-'));
  let sim = null;
  let display = null;
  let launcher = null;
  let input = null;
  let passed = false;
  try {
    const program = stageProgram(work, { top, launcherBin, helperBin, reporterBin, locPackMaker, contentPack });
    const started = await startSimulator(top);
    sim = started.sim;
    const { info } = started;
    writeConfig(program, info);

    const fb = path.join(work, 'fb');
    fs.mkdirSync(fb);
    const env = launcherEnv(work, info);
    if (withoutBrowser) {
      env.PATH = path.join(work, 'bin');
      fs.mkdirSync(env.PATH);
    }
    const launched = Date.now();
    display = await startDisplay(fb);
    const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
    launcher = spawn(path.join(program, 'QuorinLauncher'), switches,
      asPlayer(work, { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] }));

    const screenFile = path.join(fb, 'Xvfb_screen0');
    const logFile = path.join(program, 'logs/LauncherLog.log');
    const readLog = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
    const keepScreen = () => {
      if (fs.existsSync(screenFile)) fs.writeFileSync(path.join(work, 'launcher.png'), convert(fs.readFileSync(screenFile)));
    };
    const deadline = Date.now() + BOOT_SECONDS * 1000;
    let green = 0;
    let summary = '';
    if (withoutBrowser) {
      input = await TestInput.open(display.name);
      let windows = [];
      for (;;) {
        if (launcher.exitCode !== null || launcher.signalCode !== null) fail('the launcher ended before it said why');
        const log = readLog();
        windows = await input.windows();
        if (log.includes('The browser did not start') &&
            log.includes('The launcher cannot start: its browser did not start.') && windows.length) break;
        if (Date.now() > deadline) fail(`no error for the missing browser within ${BOOT_SECONDS} s`);
        await sleep(250);
      }
      await sleep(500);
      keepScreen();
      windows = await input.windows();
      // The box alone: the main window, which would stay black, is not shown.
      if (windows.length !== 1 || windows[0].width >= 1000) {
        fail(`windows shown besides the error: ${JSON.stringify(windows)}`);
      }
      const box = windows[0];
      input.fake(6, 0, box.x + Math.round(box.width / 2), box.y + Math.round(box.height / 2));
      await input.type('\n');
      const code = await waitForExit(launcher, EXIT_SECONDS);
      if (code === undefined) fail(`the launcher did not end within ${EXIT_SECONDS} s of its error box closing`);
      if (code !== 255) fail(`the launcher ended with ${code}, not with its start's failure code (-1)`);
      const left = processesUnder(work);
      if (left.length) fail('processes left behind:\n  ' + left.join('\n  '));
      passed = true;
      process.stdout.write(`without its browser: an error box (${box.width}x${box.height}), no main window; ` +
        'ended with -1 once it was closed\n');
      return;
    } else {
      // The boot: the loader first, then the sign-in screen once the page has
      // gathered its values and mounted its application.
      for (;;) {
        if (launcher.exitCode !== null || launcher.signalCode !== null) fail('the launcher ended before its page booted');
        const screen = readScreen(screenFile);
        if (screen) {
          green = countNear(screen, SIGN_IN_GREEN, 12);
          if (green >= SIGN_IN_PIXELS) break;
        }
        if (Date.now() > deadline) {
          keepScreen();
          fail(`no sign-in screen after ${BOOT_SECONDS} s (${green} pixels of its button's colour)`);
        }
        await sleep(500);
      }
      keepScreen();
      if (!readLog().includes('Host Browser: ')) fail('the log does not name the browser');

      // The navigation's logo is an image of the page's pack ("content.dch").
      const logo = countNear(readScreen(screenFile), SIGN_IN_GREEN, 40, { left: 0, top: 28, right: 200, bottom: 80 });
      if (logo < 40) fail(`the navigation shows no logo (${logo} pixels of its green)`);

      // Input: a click on "remember my username", just above the sign-in
      // button, ticks the box in the page.
      const before = readScreen(screenFile);
      const button = boxOf(before, SIGN_IN_GREEN, 12, 200);
      const box = { x: button.left + 6, y: button.top - 37 };
      input = await TestInput.open(display.name);
      await input.click(box.x, box.y);
      let changed = 0;
      const clicked = Date.now();
      while (Date.now() - clicked < INPUT_SECONDS * 1000) {
        await sleep(250);
        const after = readScreen(screenFile);
        if (after && (changed = changedPixels(before, after, box.x, box.y, 6)) >= 20) break;
      }
      keepScreen();
      if (changed < 20) fail(`a click on the box at (${box.x}, ${box.y}) changed ${changed} of its pixels`);

      // Sign-in with the simulator's default account: the form gives way to
      // the signed-in view.
      const middle = Math.round((button.left + button.right) / 2);
      await input.click(middle, button.top - 136);
      await input.type('player');
      await input.click(middle, button.top - 80);
      await input.type('correct horse\n');
      const signingIn = Date.now();
      let left = SIGN_IN_PIXELS;
      while (Date.now() - signingIn < SIGN_IN_SECONDS * 1000) {
        await sleep(250);
        const screen = readScreen(screenFile);
        if (screen && (left = countNear(screen, SIGN_IN_GREEN, 12)) < 2000) break;
      }
      await sleep(1500);
      keepScreen();
      if (left >= 2000) fail(`the sign-in screen stayed (${left} pixels of its button)`);
      // ...because the launcher signed the player in at the platform.
      const auth = await controlGet(info, 'log?path=/rvn-user/auth&method=POST');
      const signedIn = auth.entries.some((e) => e.status === 200 && JSON.parse(e.body || '{}').username === 'player');
      if (!signedIn) fail('the platform saw no sign-in of the player');
      // The password is a secret: nothing the launcher writes holds it.
      for (const file of [logFile, path.join(work, 'launcher.out')]) {
        if (fs.readFileSync(file, 'utf8').includes('correct horse')) fail(`${path.basename(file)} holds the password`);
      }
      summary = `page booted inside the launcher after ${((Date.now() - launched) / 1000).toFixed(1)} s ` +
        `(${green} pixels of the sign-in button, ${logo} of the logo), a click reached it, the player signed in`;
    }
    const booted = Date.now();

    // Ctrl-C or a TERM from the session ends the launcher through its shutdown.
    launcher.kill('SIGTERM');
    const code = await waitForExit(launcher, EXIT_SECONDS);
    if (code === undefined) fail(`the launcher did not end within ${EXIT_SECONDS} s of SIGTERM`);
    if (code !== 0) fail(`the launcher ended with ${code}`);
    const left = processesUnder(work);
    if (left.length) fail('processes left behind:\n  ' + left.join('\n  '));
    passed = true;
    process.stdout.write(`${summary}; ended with 0 ${((Date.now() - booted) / 1000).toFixed(1)} s after SIGTERM\n`);
  } finally {
    if (input) input.close();
    if (launcher && launcher.exitCode === null && launcher.signalCode === null) {
      launcher.kill('SIGKILL');
      await waitForExit(launcher, 10);
    }
    if (display) {
      display.server.kill('SIGTERM');
      await waitForExit(display.server, 10);
    }
    if (sim) {
      sim.stdin.end();
      await waitForExit(sim, 10);
    }
    endWork(work, passed);
  }
}

main().catch((e) => {
  process.stderr.write('launcher_page_check: ' + e.message + '\n');
  process.exit(1);
});
