#!/usr/bin/env node
// The installed launcher against the local platform's demo catalogue in a
// virtual display of its own: the time from its start to the page's first
// painted screen (the sign-in screen, seen in the window's pixels), then,
// left alone, the memory of the launcher with its browser processes after a
// minute and their CPU use over the half minute after it. SIGTERM ends it;
// no process of it may be left.
// Usage: measure.js SOURCE_DIR BUILD_DIR [IDLE_SECONDS [CPU_SECONDS]] [launcher switch...]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

const [top, build, ...rest] = process.argv.slice(2);
if (!build) {
  process.stderr.write('usage: measure.js SOURCE_DIR BUILD_DIR [IDLE_SECONDS [CPU_SECONDS]] [launcher switch...]\n');
  process.exit(2);
}
const numbers = rest.filter((a) => /^\d+(\.\d+)?$/.test(a)).map(Number);
const switches = rest.filter((a) => !/^\d+(\.\d+)?$/.test(a));
const IDLE_SECONDS = numbers[0] ?? 60;
const CPU_SECONDS = numbers[1] ?? 30;
const CPU_GOAL = 1;  // % of one core
const BOOT_SECONDS = 90;
const EXIT_SECONDS = 30;
// What the page check takes for the sign-in screen.
const SIGN_IN_GREEN = [24, 177, 114];
const SIGN_IN_PIXELS = 8000;

const {
  sleep, fail, stageProgram, startSimulator, startDisplay, countNear, readScreen, processesUnder, waitForExit,
  launcherEnv, writeConfig, asPlayer, endWork,
} = require(path.join(top, 'tests/launcher/harness.js'));

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;  // ended meanwhile
  }
}

// Fields of /proc/PID/stat after the command's parenthesis: state is 3.
function statFields(pid) {
  const text = readProc(pid, 'stat');
  if (!text) return null;
  return [null, null, ...text.slice(text.lastIndexOf(')') + 2).split(' ')];
}

// The launcher and every process below it, plus anything else whose command
// line names the work folder (the browser keeps its profile there), whatever
// parent the browser's sandbox gave it.
function launcherProcesses(rootPid, work) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const fields = statFields(entry);
    if (fields) parents.set(Number(entry), Number(fields[4]));
  }
  const found = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (!found.has(pid) && found.has(parent)) {
        found.add(pid);
        grew = true;
      }
    }
  }
  for (const line of processesUnder(work)) found.add(Number(line.split(':')[0]));
  return [...found].filter((pid) => parents.has(pid));
}

function kib(text, key) {
  const match = text && text.match(new RegExp('^' + key + ':\\s+(\\d+) kB', 'm'));
  return match ? Number(match[1]) : 0;
}

// The kind of a process: the browser's "--type=" switch, else its program.
function kindOf(pid) {
  // The browser rewrites its command line as one text with blanks.
  const args = (readProc(pid, 'cmdline') || '').split(/[\0 ]/);
  const type = args.find((a) => a.startsWith('--type='));
  return type ? type.slice(7) : path.basename(args[0] || '?');
}

function memory(pids) {
  let rss = 0, pss = 0, uss = 0, counted = 0;
  const kinds = new Map();
  for (const pid of pids) {
    const status = readProc(pid, 'status');
    if (!status) continue;
    counted++;
    const rollup = readProc(pid, 'smaps_rollup');
    const one = kib(rollup, 'Pss');
    rss += kib(status, 'VmRSS');
    pss += one;
    uss += kib(rollup, 'Private_Clean') + kib(rollup, 'Private_Dirty');
    const kind = kindOf(pid);
    const k = kinds.get(kind) || { count: 0, pss: 0 };
    kinds.set(kind, { count: k.count + 1, pss: k.pss + one });
  }
  return { rss, pss, uss, counted, kinds };
}

// utime + stime of each process, and what it collected from children it
// reaped (so a helper that ends inside the window is not lost).
function cpuTicks(pids) {
  const ticks = new Map();
  for (const pid of pids) {
    const f = statFields(pid);
    if (f) ticks.set(pid, { own: Number(f[14]) + Number(f[15]), reaped: Number(f[16]) + Number(f[17]) });
  }
  return ticks;
}

function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

const mib = (k) => (k / 1024).toFixed(1);

async function main() {
  const workRoot = path.join(build, 'bench-launcher');
  fs.mkdirSync(workRoot, { recursive: true });
  const work = fs.mkdtempSync(path.join(workRoot, 'run-'));
  let sim = null, display = null, launcher = null, passed = false;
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
    // The tests pin Mesa's plain rasteriser for the sanitizers' sake; an
    // optimised build is measured with the machine's own, as a player's runs.
    if (process.env.GALLIUM_DRIVER === undefined) delete env.GALLIUM_DRIVER;
    const fb = path.join(work, 'fb');
    fs.mkdirSync(fb);
    display = await startDisplay(fb);
    const screenFile = path.join(fb, 'Xvfb_screen0');
    const out = fs.openSync(path.join(work, 'launcher.out'), 'w');

    console.log(`load average at start: ${loadAverage()} (${os.cpus().length} cores); ` +
      `switches: ${switches.join(' ') || 'none'}; GL rasteriser: ${env.GALLIUM_DRIVER || 'the machine\'s default'}`);
    const spawned = process.hrtime.bigint();
    launcher = spawn(path.join(program, 'QuorinLauncher'), switches,
      asPlayer(work, { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] }));
    const ended = () => launcher.exitCode !== null || launcher.signalCode !== null;

    // Checked often: the figure is only as fine as the polling.
    let green = 0;
    for (;;) {
      if (ended()) fail('the launcher ended before its page was painted');
      const screen = readScreen(screenFile);
      if (screen && (green = countNear(screen, SIGN_IN_GREEN, 12)) >= SIGN_IN_PIXELS) break;
      if (process.hrtime.bigint() - spawned > BigInt(BOOT_SECONDS) * 1000000000n) {
        fail(`no sign-in screen after ${BOOT_SECONDS} s (${green} pixels of its button's colour)`);
      }
      await sleep(50);
    }
    const painted = Number(process.hrtime.bigint() - spawned) / 1e9;
    console.log(`start to first painted frame of the page (sign-in screen): ${painted.toFixed(2)} s (no goal given)`);

    await sleep(IDLE_SECONDS * 1000);
    if (ended()) fail('the launcher ended while idle');
    const pids = launcherProcesses(launcher.pid, work);
    const mem = memory(pids);
    const commandLines = pids.map((pid) => [pid, readProc(pid, 'cmdline')]);
    // Shared library pages are split with every other process mapping them
    // (other browsers on the machine too), so PSS moves with the machine;
    // the private figure does not.
    console.log(`resident memory after ${IDLE_SECONDS} s idle, launcher and ${mem.counted - 1} browser processes: ` +
      `PSS ${mib(mem.pss)} MiB, RSS sum ${mib(mem.rss)} MiB, private ${mib(mem.uss)} MiB (no goal given)`);
    console.log('  PSS by process: ' + [...mem.kinds].sort((a, b) => b[1].pss - a[1].pss)
      .map(([kind, k]) => `${kind}${k.count > 1 ? ' x' + k.count : ''} ${mib(k.pss)} MiB`).join(', '));

    // Idle is the sign-in screen: the caret of its focused name field
    // blinks, and every blink comes through the screencast as a whole frame.
    const displayBefore = cpuTicks([display.server.pid]).get(display.server.pid);
    const before = cpuTicks(launcherProcesses(launcher.pid, work));
    const windowStart = process.hrtime.bigint();
    await sleep(CPU_SECONDS * 1000);
    if (ended()) fail('the launcher ended while idle');
    const after = cpuTicks(launcherProcesses(launcher.pid, work));
    const seconds = Number(process.hrtime.bigint() - windowStart) / 1e9;
    const displayAfter = cpuTicks([display.server.pid]).get(display.server.pid);
    let used = 0;
    const kinds = new Map();
    for (const [pid, now] of after) {
      const then = before.get(pid) || { own: 0, reaped: 0 };
      const one = now.own - then.own + (before.has(pid) ? now.reaped - then.reaped : 0);
      used += one;
      const kind = kindOf(pid);
      kinds.set(kind, (kinds.get(kind) || 0) + one);
    }
    const percent = (100 * used) / TICKS / seconds;
    console.log(`CPU while idle over ${seconds.toFixed(1)} s, launcher and browser processes: ` +
      `${percent.toFixed(2)}% of one core (goal under ${CPU_GOAL}%: ${percent < CPU_GOAL ? 'met' : 'NOT met'})`);
    console.log('  CPU by process: ' + [...kinds].filter(([, t]) => t > 0).sort((x, y) => y[1] - x[1])
      .map(([kind, t]) => `${kind} ${((100 * t) / TICKS / seconds).toFixed(2)}%`).join(', '));
    const displayPercent = (100 * (displayAfter.own - displayBefore.own)) / TICKS / seconds;
    console.log(`  beside it, the virtual display's server: ${displayPercent.toFixed(2)}% of one core (not counted)`);
    console.log(`load average at end: ${loadAverage()}`);

    const terminated = Date.now();
    launcher.kill('SIGTERM');
    const code = await waitForExit(launcher, EXIT_SECONDS);
    if (code === undefined) fail(`the launcher did not end within ${EXIT_SECONDS} s of SIGTERM`);
    // Anything that still names the work folder, and any process counted
    // above that still runs the same command (not a new one with its number).
    const left = new Set(processesUnder(work));
    for (const [pid, commandLine] of commandLines) {
      if (commandLine && readProc(pid, 'cmdline') === commandLine) {
        left.add(`${pid}: ${commandLine.replace(/\0/g, ' ').slice(0, 160)}`);
      }
    }
    if (left.size) fail('processes left behind:\n  ' + [...left].join('\n  '));
    console.log(`SIGTERM: launcher ended with ${code} after ${((Date.now() - terminated) / 1000).toFixed(1)} s, ` +
      'no process left');
    if (code !== 0) fail(`the launcher ended with ${code}`);
    passed = true;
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
    endWork(work, passed);
  }
}

main().catch((e) => {
  process.stderr.write('launcher bench: ' + e.message + '\n');
  process.exit(1);
});
