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
const SIGN_IN_SECONDS = 20;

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

// Pointer and keys through the display server's test extension, as a
// player's would arrive: the launcher's window gets them from the server like
// any other input. Only lower-case letters, digits, blanks and Return.
class TestInput {
  static async open(displayName) {
    const self = new TestInput();
    const number = displayName.replace(/^:/, '').split('.')[0];
    self.socket = require('net').connect(`/tmp/.X11-unix/X${number}`);
    self.received = Buffer.alloc(0);
    self.wake = null;
    self.socket.on('data', (data) => {
      self.received = Buffer.concat([self.received, data]);
      if (self.wake) self.wake();
    });
    await new Promise((resolve, reject) => { self.socket.once('connect', resolve); self.socket.once('error', reject); });
    // Connection set-up, little-endian, protocol 11.0, no authorisation.
    const setup = Buffer.alloc(12);
    setup.write('l', 0, 'ascii');
    setup.writeUInt16LE(11, 2);
    self.socket.write(setup);
    const answer = await self.read(8);
    if (answer[0] !== 1) fail('the display refused the connection');
    const data = await self.read(answer.readUInt16LE(6) * 4);
    const minKeycode = data[26], maxKeycode = data[27];
    // QueryExtension "XTEST" gives the extension's request code.
    const query = Buffer.alloc(16);
    query[0] = 98;
    query.writeUInt16LE(4, 2);
    query.writeUInt16LE(5, 4);
    query.write('XTEST', 8, 'ascii');
    self.socket.write(query);
    const reply = await self.read(32);
    if (reply[0] !== 1 || reply[8] !== 1) fail('the display has no test extension');
    self.major = reply[9];
    // GetKeyboardMapping: the key code of each key symbol (first column).
    const mapping = Buffer.alloc(8);
    mapping[0] = 101;
    mapping.writeUInt16LE(2, 2);
    mapping[4] = minKeycode;
    mapping[5] = maxKeycode - minKeycode + 1;
    self.socket.write(mapping);
    const head = await self.read(32);
    const perKeycode = head[1];
    const symbols = await self.read(head.readUInt32LE(4) * 4);
    self.keycodes = new Map();
    for (let k = 0; k <= maxKeycode - minKeycode; k++) {
      const symbol = symbols.readUInt32LE(k * perKeycode * 4);
      if (symbol && !self.keycodes.has(symbol)) self.keycodes.set(symbol, minKeycode + k);
    }
    return self;
  }

  async read(bytes) {
    while (this.received.length < bytes) {
      await new Promise((resolve, reject) => {
        this.wake = resolve;
        this.socket.once('error', reject);
        this.socket.once('close', () => reject(new Error('the display closed the connection')));
      });
    }
    const head = this.received.subarray(0, bytes);
    this.received = this.received.subarray(bytes);
    return head;
  }

  // FakeInput: 2/3 key down/up, 4/5 button down/up, 6 motion (on the pointer's screen).
  fake(type, detail, x = 0, y = 0) {
    const request = Buffer.alloc(36);
    request[0] = this.major;
    request[1] = 2;
    request.writeUInt16LE(9, 2);
    request[4] = type;
    request[5] = detail;
    request.writeInt16LE(x, 24);
    request.writeInt16LE(y, 26);
    this.socket.write(request);
  }

  // GetInputFocus answers only once the requests before it are done.
  async sync() {
    const request = Buffer.alloc(4);
    request[0] = 43;
    request.writeUInt16LE(1, 2);
    this.socket.write(request);
    for (;;) {
      const message = await this.read(32);
      if (message[0] === 1) return;
    }
  }

  // The pointer goes out of the way afterwards, since the server draws it
  // into the screen.
  async click(x, y) {
    this.fake(6, 0, x, y);
    this.fake(4, 1);
    this.fake(5, 1);
    this.fake(6, 0, 1279, 799);
    await this.sync();
  }

  async type(text) {
    for (const c of text) {
      const symbol = c === '\n' ? 0xff0d : c.charCodeAt(0);
      const keycode = this.keycodes.get(symbol);
      if (!keycode) fail(`no key gives ${JSON.stringify(c)}`);
      this.fake(2, keycode);
      this.fake(3, keycode);
    }
    await this.sync();
  }

  close() {
    this.socket.destroy();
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

// A control request of the simulator, over its own test authority.
function controlGet(info, operation) {
  const https = require('https');
  return new Promise((resolve, reject) => {
    https.get(info.controlUrl + operation, { ca: fs.readFileSync(info.caFile) }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch (e) {
          reject(e);
        }
      });
    }).on('error', reject);
  });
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
  let input = null;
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
