#!/usr/bin/env node
// Starts the installed launcher against the local platform again and again,
// each start in a virtual display of its own, and times each from its start
// to the first frame of its page painted into its window (the window's
// pixels, not the launcher's word for it). A start that has not drawn within
// the bound is kept for a look: its log, its protocol trace, a picture of
// its screen and where each of its threads waits.
// Usage: start-soak.js SOURCE_DIR BUILD_DIR [STARTS [BOUND_SECONDS]] [launcher switch...]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const [top, build, ...rest] = process.argv.slice(2);
if (!build) {
  process.stderr.write('usage: start-soak.js SOURCE_DIR BUILD_DIR [STARTS [BOUND_SECONDS]] [launcher switch...]\n');
  process.exit(2);
}
const numbers = rest.filter((a) => /^\d+$/.test(a)).map(Number);
const switches = rest.filter((a) => !/^\d+$/.test(a));
const STARTS = numbers[0] ?? 50;
const BOUND_SECONDS = numbers[1] ?? 15;
// A start that has not drawn by then is looked at and ended.
const GIVE_UP_SECONDS = Math.max(40, 2 * BOUND_SECONDS);
const EXIT_SECONDS = 30;
// A frame of the page: this share of the main window is no longer black
// (before it the window is black, as it stays in a stalled start).
const PAINTED_SHARE = 0.2;

const {
  sleep, fail, stageProgram, startSimulator, startDisplay, TestInput, readScreen, processesUnder, waitForExit,
  launcherEnv, writeConfig, asPlayer,
} = require(path.join(top, 'tests/launcher/harness.js'));
const { convert } = require(path.join(top, 'tools/demo/xwd-to-png.js'));

function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

// Share of a box of the screen that is not black.
function paintedShare(screen, box) {
  const { rgb, width, height } = screen;
  let lit = 0, all = 0;
  for (let y = Math.max(0, box.y); y < Math.min(height, box.y + box.height); y += 2) {
    for (let x = Math.max(0, box.x); x < Math.min(width, box.x + box.width); x += 2) {
      const i = (y * width + x) * 3;
      all++;
      if (rgb[i] + rgb[i + 1] + rgb[i + 2] > 30) lit++;
    }
  }
  return all ? lit / all : 0;
}

// Each thread of the launcher: its name, state and the kernel function it sleeps in.
function threadStates(pid) {
  const lines = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return ['(gone)'];
  }
  for (const tid of tasks) {
    const read = (file) => {
      try {
        return fs.readFileSync(`/proc/${pid}/task/${tid}/${file}`, 'utf8').trim();
      } catch {
        return '?';
      }
    };
    const stat = read('stat');
    const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
    lines.push(`${tid} ${read('comm')} ${state} ${read('wchan')}`);
  }
  return lines;
}

async function oneStart(n, { program, env, work }) {
  const dir = path.join(work, `start-${n}`);
  const fb = path.join(dir, 'fb');
  fs.mkdirSync(fb, { recursive: true });
  const display = await startDisplay(fb);
  const screenFile = path.join(fb, 'Xvfb_screen0');
  const trace = path.join(dir, 'protocol.trace');
  const out = fs.openSync(path.join(dir, 'launcher.out'), 'w');
  let launcher = null, input = null;
  const result = { n, seconds: null, kept: null };
  try {
    input = await TestInput.open(display.name);
    const spawned = process.hrtime.bigint();
    const elapsed = () => Number(process.hrtime.bigint() - spawned) / 1e9;
    launcher = spawn(path.join(program, 'QuorinLauncher'), switches,
      asPlayer(work, { env: { ...env, DISPLAY: display.name, QUORIN_BROWSER_TRACE: trace }, stdio: ['ignore', out, out] }));
    const ended = () => launcher.exitCode !== null || launcher.signalCode !== null;
    let share = 0, window = null;
    for (;;) {
      if (ended()) {
        result.ended = launcher.exitCode ?? launcher.signalCode;
        break;
      }
      window = await input.mainWindow();
      const screen = window && window.width > 100 ? readScreen(screenFile) : null;
      if (screen && (share = paintedShare(screen, window)) >= PAINTED_SHARE) {
        result.seconds = elapsed();
        break;
      }
      if (elapsed() > GIVE_UP_SECONDS) break;
      await sleep(50);
    }
    if (result.seconds === null || result.seconds > BOUND_SECONDS) {
      // Caught in the act: what each thread waits for, the screen, the log.
      result.kept = dir;
      const states = ended() ? ['(ended)'] : threadStates(launcher.pid);
      fs.writeFileSync(path.join(dir, 'threads.txt'), states.join('\n') + '\n');
      if (fs.existsSync(screenFile)) fs.writeFileSync(path.join(dir, 'screen.png'), convert(fs.readFileSync(screenFile)));
      const log = path.join(program, 'logs/LauncherLog.log');
      if (fs.existsSync(log)) fs.copyFileSync(log, path.join(dir, 'LauncherLog.log'));
      result.detail = window ? `window ${window.width}x${window.height}, ${(100 * share).toFixed(0)}% painted`
        : 'no window';
    }
    if (!ended()) launcher.kill('SIGTERM');
    const code = await waitForExit(launcher, EXIT_SECONDS);
    if (code === undefined) {
      result.exit = 'no end within 30 s of SIGTERM';
      launcher.kill('SIGKILL');
      await waitForExit(launcher, 10);
    } else {
      result.exit = code;
    }
    // The next start must not find this one's browser or single-instance lock.
    for (let i = 0; i < 100 && processesUnder(work).length; i++) await sleep(100);
    // How often the host had to ask the page for a frame again.
    const log = path.join(program, 'logs/LauncherLog.log');
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    result.refused = (text.match(/refused the page's screencast/g) || []).length;
    result.reasked = (text.match(/asking for one again/g) || []).length;
  } finally {
    if (input) input.close();
    if (launcher && launcher.exitCode === null && launcher.signalCode === null) {
      launcher.kill('SIGKILL');
      await waitForExit(launcher, 10);
    }
    display.server.kill('SIGTERM');
    await waitForExit(display.server, 10);
    fs.closeSync(out);
    if (!result.kept) fs.rmSync(dir, { recursive: true, force: true });
  }
  return result;
}

async function main() {
  const workRoot = path.join(build, 'bench-launcher');
  fs.mkdirSync(workRoot, { recursive: true });
  const work = fs.mkdtempSync(path.join(workRoot, 'soak-'));
  let sim = null;
  const results = [];
  try {
    const program = stageProgram(work, {
      top,
      launcherBin: path.join(build, 'launcher/app/QuorinLauncher'),
      helperBin: path.join(build, 'helper/QuorinHelper'),
      reporterBin: path.join(build, 'reporter/QuorinReporter'),
      locPackMaker: path.join(build, 'launcher/shell/shell_loc_pack_maker'),
      contentPack: path.join(build, 'launcher/content.dch'),
    });
    const started = await startSimulator(top);
    sim = started.sim;
    writeConfig(program, started.info);
    const env = launcherEnv(work, started.info);
    // An optimised build runs with the machine's own rasteriser, as a player's does.
    if (process.env.GALLIUM_DRIVER === undefined) delete env.GALLIUM_DRIVER;
    console.log(`${STARTS} starts, bound ${BOUND_SECONDS} s; load average at start: ${loadAverage()} ` +
      `(${os.cpus().length} cores); switches: ${switches.join(' ') || 'none'}`);
    for (let n = 1; n <= STARTS; n++) {
      const r = await oneStart(n, { program, env, work });
      results.push(r);
      const what = r.seconds === null ? `NOT DRAWN within ${GIVE_UP_SECONDS} s` : `${r.seconds.toFixed(2)} s`;
      const asked = r.reasked || r.refused ? `; screencast refused ${r.refused}, asked again ${r.reasked}` : '';
      console.log(`start ${n}: ${what}${r.ended !== undefined ? `, ended by itself with ${r.ended}` : ''}${asked}; ` +
        `exit ${r.exit}; load ${loadAverage()}${r.kept ? `; kept: ${r.kept} (${r.detail})` : ''}`);
    }
  } finally {
    if (sim) {
      sim.stdin.end();
      await waitForExit(sim, 10);
    }
  }
  const late = results.filter((r) => r.seconds === null || r.seconds > BOUND_SECONDS);
  const drawn = results.filter((r) => r.seconds !== null).map((r) => r.seconds).sort((a, b) => a - b);
  const slowest = results.reduce((a, r) => (r.seconds === null ? r : a && a.seconds === null ? a
    : !a || r.seconds > a.seconds ? r : a), null);
  console.log(`starts not drawn within ${BOUND_SECONDS} s: ${late.length ? late.map((r) => r.n).join(', ') : 'none'}`);
  if (slowest) {
    console.log(`slowest start: ${slowest.n}, ` +
      `${slowest.seconds === null ? `not drawn within ${GIVE_UP_SECONDS} s` : slowest.seconds.toFixed(2) + ' s'}`);
  }
  if (drawn.length) {
    console.log(`start to first painted frame over ${drawn.length} drawn starts: min ${drawn[0].toFixed(2)} s, ` +
      `median ${drawn[Math.floor(drawn.length / 2)].toFixed(2)} s, max ${drawn[drawn.length - 1].toFixed(2)} s`);
  }
  const helped = results.filter((r) => r.reasked > 0).length;
  console.log(`starts whose page was asked again for a frame: ${helped}`);
  console.log(`load average at end: ${loadAverage()}`);
  if (!late.length) fs.rmSync(work, { recursive: true, force: true });
  process.exit(late.length ? 1 : 0);
}

main().catch((e) => {
  process.stderr.write('start soak: ' + e.message + '\n');
  process.exit(1);
});
