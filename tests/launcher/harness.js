'use strict';
// What the tests of the real launcher share: the program folder set up as an
// installed launcher, the local platform, a virtual display of their own, the
// display server's test input, pixel questions about the window, and the
// launcher's environment (its own home, registry and trusted test authority).
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { decode } = require('../../tools/demo/xwd-to-png.js');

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

function stageProgram(work, { top, launcherBin, helperBin, reporterBin, locPackMaker, contentPack }) {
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

// The local platform in a process of its own: the demo platform, or the
// simulator with a catalogue description file.
function startSimulator(top, catalogue = null) {
  const args = catalogue ? [path.join(top, 'tools/platform-sim/sim.js'), '--catalogue', catalogue]
    : [path.join(top, 'tools/demo/platform.js')];
  const sim = spawn(process.execPath, [...args, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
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
    self.broken = null;
    self.socket.on('data', (data) => {
      self.received = Buffer.concat([self.received, data]);
      if (self.wake) self.wake();
    });
    const broken = (error) => {
      self.broken = self.broken || error;
      if (self.wake) self.wake();
    };
    self.socket.on('error', broken);
    self.socket.on('close', () => broken(new Error('the display closed the connection')));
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
    // The first screen's root window follows the vendor text and the formats.
    self.root = data.readUInt32LE(32 + Math.ceil(data.readUInt16LE(16) / 4) * 4 + 8 * data[21]);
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
      if (this.broken) throw this.broken;
      await new Promise((resolve) => { this.wake = resolve; });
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

  // The window that has the keyboard: 0 none, 1 whichever is under the
  // pointer, else a window's id.
  async focus() {
    const request = Buffer.alloc(4);
    request[0] = 43;
    request.writeUInt16LE(1, 2);
    this.socket.write(request);
    for (;;) {
      const message = await this.read(32);
      if (message[0] === 1) return message.readUInt32LE(8);
    }
  }

  // The pointer goes out of the way afterwards, since the server draws it
  // into the screen.
  // With stay, the pointer stays (a menu that closes when the pointer
  // leaves it).
  async click(x, y, { stay = false } = {}) {
    this.fake(6, 0, x, y);
    this.fake(4, 1);
    this.fake(5, 1);
    if (!stay) this.fake(6, 0, 1279, 799);
    await this.sync();
  }

  // Without a window manager no window has the keyboard until a click
  // activates one, a moment later; keys before that go to the screen's root,
  // so typing waits for it.
  async type(text, seconds = 30) {
    const deadline = Date.now() + seconds * 1000;
    for (let focus = await this.focus(); focus <= 1 || focus === this.root; focus = await this.focus()) {
      if (Date.now() > deadline) fail(`no window took the keyboard within ${seconds} s`);
      await sleep(50);
    }
    for (const c of text) {
      const symbol = c === '\n' ? 0xff0d : c.charCodeAt(0);
      const keycode = this.keycodes.get(symbol);
      if (!keycode) fail(`no key gives ${JSON.stringify(c)}`);
      this.fake(2, keycode);
      this.fake(3, keycode);
    }
    await this.sync();
  }

  // One request with a reply; events before it are skipped. A refused
  // request fails, or gives null when it may be (a window gone meanwhile).
  async ask(opcode, window, { mayFail = false } = {}) {
    const request = Buffer.alloc(8);
    request[0] = opcode;
    request.writeUInt16LE(2, 2);
    request.writeUInt32LE(window, 4);
    this.socket.write(request);
    for (;;) {
      const head = await this.read(32);
      if (head[0] === 0) {
        if (mayFail) return null;
        fail(`the display refused request ${opcode} (error ${head[1]})`);
      }
      if (head[0] !== 1) continue;
      const extra = head.readUInt32LE(4) * 4;
      return extra ? Buffer.concat([head, await this.read(extra)]) : head;
    }
  }

  // The top-level windows shown on the screen, {x, y, width, height}; one
  // that goes while they are read is left out.
  async windows() {
    const tree = await this.ask(15, this.root);
    const found = [];
    for (let i = 0; i < tree.readUInt16LE(16); i++) {
      const id = tree.readUInt32LE(32 + i * 4);
      const attributes = await this.ask(3, id, { mayFail: true });
      if (!attributes || attributes[26] !== 2) continue;
      const geometry = await this.ask(14, id, { mayFail: true });
      if (!geometry) continue;
      found.push({ x: geometry.readInt16LE(12), y: geometry.readInt16LE(14),
        width: geometry.readUInt16LE(16), height: geometry.readUInt16LE(18) });
    }
    return found;
  }

  // The largest window shown on the screen: without a window manager, the
  // launcher's main window at its own place and size.
  async mainWindow() {
    let best = null;
    for (const box of await this.windows()) {
      if (!best || box.width * box.height > best.width * best.height) best = box;
    }
    return best;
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

// The green of the page's buttons (sign-in, install, play).
const SIGN_IN_GREEN = [24, 177, 114];

// Whether a box of the screen holds more than one colour (something drawn).
function boxDiffers(s, box) {
  if (!s || !box) return false;
  const { rgb, width } = s;
  const at = (x, y) => ((Math.round(y) * width) + Math.round(x)) * 3;
  const first = at(box.left + 3, box.top + 3);
  let differ = 0;
  for (let y = box.top + 2; y < box.top + box.height - 2; y += 2) {
    for (let x = box.left + 2; x < box.left + box.width - 2; x += 2) {
      const i = at(x, y);
      if (Math.abs(rgb[i] - rgb[first]) + Math.abs(rgb[i + 1] - rgb[first + 1]) + Math.abs(rgb[i + 2] - rgb[first + 2]) > 40) differ++;
    }
  }
  return differ > 20;
}

// The share of a box's pixels (every other row and column) that changed.
function changedIn(before, after, box) {
  if (!before || !after) return 0;
  let changed = 0, all = 0;
  for (let y = Math.round(box.top); y < box.top + box.height; y += 2) {
    for (let x = Math.round(box.left); x < box.left + box.width; x += 2) {
      const i = (y * before.width + x) * 3;
      all++;
      if (Math.abs(before.rgb[i] - after.rgb[i]) + Math.abs(before.rgb[i + 1] - after.rgb[i + 1]) +
          Math.abs(before.rgb[i + 2] - after.rgb[i + 2]) > 20) changed++;
    }
  }
  return all ? changed / all : 0;
}

// The share of a box in the button green.
function greenShare(s, box) {
  if (!s) return 0;
  const area = { left: Math.round(box.left), top: Math.round(box.top),
    right: Math.round(box.left + box.width), bottom: Math.round(box.top + box.height) };
  return countNear(s, SIGN_IN_GREEN, 16, area) / ((area.right - area.left) * (area.bottom - area.top));
}

// Waiting on a running launcher. waitFor polls a condition of its effects or
// its window until it holds, and fails (keeping a picture) when the launcher
// has ended or the time is up; whenShown waits until a control that appears
// (a modal's, a menu's) is drawn and has stopped moving, clickWhenShown then
// clicks it. `run` gives
// screen(), alive(), keepScreen(), and once the page is measured, layout and
// click(selector); a nudge() of its own, if any, runs every few seconds of a
// wait.
function watcher(run, stepSeconds = 30) {
  const waitFor = async (what, test, seconds = stepSeconds) => {
    const deadline = Date.now() + seconds * 1000;
    let nudged = Date.now();
    for (;;) {
      run.alive();
      const value = await test();
      if (value) return value;
      if (Date.now() > deadline) {
        run.keepScreen();
        fail(`${what}: not within ${seconds} s`);
      }
      if (run.nudge && Date.now() - nudged > 3000) {
        await run.nudge();
        nudged = Date.now();
      }
      await sleep(250);
    }
  };
  const whenShown = async (selector, before) => {
    const box = run.layout[selector];
    let last = null;
    await waitFor(`${selector} shown`, () => {
      const now = run.screen();
      const shown = changedIn(before, now, box) > 0.3 && last && changedIn(last, now, box) < 0.01;
      last = now;
      return shown;
    });
  };
  const clickWhenShown = async (selector, before) => {
    await whenShown(selector, before);
    await run.click(selector);
  };
  return { waitFor, whenShown, clickWhenShown };
}

// The page's boxes (measured by page-layout.mjs) where the window shows them.
function onScreen(layout, view) {
  for (const box of Object.values(layout)) {
    box.left += view.x;
    box.x += view.x;
    box.top += view.y;
    box.y += view.y;
  }
  return layout;
}

// Sign in on the sign-in screen. The first click gives the window the
// keyboard; a field takes keys once the click has reached the page.
async function signIn(input, click, { username, password }) {
  await click('#rvn-login-username');
  await sleep(1000);
  await click('#rvn-login-username');
  await sleep(300);
  await input.type(username);
  await click('#rvn-login-password');
  await sleep(300);
  await input.type(password + '\n');
}

// A control request of the simulator, over its own test authority.
function controlGet(info, operation) {
  return control(info, 'GET', operation);
}

function control(info, method, operation, body = null) {
  const https = require('https');
  return new Promise((resolve, reject) => {
    const text = body === null ? null : JSON.stringify(body);
    const request = https.request(info.controlUrl + operation, {
      method, ca: fs.readFileSync(info.caFile),
      headers: text === null ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) },
    }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        if (res.statusCode !== 200) {
          reject(new Error(`${method} ${operation}: ${res.statusCode} ${body}`));
          return;
        }
        try {
          resolve(JSON.parse(body));
        } catch (e) {
          reject(e);
        }
      });
    });
    request.on('error', reject);
    request.end(text === null ? undefined : text);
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
// browser with its profile in the launcher's per-user folder. Each is
// "<pid>: <command line>"; ignore leaves out the caller's own helpers.
function processesUnder(work, ignore = () => false) {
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
    if (commandLine.startsWith('Xvfb ') || commandLine.includes(process.argv[1]) || ignore(commandLine)) continue;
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

// A run's folder goes once it passed; a failed run's is kept with the
// launcher's last output (QUORIN_KEEP_WORK keeps every run's).
function endWork(work, passed) {
  if (passed && !process.env.QUORIN_KEEP_WORK) {
    fs.rmSync(work, { recursive: true, force: true });
    return;
  }
  const out = path.join(work, 'launcher.out');
  if (fs.existsSync(out)) process.stderr.write(fs.readFileSync(out, 'utf8').slice(-4000));
  process.stderr.write(`kept for a look: ${work}\n`);
}

// Started as root (as on CI), the tests run the launcher as the unprivileged
// user that scripts/setup makes: its page is never rendered as root, and a
// root launcher without a user who asked for the rights refuses to start.
const PLAYER = 'quorin-test';
let player;
function playerUser() {
  if (player !== undefined) return player;
  player = null;
  if (process.getuid() !== 0) return player;
  let entry = '';
  try {
    entry = execFileSync('getent', ['passwd', PLAYER], { encoding: 'utf8' }).trim();
  } catch {
    fail(`started as root, the tests run the launcher as the user ${PLAYER}, which does not exist: run scripts/setup`);
  }
  const [, , uid, gid] = entry.split(':');
  player = { uid: Number(uid), gid: Number(gid) };
  return player;
}

// The work folder becomes the player's, as an installation makes its folder;
// hard links to the build's own files stay root's (they need only be read).
function handOver(folder, user) {
  const walk = (at) => {
    const info = fs.lstatSync(at);
    if (info.isFile() && info.nlink > 1) return;
    fs.lchownSync(at, user.uid, user.gid);
    if (info.isDirectory()) for (const name of fs.readdirSync(at)) walk(path.join(at, name));
  };
  walk(folder);
}

// The spawn options of a process that runs as the player (the launcher, or
// what starts it): unchanged when the tests do not run as root. The folders
// (the work folder, or a list) become the player's; call it just before the
// start, so that what the test wrote there goes along.
function asPlayer(folders, options = {}) {
  const user = playerUser();
  if (!user) return options;
  for (const folder of [].concat(folders)) handOver(folder, user);
  return { ...options, uid: user.uid, gid: user.gid };
}

// The launcher's own home: per-user folders, the registry's root and the
// platform's test authority, trusted by the library through its setting and
// by the browser through the user's certificate database, as a machine that
// trusts that authority would.
function launcherEnv(work, info) {
  const home = path.join(work, 'home');
  fs.mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
  fs.chmodSync(home, 0o700);
  // A copy in the home: the simulator's own folder is closed to the player.
  let caFile = info.caFile;
  if (caFile) {
    caFile = path.join(home, 'platform-ca.pem');
    fs.copyFileSync(info.caFile, caFile);
    trustAuthority(home, caFile);
  }
  // pkexec needs an agent to ask the player; in its place the helper runs as
  // the player, named as pkexec would name them.
  const pkexec = path.join(work, 'bin-elevation', 'pkexec');
  fs.mkdirSync(path.dirname(pkexec), { recursive: true });
  fs.writeFileSync(pkexec, '#!/bin/sh\nPKEXEC_UID=$(id -u) exec "$@"\n', { mode: 0o755 });
  return {
    ...process.env,
    QUORIN_PKEXEC: pkexec,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    QUORIN_REGISTRY_ROOT: path.join(home, 'registry'),
    QUORIN_CA_FILE: caFile,
    QT_QPA_PLATFORM: 'xcb',
    // Mesa's JIT rasteriser: the plain one (softpipe) takes most of a core
    // for each frame of the window, so frames fall seconds behind on a busy
    // machine. The JIT hangs only under the sanitizers' slow unwinding on
    // allocation, which the launcher does not use (the Qt test programs do).
    GALLIUM_DRIVER: 'llvmpipe',
    // The X keyboard library reads bounded, unterminated texts, which strict
    // string checks take for overflows; the desktop bus and the GL driver,
    // unloaded by then, keep allocations until exit.
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'strict_string_checks=0', 'detect_leaks=0'].filter(Boolean).join(':'),
  };
}

// Chromium on Linux trusts the authorities of the user's NSS database.
function trustAuthority(home, caFile) {
  const db = path.join(home, '.pki/nssdb');
  fs.mkdirSync(db, { recursive: true, mode: 0o700 });
  execFileSync('certutil', ['-d', 'sql:' + db, '-N', '--empty-password'], { stdio: 'ignore' });
  execFileSync('certutil', ['-d', 'sql:' + db, '-A', '-t', 'C,,', '-n', 'Local platform test authority', '-i', caFile],
    { stdio: 'ignore' });
}

// The service addresses of the launcher's configuration file, all at the
// simulator: the library's servers, the web-app data service (whose "data"
// path the page adds) and the sites the page links to.
function writeConfig(program, info) {
  fs.writeFileSync(path.join(program, 'RVNCfg.cfg'),
    `UserServerUrl:${info.adminUrl}\nBuildInfoUrl:${info.buildInfoUrl}\nRVSUrl:${info.rvsUrl}\n` +
    `QWADataUrl:${info.url}qwa/\nAccountsUrl:${info.url}accounts/\nModsUrl:${info.url}mods/\n`);
}

module.exports = {
  sleep, fail, place, stageProgram, startSimulator, startDisplay, TestInput, boxOf, changedPixels, countNear,
  controlGet, control, readScreen, processesUnder, waitForExit, launcherEnv, trustAuthority, writeConfig,
  SIGN_IN_GREEN, boxDiffers, changedIn, greenShare, watcher, onScreen, signIn, asPlayer, playerUser, endWork,
};
