#!/usr/bin/env node
// The installed launcher beside a plain headless Chromium showing the same
// page (its built files, the bridge double answering its calls) at the same
// size with the same switches, in alternating rounds of one run:
//  - start: from the spawn to the first painted sign-in screen (the
//    launcher's in its window's pixels, the plain one's in its first
//    screencast frame that shows it);
//  - memory: PSS of each with all its processes after IDLE seconds left alone
//    (and their private pages, which other programs of the machine do not move);
//  - CPU while idle, both measured over the same window: the sign-in field
//    focused (clicked in the launcher's window; its caret blinking), then the
//    launcher's window not focused.
// Each round's launcher has its own virtual display and work folder.
// Usage: compare.js SOURCE_DIR BUILD_DIR [ROUNDS [IDLE_SECONDS [CPU_SECONDS]]]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

const [top, build, ...rest] = process.argv.slice(2);
if (!build) {
  process.stderr.write('usage: compare.js SOURCE_DIR BUILD_DIR [ROUNDS [IDLE_SECONDS [CPU_SECONDS]]]\n');
  process.exit(2);
}
const [ROUNDS = 3, IDLE_SECONDS = 60, CPU_SECONDS = 30] = rest.map(Number);
const BOOT_SECONDS = 90;
const SIGN_IN_GREEN = [24, 177, 114];
const SIGN_IN_PIXELS = 8000;
const GOALS = { start: 1.3, focusedCpu: 1.3, unfocusedCpu: 0.2, pss: 350 };

const {
  sleep, fail, stageProgram, startSimulator, startDisplay, countNear, readScreen, processesUnder, waitForExit,
  launcherEnv, writeConfig, TestInput, asPlayer,
} = require(path.join(top, 'tests/launcher/harness.js'));
const { PlainChromium, decodePng, pageInitScript } = require('./plain-chromium.js');

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;
  }
}
function statFields(pid) {
  const text = readProc(pid, 'stat');
  return text ? [null, null, ...text.slice(text.lastIndexOf(')') + 2).split(' ')] : null;
}
// A process and everything below it, plus whatever names the folder (the
// browser keeps its profile there, whatever parent its sandbox gave it).
function tree(rootPid, folder) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const f = statFields(entry);
    if (f) parents.set(Number(entry), Number(f[4]));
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
  for (const line of processesUnder(folder)) found.add(Number(line.split(':')[0]));
  return [...found].filter((pid) => parents.has(pid));
}
const kib = (text, key) => Number((text && text.match(new RegExp('^' + key + ':\\s+(\\d+) kB', 'm')) || [0, 0])[1]);
function kindOf(pid) {
  const args = (readProc(pid, 'cmdline') || '').split(/[\0 ]/);
  const type = args.find((a) => a.startsWith('--type='));
  return type ? type.slice(7) : path.basename(args[0] || '?');
}
function memory(pids) {
  let pss = 0;
  let own = 0;
  const kinds = new Map();
  for (const pid of pids) {
    const rollup = readProc(pid, 'smaps_rollup');
    const one = kib(rollup, 'Pss');
    pss += one;
    // Pages no other process maps: PSS also takes a share of the libraries
    // that other programs of the machine map, so it moves with their number.
    own += kib(rollup, 'Private_Clean') + kib(rollup, 'Private_Dirty');
    const kind = kindOf(pid);
    const k = kinds.get(kind) || { count: 0, pss: 0 };
    kinds.set(kind, { count: k.count + 1, pss: k.pss + one });
  }
  return { pss: pss / 1024, own: own / 1024, kinds };
}
const describe = (kinds) => [...kinds].sort((a, b) => b[1].pss - a[1].pss)
  .map(([kind, k]) => `${kind}${k.count > 1 ? ' x' + k.count : ''} ${(k.pss / 1024).toFixed(1)}`).join(', ');
// utime + stime, and what each process reaped of its ended children.
function ticks(pids) {
  const map = new Map();
  for (const pid of pids) {
    const f = statFields(pid);
    if (f) map.set(pid, { own: Number(f[14]) + Number(f[15]), reaped: Number(f[16]) + Number(f[17]) });
  }
  return map;
}
function used(before, after, kinds) {
  let sum = 0;
  for (const [pid, now] of after) {
    const then = before.get(pid) || { own: 0, reaped: 0 };
    const one = now.own - then.own + (before.has(pid) ? now.reaped - then.reaped : 0);
    sum += one;
    if (kinds && one > 0) kinds.set(kindOf(pid), (kinds.get(kindOf(pid)) || 0) + one);
  }
  return sum;
}
// Both sides over one window, so that the machine's load falls on both alike.
// Each side's share by kind of process, in % of a core, says where it goes.
async function cpuSide(sides, seconds) {
  const before = sides.map((s) => ticks(s.pids()));
  const began = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - began) / 1e9;
  const percent = (t) => (100 * t) / TICKS / elapsed;
  return sides.map((s, i) => {
    const kinds = new Map();
    const total = percent(used(before[i], ticks(s.pids()), kinds));
    const split = [...kinds].sort((a, b) => b[1] - a[1]).map(([k, t]) => `${k} ${percent(t).toFixed(2)}`).join(', ');
    return { total, split: split || 'none' };
  });
}

// The name field's middle, read from the plain page (the same page at the
// same size), clicked in the launcher's window; then the caret blinks there.
async function focusNameField(launcher, plain) {
  const { result } = await plain.browser.send('Runtime.evaluate', {
    expression: "(() => { const r = document.querySelector('#rvn-login-username').getBoundingClientRect();" +
      ' return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()',
    returnByValue: true,
  }, plain.browser.session);
  const [x, y] = result.value;
  await launcher.input.click(launcher.view.x + x, launcher.view.y + y);
  await sleep(2000);
}

// X11 SetInputFocus to None: no window of the display has the keyboard.
function unfocus(input) {
  const request = Buffer.alloc(12);
  request[0] = 42;
  request[1] = 0;
  request.writeUInt16LE(3, 2);
  request.writeUInt32LE(0, 4);
  request.writeUInt32LE(0, 8);
  input.socket.write(request);
  return input.sync();
}

const stats = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return { min: v[0], median: v[Math.floor(v.length / 2)], max: v[v.length - 1] };
};
const show = (s, digits = 2) => `min ${s.min.toFixed(digits)} / median ${s.median.toFixed(digits)} / max ${s.max.toFixed(digits)}`;

async function launcherRound(workRoot, sim, view) {
  const work = fs.mkdtempSync(path.join(workRoot, 'launcher-'));
  const program = stageProgram(work, {
    top,
    launcherBin: path.join(build, 'launcher/app/QuorinLauncher'),
    helperBin: path.join(build, 'helper/QuorinHelper'),
    reporterBin: path.join(build, 'reporter/QuorinReporter'),
    locPackMaker: path.join(build, 'launcher/shell/shell_loc_pack_maker'),
    contentPack: path.join(build, 'launcher/content.dch'),
  });
  writeConfig(program, sim.info);
  const env = launcherEnv(work, sim.info);
  if (process.env.GALLIUM_DRIVER === undefined) delete env.GALLIUM_DRIVER;
  const fb = path.join(work, 'fb');
  fs.mkdirSync(fb);
  const display = await startDisplay(fb);
  const screenFile = path.join(fb, 'Xvfb_screen0');
  const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
  const spawned = process.hrtime.bigint();
  const child = spawn(path.join(program, 'QuorinLauncher'), [],
    asPlayer(work, { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] }));
  const side = {
    work, display, child, pids: () => tree(child.pid, work),
    async stop() {
      child.kill('SIGTERM');
      if (await waitForExit(child, 30) === undefined) {
        child.kill('SIGKILL');
        await waitForExit(child, 10);
      }
      display.server.kill('SIGTERM');
      await waitForExit(display.server, 10);
      if (side.input) side.input.close();
    },
  };
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) fail('the launcher ended before its page was painted');
    const screen = readScreen(screenFile);
    if (screen && countNear(screen, SIGN_IN_GREEN, 12) >= SIGN_IN_PIXELS) break;
    if (process.hrtime.bigint() - spawned > BigInt(BOOT_SECONDS) * 1000000000n) fail('no sign-in screen from the launcher');
    await sleep(20);
  }
  side.start = Number(process.hrtime.bigint() - spawned) / 1e9;
  side.input = await TestInput.open(display.name);
  side.view = await side.input.mainWindow();
  // The browser's switches, to give the plain one the same.
  for (const pid of side.pids()) {
    const args = (readProc(pid, 'cmdline') || '').split('\0').filter(Boolean);
    if (args.includes('--remote-debugging-pipe')) {
      side.switches = args.slice(1).filter((a) => a.startsWith('--') && !/^--(user-data-dir|remote-debugging-pipe)/.test(a));
      side.browserProgram = args[0];
    }
  }
  if (!side.switches) fail('the launcher\'s browser was not found');
  return side;
}

async function plainRound(workRoot, switches, program, view, initScript, pageUrl) {
  const profile = fs.mkdtempSync(path.join(workRoot, 'plain-'));
  let painted = null;
  const spawned = process.hrtime.bigint();
  // As the launcher's browser runs: as the player when the bench runs as root.
  const browser = PlainChromium.start({ program, switches, profile, spawnOptions: asPlayer(profile) });
  await browser.open({
    url: pageUrl, width: view.width, height: view.height, initScript,
    onFrame: (png) => {
      if (painted !== null) return;
      const screen = decodePng(png);
      if (countNear(screen, SIGN_IN_GREEN, 12) >= SIGN_IN_PIXELS) painted = process.hrtime.bigint();
    },
  });
  while (painted === null) {
    if (process.hrtime.bigint() - spawned > BigInt(BOOT_SECONDS) * 1000000000n) fail('no sign-in screen from the plain browser');
    await sleep(10);
  }
  return {
    start: Number(painted - spawned) / 1e9, browser, profile, pids: () => tree(browser.child.pid, profile),
    async stop() {
      browser.stop();
      await waitForExit(browser.child, 10);
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function main() {
  const workRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-launcher-compare-'));
  // Each side's folder is handed to the player that runs it; this one only lets them through.
  fs.chmodSync(workRoot, 0o711);
  const pageDir = path.join(build, 'launcher/host/resources/page');
  if (!fs.existsSync(path.join(pageDir, 'index.html'))) fail(`no built page in ${pageDir}`);
  const pageUrl = 'file://' + path.join(pageDir, 'index.html');
  const initScript = await pageInitScript(top);
  const started = await startSimulator(top);
  const figures = [];
  console.log(`load average at start: ${loadAverage()} (${os.cpus().length} cores); ${ROUNDS} rounds, ` +
    `${IDLE_SECONDS} s idle, CPU over ${CPU_SECONDS} s`);
  try {
    for (let round = 0; round < ROUNDS; round++) {
      // Which side starts first alternates, so neither always meets a warmer machine.
      const sides = {};
      if (round % 2 === 0) {
        sides.launcher = await launcherRound(workRoot, started);
        sides.plain = await plainRound(workRoot, sides.launcher.switches, sides.launcher.browserProgram, sides.launcher.view, initScript, pageUrl);
      } else {
        // The plain side needs the launcher's switches and size: those of the round before.
        const last = figures[figures.length - 1];
        sides.plain = await plainRound(workRoot, last.switches, last.browserProgram, last.view, initScript, pageUrl);
        sides.launcher = await launcherRound(workRoot, started);
      }
      try {
        await sleep(IDLE_SECONDS * 1000);
        const launcherMemory = memory(sides.launcher.pids());
        const plainMemory = memory(sides.plain.pids());
        // The page is still the sign-in screen. Its name field is clicked in
        // the launcher's window, as a player does, which gives the view the
        // focus; the plain page counts as focused from its start.
        await focusNameField(sides.launcher, sides.plain);
        const focused = await cpuSide([sides.launcher, sides.plain], CPU_SECONDS);
        await unfocus(sides.launcher.input);
        await sleep(2000);
        const unfocused = await cpuSide([sides.launcher, sides.plain], CPU_SECONDS);
        const [focusedLauncher, focusedPlain, unfocusedLauncher, unfocusedPlain] =
          [focused[0], focused[1], unfocused[0], unfocused[1]].map((c) => c.total);
        const f = {
          switches: sides.launcher.switches, browserProgram: sides.launcher.browserProgram, view: sides.launcher.view,
          startLauncher: sides.launcher.start, startPlain: sides.plain.start,
          pssLauncher: launcherMemory.pss, pssPlain: plainMemory.pss, ownLauncher: launcherMemory.own, ownPlain: plainMemory.own,
          focusedLauncher, focusedPlain, unfocusedLauncher, unfocusedPlain, load: loadAverage(),
        };
        figures.push(f);
        console.log(`round ${round + 1} (load ${f.load}): start ${f.startLauncher.toFixed(2)} s vs ${f.startPlain.toFixed(2)} s; ` +
          `PSS ${f.pssLauncher.toFixed(1)} MiB vs ${f.pssPlain.toFixed(1)} MiB ` +
          `(private ${f.ownLauncher.toFixed(1)} vs ${f.ownPlain.toFixed(1)}); CPU field focused ${focusedLauncher.toFixed(2)}% vs ` +
          `${focusedPlain.toFixed(2)}%; window not focused ${unfocusedLauncher.toFixed(2)}% vs ${unfocusedPlain.toFixed(2)}%`);
        console.log(`  launcher PSS by process (MiB): ${describe(launcherMemory.kinds)}`);
        console.log(`  plain PSS by process (MiB): ${describe(plainMemory.kinds)}`);
        console.log(`  CPU by process (% of a core), field focused: launcher ${focused[0].split}; plain ${focused[1].split}`);
        console.log(`  CPU by process (% of a core), window not focused: launcher ${unfocused[0].split}; plain ${unfocused[1].split}`);
      } finally {
        await sides.launcher.stop();
        await sides.plain.stop();
      }
    }
  } finally {
    started.sim.stdin.end();
    await waitForExit(started.sim, 10);
  }
  console.log(`switches of both browsers: ${figures[0].switches.join(' ')}`);
  const ratio = (a, b) => figures.map((f) => f[a] / f[b]);
  const startRatio = stats(ratio('startLauncher', 'startPlain'));
  const focusedRatio = stats(ratio('focusedLauncher', 'focusedPlain'));
  const pss = stats(figures.map((f) => f.pssLauncher));
  const unfocused = stats(figures.map((f) => f.unfocusedLauncher));
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  console.log(`start, launcher / plain: ${show(startRatio)} (goal <= ${GOALS.start}: ${verdict(startRatio.median <= GOALS.start)})`);
  console.log(`  launcher ${show(stats(figures.map((f) => f.startLauncher)))} s, plain ${show(stats(figures.map((f) => f.startPlain)))} s`);
  console.log(`idle CPU, field focused, launcher / plain: ${show(focusedRatio)} (goal <= ${GOALS.focusedCpu}: ` +
    `${verdict(focusedRatio.median <= GOALS.focusedCpu)})`);
  console.log(`  launcher ${show(stats(figures.map((f) => f.focusedLauncher)))} %, plain ${show(stats(figures.map((f) => f.focusedPlain)))} %`);
  console.log(`idle CPU, window not focused, launcher: ${show(unfocused)} % of a core (goal <= ${GOALS.unfocusedCpu}: ` +
    `${verdict(unfocused.max <= GOALS.unfocusedCpu)}); plain ${show(stats(figures.map((f) => f.unfocusedPlain)))} %`);
  console.log(`PSS after ${IDLE_SECONDS} s idle, launcher: ${show(pss, 1)} MiB (goal <= ${GOALS.pss}: ${verdict(pss.max <= GOALS.pss)}); ` +
    `plain ${show(stats(figures.map((f) => f.pssPlain)), 1)} MiB`);
  console.log(`  private pages, launcher ${show(stats(figures.map((f) => f.ownLauncher)), 1)} MiB, ` +
    `plain ${show(stats(figures.map((f) => f.ownPlain)), 1)} MiB`);
  console.log(`load average at end: ${loadAverage()}`);
  fs.rmSync(workRoot, { recursive: true, force: true });
}

main().catch((e) => {
  process.stderr.write('launcher comparison: ' + e.stack + '\n');
  process.exit(1);
});
