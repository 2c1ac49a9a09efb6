#!/usr/bin/env node
// The real QuorinLauncher, set up as an installed launcher against the local
// platform, in a virtual display: its page must boot inside it (the loader
// gives way to the sign-in screen, seen in the window's pixels), a click on
// the window must reach the page, and a SIGTERM must end the launcher cleanly
// with none of its browser left.
// Usage: launcher_page_check.js SOURCE_DIR WORK_ROOT QuorinLauncher QuorinHelper QuorinReporter
//        shell_loc_pack_maker content.dch [--without-browser] [switch...]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

const [top, workRoot, launcherBin, helperBin, reporterBin, locPackMaker, contentPack, ...rest] =
  process.argv.slice(2);
// "--without-browser": no browser program to be found; the run must go on
// without its page and still end cleanly.
const withoutBrowser = rest[0] === '--without-browser';
const switches = withoutBrowser ? rest.slice(1) : rest;
if (!contentPack) {
  process.stderr.write('usage: launcher_page_check.js SOURCE_DIR WORK_ROOT LAUNCHER HELPER REPORTER LOC_MAKER CONTENT_PACK\n');
  process.exit(2);
}
const { decode, convert } = require(path.join(top, 'tools/demo/xwd-to-png.js'));

// The sign-in button's green; the loader shows it only in a thin ring.
const SIGN_IN_GREEN = [24, 177, 114];
const SIGN_IN_PIXELS = 8000;
const BOOT_SECONDS = 40;
const EXIT_SECONDS = 30;
const INPUT_SECONDS = 10;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function fail(message) {
  throw new Error(message);
}

// Hard links keep the copies cheap; the program's folder is its real path, so
// a symbolic link would not do.
function place(source, target) {
  try {
    fs.linkSync(source, target);
  } catch {
    fs.copyFileSync(source, target);
  }
  fs.chmodSync(target, 0o755);
}

function stageProgram(work) {
  const program = path.join(work, 'program');
  fs.mkdirSync(program, { recursive: true });
  place(launcherBin, path.join(program, 'QuorinLauncher'));
  place(helperBin, path.join(program, 'QuorinHelper'));
  place(reporterBin, path.join(program, 'QuorinReporter'));
  const languages = path.join(work, 'languages');
  fs.mkdirSync(languages);
  execFileSync(process.execPath, [path.join(top, 'tools/demo/make-language-files.mjs'), languages]);
  execFileSync(locPackMaker, [languages, path.join(program, 'loc.dch')], {
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: 'ignore',
  });
  fs.copyFileSync(contentPack, path.join(program, 'content.dch'));
  // The other packs and data files start empty, as on a fresh install.
  for (const name of ['gameinfo.dat', 'gameinfo.cch', 'gamemedia.dch', 'rating.dch']) {
    fs.writeFileSync(path.join(program, name), '');
  }
  return program;
}

function startSimulator() {
  const sim = spawn(process.execPath,
    [path.join(top, 'tools/platform-sim/sim.js'), '--catalogue', path.join(top, 'tools/demo/catalogue.json'),
      '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    sim.on('error', reject);
    sim.on('exit', (code) => reject(new Error('the simulator ended with ' + code)));
    sim.stdout.on('data', (data) => {
      text += data;
      const end = text.indexOf('\n');
      if (end < 0) return;
      sim.stdout.removeAllListeners('data');
      sim.removeAllListeners('exit');
      resolve({ sim, info: JSON.parse(text.slice(0, end)) });
    });
  });
}

// A virtual display of our own. The server picks a free display number and
// tells it (xvfb-run -a guesses one, which parallel tests can both take).
function startDisplay(fb) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-fbdir', fb, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let text = '';
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error('the virtual display ended with ' + code)));
    server.stdio[3].on('data', (data) => {
      text += data;
      if (!text.includes('\n')) return;
      server.removeAllListeners('exit');
      resolve({ server, name: ':' + text.trim() });
    });
  });
}

// A pointer click through the display server's test extension, as a player's
// would arrive: the launcher's window gets it from the server like any other.
async function clickAt(displayName, x, y, away) {
  const net = require('net');
  const number = displayName.replace(/^:/, '').split('.')[0];
  const socket = net.connect(`/tmp/.X11-unix/X${number}`);
  let received = Buffer.alloc(0);
  let wake = null;
  socket.on('data', (data) => {
    received = Buffer.concat([received, data]);
    if (wake) wake();
  });
  const read = async (bytes) => {
    while (received.length < bytes) {
      await new Promise((resolve, reject) => {
        wake = resolve;
        socket.once('error', reject);
        socket.once('close', () => reject(new Error('the display closed the connection')));
      });
    }
    const head = received.subarray(0, bytes);
    received = received.subarray(bytes);
    return head;
  };
  try {
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
    // Connection set-up, little-endian, protocol 11.0, no authorisation.
    const setup = Buffer.alloc(12);
    setup.write('l', 0, 'ascii');
    setup.writeUInt16LE(11, 2);
    socket.write(setup);
    const answer = await read(8);
    if (answer[0] !== 1) fail('the display refused the connection');
    await read(answer.readUInt16LE(6) * 4);
    // QueryExtension "XTEST" gives the extension's request code.
    const name = Buffer.from('XTEST');
    const query = Buffer.alloc(8 + 8);
    query[0] = 98;
    query.writeUInt16LE(4, 2);
    query.writeUInt16LE(name.length, 4);
    name.copy(query, 8);
    socket.write(query);
    const reply = await read(32);
    if (reply[0] !== 1 || reply[8] !== 1) fail('the display has no test extension');
    const major = reply[9];
    // FakeInput: motion to (x, y) on the pointer's screen, button 1 down and
    // up, then the pointer out of the way (the server draws it into the screen).
    const fake = (type, detail, rootX = 0, rootY = 0) => {
      const request = Buffer.alloc(36);
      request[0] = major;
      request[1] = 2;
      request.writeUInt16LE(9, 2);
      request[4] = type;
      request[5] = detail;
      request.writeInt16LE(rootX, 24);
      request.writeInt16LE(rootY, 26);
      return request;
    };
    socket.write(Buffer.concat([fake(6, 0, x, y), fake(4, 1), fake(5, 1), fake(6, 0, away.x, away.y)]));
    // GetInputFocus answers only once the requests before it are done.
    const sync = Buffer.alloc(4);
    sync[0] = 43;
    sync.writeUInt16LE(1, 2);
    socket.write(sync);
    for (;;) {
      const message = await read(32);
      if (message[0] === 1) break;
    }
  } finally {
    socket.destroy();
  }
}

// The box of the rows that hold at least minRow pixels near a colour (the
// button, not the logo's thin ring of the same green).
function boxOf(screen, [r, g, b], tolerance, minRow) {
  const box = { left: Infinity, top: Infinity, right: -1, bottom: -1 };
  const { rgb, width, height } = screen;
  for (let y = 0; y < height; y++) {
    let count = 0, left = Infinity, right = -1;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      if (Math.abs(rgb[i] - r) <= tolerance && Math.abs(rgb[i + 1] - g) <= tolerance &&
          Math.abs(rgb[i + 2] - b) <= tolerance) {
        count++;
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
    if (count < minRow) continue;
    box.left = Math.min(box.left, left);
    box.right = Math.max(box.right, right);
    box.top = Math.min(box.top, y);
    box.bottom = Math.max(box.bottom, y);
  }
  return box;
}

// How many pixels of a square differ between two screens.
function changedPixels(before, after, cx, cy, half) {
  let changed = 0;
  for (let y = cy - half; y <= cy + half; y++) {
    for (let x = cx - half; x <= cx + half; x++) {
      const i = (y * before.width + x) * 3;
      if (Math.abs(before.rgb[i] - after.rgb[i]) + Math.abs(before.rgb[i + 1] - after.rgb[i + 1]) +
          Math.abs(before.rgb[i + 2] - after.rgb[i + 2]) > 60) {
        changed++;
      }
    }
  }
  return changed;
}

// Pixels near a colour, in the whole screen or in an area (right and bottom excluded).
function countNear(screen, [r, g, b], tolerance, area = null) {
  const { rgb, width, height } = screen;
  const { left, top, right, bottom } = area || { left: 0, top: 0, right: width, bottom: height };
  let count = 0;
  for (let y = top; y < Math.min(bottom, height); y++) {
    for (let x = left; x < Math.min(right, width); x++) {
      const i = (y * width + x) * 3;
      if (Math.abs(rgb[i] - r) <= tolerance && Math.abs(rgb[i + 1] - g) <= tolerance &&
          Math.abs(rgb[i + 2] - b) <= tolerance) {
        count++;
      }
    }
  }
  return count;
}

function readScreen(file) {
  try {
    return decode(fs.readFileSync(file));
  } catch {
    return null;  // not written yet
  }
}

// Processes whose command line names the work folder: the launcher, and the
// browser with its profile in the launcher's per-user folder.
function processesUnder(work) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let commandLine = '';
    try {
      commandLine = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').replace(/\0/g, ' ');
    } catch {
      continue;
    }
    // The display's server is this script's own, ended last.
    if (commandLine.startsWith('Xvfb ') || commandLine.includes('launcher_page_check.js')) continue;
    if (commandLine.includes(work)) {
      found.push(`${entry}: ${commandLine.slice(0, 160)}`);
    }
  }
  return found;
}

function waitForExit(child, seconds) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(undefined), seconds * 1000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

async function main() {
  fs.mkdirSync(workRoot, { recursive: true });
  const work = fs.mkdtempSync(path.join(workRoot, 'launcher-page-'));
  let sim = null;
  let display = null;
  let launcher = null;
  let passed = false;
  try {
    const program = stageProgram(work);
    const started = await startSimulator();
    sim = started.sim;
    const { info } = started;
    fs.writeFileSync(path.join(program, 'RVNCfg.cfg'),
      `UserServerUrl:${info.adminUrl}\nBuildInfoUrl:${info.buildInfoUrl}\nRVSUrl:${info.rvsUrl}\n`);

    const home = path.join(work, 'home');
    const fb = path.join(work, 'fb');
    fs.mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
    fs.chmodSync(home, 0o700);
    fs.mkdirSync(fb);
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      QUORIN_REGISTRY_ROOT: path.join(home, 'registry'),
      QUORIN_CA_FILE: info.caFile,
      QT_QPA_PLATFORM: 'xcb',
      // Mesa's JIT rasteriser and the sanitizers' unwinding do not mix; the
      // plain software rasteriser draws the same frames.
      GALLIUM_DRIVER: 'softpipe',
      // The X keyboard library reads bounded, unterminated texts, which strict
      // string checks take for overflows; the desktop bus and the GL driver,
      // unloaded by then, keep allocations until exit.
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'strict_string_checks=0', 'detect_leaks=0'].filter(Boolean).join(':'),
    };
    if (withoutBrowser) {
      env.PATH = path.join(work, 'bin');
      fs.mkdirSync(env.PATH);
    }
    const launched = Date.now();
    display = await startDisplay(fb);
    const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
    launcher = spawn(path.join(program, 'QuorinLauncher'), switches,
      { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] });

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
      for (;;) {
        if (launcher.exitCode !== null || launcher.signalCode !== null) fail('the launcher ended without its browser');
        const log = readLog();
        if (log.includes('The browser did not start') && log.includes('-=- Language: ')) break;
        if (Date.now() > deadline) fail(`the run did not go on without its browser within ${BOOT_SECONDS} s`);
        await sleep(250);
      }
      summary = 'ran on without its browser';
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
      await clickAt(display.name, box.x, box.y, { x: 1279, y: 799 });
      let changed = 0;
      const clicked = Date.now();
      while (Date.now() - clicked < INPUT_SECONDS * 1000) {
        await sleep(250);
        const after = readScreen(screenFile);
        if (after && (changed = changedPixels(before, after, box.x, box.y, 6)) >= 20) break;
      }
      keepScreen();
      if (changed < 20) fail(`a click on the box at (${box.x}, ${box.y}) changed ${changed} of its pixels`);
      summary = `page booted inside the launcher after ${((Date.now() - launched) / 1000).toFixed(1)} s ` +
        `(${green} pixels of the sign-in button, ${logo} of the logo), a click reached it`;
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
    if (passed) {
      fs.rmSync(work, { recursive: true, force: true });
    } else {
      const out = path.join(work, 'launcher.out');
      if (fs.existsSync(out)) process.stderr.write(fs.readFileSync(out, 'utf8').slice(-4000));
      process.stderr.write(`kept for a look: ${work}\n`);
    }
  }
}

main().catch((e) => {
  process.stderr.write('launcher_page_check: ' + e.message + '\n');
  process.exit(1);
});
