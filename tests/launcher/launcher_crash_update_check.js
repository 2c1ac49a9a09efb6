#!/usr/bin/env node
// The real QuorinLauncher, set up as an installed launcher against the local
// platform in a virtual display, at the two ends of its life:
//   --crash        the player signs in, the launcher dies of a fatal signal;
//                  its crash filter writes its dump record and starts
//                  QuorinReporter, which reports the crash to the platform
//                  under the launcher's session; no secret leaks on the way.
//   --self-update  the platform offers newer builds of the launcher and the
//                  updater; the self-update thread downloads them (installing
//                  the updater in place), the player applies the update, the
//                  launcher restarts through QuorinUpdater, which installs the
//                  new launcher and starts it; the new build runs, finds
//                  itself up to date, and ends cleanly on SIGTERM.
// Usage: launcher_crash_update_check.js SOURCE_DIR WORK_ROOT QuorinLauncher QuorinHelper QuorinReporter
//        QuorinUpdater shell_loc_pack_maker content.dch --crash|--self-update
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
const { spawn, execFileSync } = require('child_process');
const {
  sleep, fail, stageProgram: stageLauncher, startSimulator, startDisplay, TestInput, countNear, boxOf, controlGet,
  control, readScreen, processesUnder, waitForExit, launcherEnv, asPlayer, endWork,
} = require('./harness');

const [top, workRoot, launcherBin, helperBin, reporterBin, updaterBin, locPackMaker, contentPack, mode] =
  process.argv.slice(2);
if (!['--crash', '--self-update'].includes(mode)) {
  process.stderr.write('usage: launcher_crash_update_check.js SOURCE_DIR WORK_ROOT LAUNCHER HELPER REPORTER ' +
    'UPDATER LOC_MAKER CONTENT_PACK --crash|--self-update\n');
  process.exit(2);
}
const { convert } = require(path.join(top, 'tools/demo/xwd-to-png.js'));

// The sign-in button's green.
const SIGN_IN_GREEN = [24, 177, 114];
const SIGN_IN_PIXELS = 8000;
const BOOT_SECONDS = 40;
const EXIT_SECONDS = 30;
// The simulator's default account, and what it hands out: none of it may
// reach a report, a dump record or a log.
const USER = 'player';
const PASSWORD = 'correct horse';
const SECRETS = [PASSWORD, 'tok-player-5f0c', 'lumo-key-77'];
// What the newer launcher build carries at the end of its program file.
const NEW_BUILD_MARKER = '\nquorin-test-build: 1.17.1+selfupdate\n';

async function until(what, seconds, test, interval = 250) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) fail(`${what} within ${seconds} s`);
    await sleep(interval);
  }
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

function stageProgram(work) {
  const program = stageLauncher(work, { top, launcherBin, helperBin, reporterBin, locPackMaker, contentPack });
  // A copy, not a link: the self-update replaces it in place.
  fs.copyFileSync(updaterBin, path.join(program, 'QuorinUpdater'));
  fs.chmodSync(path.join(program, 'QuorinUpdater'), 0o755);
  return program;
}

// The newer builds the platform offers: the launcher's program with a marker
// of its own at its end (the loader ignores what follows the image), and the
// updater's program; both without their debugging sections, which halves
// what is downloaded.
function makeBuilds(work) {
  const launcherBuild = path.join(work, 'builds/launcher');
  const updaterBuild = path.join(work, 'builds/updater');
  fs.mkdirSync(launcherBuild, { recursive: true });
  fs.mkdirSync(updaterBuild, { recursive: true });
  const stripped = (from, to) => {
    try {
      execFileSync('objcopy', ['--strip-debug', from, to], { stdio: 'ignore' });
    } catch {
      fs.copyFileSync(from, to);
    }
  };
  const newLauncher = path.join(launcherBuild, 'QuorinLauncher');
  stripped(launcherBin, newLauncher);
  fs.appendFileSync(newLauncher, NEW_BUILD_MARKER);
  stripped(updaterBin, path.join(updaterBuild, 'QuorinUpdater'));
  const ours = (id, name, entitlement, branch, build, depot, folder) => ({
    id, name, entitlement, check_filter: false, allowed: true,
    branches: [{ id: branch, name: 'main', build, on_deck_build: 0, branch_type: 1 }],
    builds: [{ id: build, build_type: 1, create_date: '2026-12-01T00:00:00Z', depots: [
      { id: depot, bytes_per_chunk: 4 * 1024 * 1024, compression: 'zlib', encryption: 'aes', folder },
    ] }],
  });
  // The launcher's and updater's newer builds alone: this run needs no games.
  const catalogue = { storage: 'content/', entitlements: [1, 2], products: [
    ours(1, 'Quorin Launcher', 1, 1, 1002, 10020, launcherBuild), ours(2, 'Quorin Updater', 2, 2, 2002, 20020, updaterBuild)] };
  const file = path.join(work, 'catalogue.json');
  fs.writeFileSync(file, JSON.stringify(catalogue));
  return { catalogue: file, newLauncher, newUpdater: path.join(updaterBuild, 'QuorinUpdater') };
}

// The content-storage requests (chunks of builds) so far.
async function storageRequests(info) {
  const log = await controlGet(info, 'log');
  return log.entries.filter((e) => e.path.startsWith('/content/')).length;
}

async function requests(info, route, method) {
  const log = await controlGet(info, `log?path=${encodeURIComponent(route)}` + (method ? `&method=${method}` : ''));
  return log.entries;
}

// The running launchers of the program folder, by their program file.
function launchersOf(program) {
  const target = path.join(program, 'QuorinLauncher');
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${entry}/exe`);
      const commandLine = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      if (exe === target && !commandLine.includes('--type=')) found.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// The launcher runs under a small keeper that adopts its orphans (the updater
// it starts and the launcher that one starts), so their exit statuses are
// seen here: one line "ended <pid> <wait status>" for each on fd 3.
const KEEPER = `
use strict;
use Fcntl;
my $prctl = shift @ARGV;
syscall($prctl, 36, 1) == 0 or die "no subreaper: $!";  # prctl(PR_SET_CHILD_SUBREAPER)
open(my $report, '>&=', 3) or die "no report pipe: $!";
fcntl($report, F_SETFD, FD_CLOEXEC);
$report->autoflush(1);
my $child = fork();
if ($child == 0) { exec { $ARGV[0] } @ARGV; exit 127; }
print $report "started $child\\n";
while ((my $pid = wait()) > 0) { print $report "ended $pid $?\\n"; }
`;

function startKept(program, args, options) {
  // The number of prctl(2) differs between the two architectures we build on.
  const prctl = os.arch() === 'arm64' ? '167' : '157';
  const keeper = spawn('perl', ['-e', KEEPER, prctl, path.join(program, 'QuorinLauncher'), ...args],
    { ...options, stdio: [options.stdio[0], options.stdio[1], options.stdio[2], 'pipe'] });
  const kept = { keeper, started: null, ended: new Map() };
  let text = '';
  keeper.stdio[3].on('data', (data) => {
    text += data;
    let end;
    while ((end = text.indexOf('\n')) >= 0) {
      const [what, pid, status] = text.slice(0, end).split(' ');
      text = text.slice(end + 1);
      if (what === 'started') kept.started = Number(pid);
      if (what === 'ended') kept.ended.set(Number(pid), Number(status));
    }
  });
  return kept;
}

function describeStatus(status) {
  if (status === undefined) return 'still running';
  return status & 127 ? `killed by signal ${status & 127}` : `exit code ${status >> 8}`;
}

function environment(work, info, display, temp) {
  return {
    ...launcherEnv(work, info),
    // The reporter's private state folder goes here, where the test sees
    // it; short, since the browser makes its sockets under it too.
    TMPDIR: temp,
    DISPLAY: display.name,
  };
}

// This script's own helpers: the keeper of the launcher and the simulator
// (whose catalogue may lie in the work folder).
const ownHelper = (commandLine) => commandLine.startsWith('perl ') || commandLine.includes('platform-sim/sim.js');
const left = (work) => processesUnder(work, ownHelper);

// The page booted: its sign-in screen is in the window's pixels.
async function waitForSignInScreen(screenFile, ended) {
  let green = 0;
  await until('no sign-in screen', BOOT_SECONDS, () => {
    if (ended()) fail('the launcher ended before its page booted');
    const screen = readScreen(screenFile);
    if (screen) green = countNear(screen, SIGN_IN_GREEN, 12);
    return green >= SIGN_IN_PIXELS;
  }, 500);
  return readScreen(screenFile);
}

// Sign-in with the simulator's default account through the page's form.
async function signIn(display, screenFile, info) {
  const signedIn = async () => (await requests(info, '/rvn-user/auth', 'POST'))
    .filter((e) => e.status === 200 && JSON.parse(e.body || '{}').username === USER);
  const before = (await signedIn()).length;
  const screen = readScreen(screenFile);
  const button = boxOf(screen, SIGN_IN_GREEN, 12, 200);
  const middle = Math.round((button.left + button.right) / 2);
  const field = { left: button.left, top: button.top - 150, right: middle, bottom: button.top - 122 };
  const light = (s) => countNear(s, [230, 230, 230], 25, field);
  // Typed once: keys wait for the window to have the keyboard, and a name
  // typed again would only lengthen the one in the field.
  await display.click(middle, button.top - 136);
  await display.type(USER);
  await until('the user name field showed no input', 30, () => {
    const now = readScreen(screenFile);
    return now && light(now) > light(screen) + 20;
  });
  await display.click(middle, button.top - 80);
  await display.type(PASSWORD + '\n');
  const entries = await until('the platform saw no sign-in of the player', 20, async () => {
    const ok = await signedIn();
    return ok.length > before ? ok : null;
  }, 500);
  // Signed in: the page has left its form.
  await until('the sign-in screen stayed', 20, () => {
    const now = readScreen(screenFile);
    return now && countNear(now, SIGN_IN_GREEN, 12) < 2000;
  });
  return JSON.parse(entries[entries.length - 1].body);
}

// The menu's refresh: among other things it asks the launcher to check for
// an update of itself at once.
// A busy page may miss the first clicks: the menu is opened again until the
// launcher's log shows the refresh.
async function refreshFromMenu(display, logFile) {
  const count = () => readText(logFile).split('Refresh Entitlements task added').length;
  const before = count();
  for (let attempt = 0; attempt < 4; attempt++) {
    await sleep(1000);
    await display.click(70, 51);
    await sleep(2000);  // the menu slides in
    await display.click(42, 319);
    for (let i = 0; i < 20; i++) {
      if (count() > before) return;
      await sleep(250);
    }
  }
  fail('the menu\'s refresh did not reach the launcher');
}

// Every text the run left: the launcher's output, its logs, the reporter's
// state folder and the dump records.
function leftTexts(work, temp) {
  const out = [];
  const walk = (dir) => {
    let entries = [];
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(log|dmp|out|txt)$/.test(entry.name)) out.push(full);
    }
  };
  walk(path.join(work, 'program'));
  walk(temp);
  out.push(path.join(work, 'launcher.out'));
  return out;
}

function checkNoSecrets(files, extra = []) {
  for (const file of files) {
    const text = readText(file);
    for (const secret of SECRETS) if (text.includes(secret)) fail(`${path.basename(file)} holds a secret`);
  }
  for (const { what, text } of extra) {
    for (const secret of SECRETS) if (text.includes(secret)) fail(`${what} holds a secret`);
  }
}

async function crashRun(ctx) {
  const { work, program, info, env, screenFile, display } = ctx;
  const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
  const launcher = spawn(path.join(program, 'QuorinLauncher'), [],
    asPlayer([work, ctx.temp], { env, stdio: ['ignore', out, out] }));
  ctx.children.push(launcher);
  const ended = () => launcher.exitCode !== null || launcher.signalCode !== null;
  await waitForSignInScreen(screenFile, ended);
  const auth = await signIn(display, screenFile, info);
  const session = auth.session_id;
  if (!session) fail('the sign-in carried no session identifier');

  const before = (await requests(info, '/rvn-user/collect_errordata/.json', 'POST')).length;
  const crashed = Date.now();
  launcher.kill('SIGSEGV');
  if (await waitForExit(launcher, 45) === undefined) fail('the launcher did not end within 45 s of its crash');
  if (launcher.signalCode !== 'SIGSEGV') {
    fail(`the launcher ended with ${launcher.exitCode} / ${launcher.signalCode}, not of its signal`);
  }
  const seconds = (Date.now() - crashed) / 1000;

  // The report: one, with the signal's code, under the launcher's session.
  const reports = (await requests(info, '/rvn-user/collect_errordata/.json', 'POST')).slice(before);
  if (reports.length !== 1) fail(`the platform received ${reports.length} crash reports`);
  const report = JSON.parse(reports[0].body);
  const expected = { error: '11', session_id: session, system: 'client', rvn_library_version: '1.17.1' };
  for (const [key, value] of Object.entries(expected)) {
    if (report[key] !== value) fail(`the report's ${key} is ${JSON.stringify(report[key])}, not ${value}`);
  }
  if (reports[0].status !== 201) fail(`the platform answered the report with ${reports[0].status}`);

  // The dump record beside the launcher's logs, named after its process.
  const record = path.join(program, 'logs', `rvn_client-${launcher.pid}.dmp`);
  const dumps = fs.readdirSync(path.join(program, 'logs')).filter((n) => n.endsWith('.dmp'));
  if (!fs.existsSync(record)) fail(`no dump record ${path.basename(record)} (found: ${dumps.join(', ') || 'none'})`);
  const fields = Object.fromEntries(readText(record).trim().split(' ').map((p) => p.split('=')));
  const wanted = { application: 'QuorinLauncher', version: '1.17.1', signal: '11' };
  for (const [key, value] of Object.entries(wanted)) {
    if (fields[key] !== value) fail(`the dump record's ${key} is ${fields[key]}, not ${value}`);
  }
  if ((fs.statSync(record).mode & 0o777) !== 0o600) fail('the dump record is not private (0600)');

  // The reporter ended and cleaned up after itself; the browser went with the launcher.
  await until('processes left behind', 15, () => left(work).length === 0).catch(() => {
    fail('processes left behind:\n  ' + left(work).join('\n  '));
  });
  const reporterLeft = fs.readdirSync(ctx.temp).filter((n) => n.startsWith('quorin-reporter-'));
  if (reporterLeft.length) fail('the reporter left its state folder behind');
  checkNoSecrets(leftTexts(work, ctx.temp), [{ what: 'the crash report', text: reports[0].body }]);
  return `signed in, crashed: dump record ${path.basename(record)}, report of code 11 under session ` +
    `${session.slice(0, 8)}... received ${seconds.toFixed(1)} s after the signal, no secret in it or the logs`;
}

async function selfUpdateRun(ctx) {
  const { work, program, info, env, display, builds, screenFile } = ctx;
  const out = fs.openSync(path.join(work, 'launcher.out'), 'w');
  // The player's sign-in reply names the launcher's and the updater's
  // entitlements beside the games'.
  await control(info, 'POST', 'accounts', { username: USER, entitlement_ids: [1, 2, 11, 12] });
  const kept = startKept(program, [], asPlayer([work, ctx.temp], { env, stdio: ['ignore', out, out] }));
  ctx.children.push(kept.keeper);
  await until('the launcher did not start', 10, () => kept.started);
  const first = kept.started;
  const logFile = path.join(program, 'logs/LauncherLog.log');

  // The builds are the signed-in player's: the page asks for a check once
  // the player is in. The pass brings the updater up to date in place and
  // downloads and announces the new launcher build.
  await waitForSignInScreen(screenFile, () => kept.ended.has(first));
  await signIn(display, screenFile, info);
  await refreshFromMenu(display, logFile);
  const marker = path.join(program, 'update.ready');
  await until('no launcher update was announced', 100, () => {
    if (kept.ended.has(first)) fail(`the launcher ended first (${describeStatus(kept.ended.get(first))})`);
    return fs.existsSync(marker);
  }, 500);
  const updaterNow = fs.readFileSync(path.join(program, 'QuorinUpdater'));
  if (!updaterNow.equals(fs.readFileSync(builds.newUpdater))) fail('the updater was not brought up to date in place');

  // The update window offers the restart; its apply button sits left of
  // the ignore button at its lower right.
  const window = await until('no update window', 20, async () => {
    const windows = await display.windows();
    // 765 wide; its title row comes on top of its 184.
    return windows.find((w) => w.width === 765 && w.height >= 184 && w.height < 240);
  }, 250);
  await sleep(500);
  await display.click(window.x + window.width - 55 - 93 - 5 - 46, window.y + window.height - 40 - 14);

  // The launcher quits and restarts through the updater, which installs the
  // new build and starts it.
  await until('the launcher did not quit after the apply button', 30, () => kept.ended.has(first));
  if (kept.ended.get(first) !== 0) fail(`the old launcher ended with ${describeStatus(kept.ended.get(first))}`);
  const second = await until('no new launcher started', 60, () => launchersOf(program).find((p) => p !== first));
  const running = fs.readFileSync(`/proc/${second}/exe`);
  if (!running.subarray(running.length - NEW_BUILD_MARKER.length).equals(Buffer.from(NEW_BUILD_MARKER))) {
    fail('the restarted launcher is not the new build');
  }
  const installed = fs.readFileSync(path.join(program, 'QuorinLauncher'));
  if (!installed.equals(fs.readFileSync(builds.newLauncher))) fail('the launcher file was not replaced by the build');
  if ((fs.statSync(path.join(program, 'QuorinLauncher')).mode & 0o111) === 0) fail('the new launcher is not executable');
  for (const name of ['update.ready', 'beta.ready', 'main.ready']) {
    if (fs.existsSync(path.join(program, name))) fail(`${name} is still there`);
  }
  const updaterLog = readText(path.join(program, 'logs/UpdaterLog.log'));
  if (!updaterLog.includes('Install Branch task added')) fail('the updater did not install the launcher build');
  const updaterEnded = [...kept.ended.entries()].filter(([pid]) => pid !== first);
  if (!updaterEnded.some(([, status]) => status === 0)) fail('the updater did not end with 0');

  // The install state knows the new build: once the player is in again, the
  // new launcher's pass finds both products at their latest and downloads
  // nothing.
  const chunksBefore = await storageRequests(info);
  // Its page signs the player in with the saved token, or shows the form.
  const form = await until('the new launcher neither signed in nor showed its form', BOOT_SECONDS, () => {
    if (kept.ended.has(second)) fail(`the new launcher ended (${describeStatus(kept.ended.get(second))})`);
    const screen = readScreen(screenFile);
    if (screen && countNear(screen, SIGN_IN_GREEN, 12) >= SIGN_IN_PIXELS) return 'form';
    return readText(logFile).includes('Authorized User') ? 'token' : null;
  }, 500);
  if (form === 'form') await signIn(display, screenFile, info);
  const signedInAt = readText(logFile).length;
  await refreshFromMenu(display, logFile);
  const pass = () => readText(logFile).slice(signedInAt);
  await until('the new launcher did not check its build', 30, () => {
    if (kept.ended.has(second)) fail(`the new launcher ended (${describeStatus(kept.ended.get(second))})`);
    return pass().includes('Check Latest task added for branch 1 on product 1');
  }, 500);
  await sleep(2000);
  if (/not entitled|Download latest build|task added for branch [12] on product [12]/i.test(
    pass().replace(/Check Latest task added for branch ([12]) on product \1/g, ''))) {
    fail('the new launcher did not find itself up to date:\n' + pass());
  }
  if (fs.existsSync(marker)) fail('the new launcher announced another update');
  const chunksAfter = await storageRequests(info);
  if (chunksAfter !== chunksBefore) fail('the new launcher downloaded again');

  // Ctrl-C or a TERM from the session ends it through its shutdown.
  process.kill(second, 'SIGTERM');
  await until(`the new launcher did not end within ${EXIT_SECONDS} s of SIGTERM`, EXIT_SECONDS,
    () => kept.ended.has(second));
  if (kept.ended.get(second) !== 0) fail(`the new launcher ended with ${describeStatus(kept.ended.get(second))}`);
  await until('processes left behind', 15, () => left(work).length === 0).catch(() => {
    fail('processes left behind:\n  ' + left(work).join('\n  '));
  });
  checkNoSecrets(leftTexts(work, ctx.temp));
  return `updater replaced in place, launcher build installed by the updater and running from ` +
    `${(installed.length / 1048576).toFixed(0)} MiB of new program, found up to date, ended with 0 on SIGTERM`;
}

async function main() {
  fs.mkdirSync(workRoot, { recursive: true });
  const work = fs.mkdtempSync(path.join(workRoot, mode === '--crash' ? 'launcher-crash-' : 'launcher-update-'));
  const ctx = { work, children: [] };
  let sim = null;
  let display = null;
  let input = null;
  let passed = false;
  const started = Date.now();
  try {
    ctx.program = stageProgram(work);
    ctx.temp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
    let catalogue = null;
    if (mode === '--self-update') {
      ctx.builds = makeBuilds(work);
      catalogue = ctx.builds.catalogue;
    }
    const simulator = await startSimulator(top, catalogue);
    sim = simulator.sim;
    ctx.info = simulator.info;
    // The library's servers only; these runs need none of the page's
    // service addresses.
    fs.writeFileSync(path.join(ctx.program, 'RVNCfg.cfg'),
      `UserServerUrl:${ctx.info.adminUrl}\nBuildInfoUrl:${ctx.info.buildInfoUrl}\nRVSUrl:${ctx.info.rvsUrl}\n`);
    const fb = path.join(work, 'fb');
    fs.mkdirSync(fb);
    display = await startDisplay(fb);
    ctx.env = environment(work, ctx.info, display, ctx.temp);
    ctx.screenFile = path.join(fb, 'Xvfb_screen0');
    input = await TestInput.open(display.name);
    ctx.display = input;
    const summary = mode === '--crash' ? await crashRun(ctx) : await selfUpdateRun(ctx);
    passed = true;
    process.stdout.write(`${summary}; ${((Date.now() - started) / 1000).toFixed(1)} s in all\n`);
  } finally {
    if (ctx.screenFile && fs.existsSync(ctx.screenFile)) {
      fs.writeFileSync(path.join(work, 'screen.png'), convert(fs.readFileSync(ctx.screenFile)));
    }
    if (input) input.close();
    for (const line of left(work)) {
      try {
        process.kill(Number(line.split(':')[0]), 'SIGKILL');
      } catch {
        // already gone
      }
    }
    for (const child of ctx.children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await waitForExit(child, 10);
    }
    if (display) {
      display.server.kill('SIGTERM');
      await waitForExit(display.server, 10);
    }
    if (sim) {
      sim.stdin.end();
      await waitForExit(sim, 10);
    }
    if (ctx.temp) fs.rmSync(ctx.temp, { recursive: true, force: true });
    endWork(work, passed);
  }
}

main().catch((e) => {
  process.stderr.write('launcher_crash_update_check: ' + e.message + '\n');
  process.exit(1);
});
