#!/usr/bin/env node
// The real QuorinLauncher started as root, as sudo or pkexec would start it:
// its page is never rendered as root.
//   --with-user     SUDO_UID names the user who asked: the launcher runs on,
//                   and every process of its browser runs as that user, with
//                   its sandbox; the page boots.
//   --without-user  no user who asked is known: the launcher refuses to start,
//                   says why in its log and on its error output, ends with 77
//                   and starts no browser.
// Needs root; anywhere else it is skipped (exit 77).
// Usage: launcher_elevated_check.js SOURCE_DIR WORK_ROOT QuorinLauncher QuorinHelper QuorinReporter
//        shell_loc_pack_maker content.dch --with-user|--without-user
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const [top, workRoot, launcherBin, helperBin, reporterBin, locPackMaker, contentPack, mode] = process.argv.slice(2);
if (!['--with-user', '--without-user'].includes(mode)) {
  process.stderr.write('usage: launcher_elevated_check.js SOURCE_DIR WORK_ROOT LAUNCHER HELPER REPORTER LOC_MAKER ' +
    'CONTENT_PACK --with-user|--without-user\n');
  process.exit(2);
}
if (process.getuid() !== 0) {
  process.stdout.write('skipped: an elevated start needs root\n');
  process.exit(77);
}

const {
  sleep, fail, stageProgram, startSimulator, startDisplay, countNear, readScreen, processesUnder, waitForExit,
  launcherEnv, writeConfig, playerUser, endWork,
} = require('./harness');

const SIGN_IN_GREEN = [24, 177, 114];
const SIGN_IN_PIXELS = 8000;
const BOOT_SECONDS = 75;
const EXIT_SECONDS = 30;
const REFUSED = 77;

// Every process below pid, with its user and command line.
function descendants(pid) {
  const parents = new Map();
  const facts = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = fs.readFileSync(`/proc/${entry}/status`, 'utf8');
      const ppid = Number(/^PPid:\s+(\d+)/m.exec(status)[1]);
      const uid = Number(/^Uid:\s+(\d+)\s+(\d+)/m.exec(status)[2]);
      const commandLine = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').replace(/\0/g, ' ');
      parents.set(Number(entry), ppid);
      facts.set(Number(entry), { pid: Number(entry), uid, commandLine });
    } catch {
      // gone meanwhile
    }
  }
  const below = (p) => {
    for (let at = parents.get(p); at !== undefined && at > 1; at = parents.get(at)) if (at === pid) return true;
    return false;
  };
  return [...facts.values()].filter((f) => below(f.pid));
}

async function main() {
  const user = playerUser();
  fs.mkdirSync(workRoot, { recursive: true });
  const work = fs.mkdtempSync(path.join(workRoot, 'launcher-elevated-'));
  let sim = null;
  let display = null;
  let launcher = null;
  let passed = false;
  try {
    const program = stageProgram(work, { top, launcherBin, helperBin, reporterBin, locPackMaker, contentPack });
    const started = await startSimulator(top);
    sim = started.sim;
    const { info } = started;
    writeConfig(program, info);
    const fb = path.join(work, 'fb');
    fs.mkdirSync(fb);
    // Root's own run: its folders stay root's; only the browser is the player's.
    const env = { ...launcherEnv(work, info) };
    delete env.SUDO_UID;
    delete env.SUDO_GID;
    delete env.PKEXEC_UID;
    if (mode === '--with-user') {
      env.SUDO_UID = String(user.uid);
      env.SUDO_GID = String(user.gid);
    }
    display = await startDisplay(fb);
    const outFile = path.join(work, 'launcher.out');
    const out = fs.openSync(outFile, 'w');
    launcher = spawn(path.join(program, 'QuorinLauncher'), [],
      { env: { ...env, DISPLAY: display.name }, stdio: ['ignore', out, out] });
    const ended = () => launcher.exitCode !== null || launcher.signalCode !== null;
    const logFile = path.join(program, 'logs/LauncherLog.log');
    const readLog = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
    let summary;

    if (mode === '--without-user') {
      const code = await waitForExit(launcher, EXIT_SECONDS);
      if (code === undefined) fail(`the launcher did not end within ${EXIT_SECONDS} s`);
      if (code !== REFUSED) fail(`the launcher ended with ${code}, not ${REFUSED}`);
      const said = 'its page is never shown as root';
      if (!fs.readFileSync(outFile, 'utf8').includes(said)) fail('the error output does not say why');
      if (!readLog().includes(said)) fail('the log does not say why');
      if (readLog().includes('Host Browser: ')) fail('a browser was started');
      summary = `refused with ${REFUSED}, and said why`;
    } else {
      // The page boots, drawn by a browser none of whose processes is root's.
      const deadline = Date.now() + BOOT_SECONDS * 1000;
      let green = 0;
      for (;;) {
        if (ended()) fail('the launcher ended before its page booted');
        const screen = readScreen(path.join(fb, 'Xvfb_screen0'));
        if (screen && (green = countNear(screen, SIGN_IN_GREEN, 12)) >= SIGN_IN_PIXELS) break;
        if (Date.now() > deadline) fail(`no sign-in screen after ${BOOT_SECONDS} s (${green} pixels of its button)`);
        await sleep(500);
      }
      const browsers = descendants(launcher.pid).filter((p) => /chromium/.test(p.commandLine));
      if (!browsers.length) fail('no browser process below the launcher');
      for (const p of browsers) {
        if (p.uid !== user.uid) fail(`browser process ${p.pid} runs as ${p.uid}, not as ${user.uid}`);
        if (p.commandLine.includes('--no-sandbox')) fail(`browser process ${p.pid} runs without its sandbox`);
      }
      summary = `the page booted; its ${browsers.length} browser processes run as ${user.uid}, sandboxed`;
      launcher.kill('SIGTERM');
      const code = await waitForExit(launcher, EXIT_SECONDS);
      if (code === undefined) fail(`the launcher did not end within ${EXIT_SECONDS} s of SIGTERM`);
      if (code !== 0) fail(`the launcher ended with ${code}`);
      const alive = (pid) => {
        try {
          return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
        } catch {
          return false;
        }
      };
      const left = browsers.filter((p) => alive(p.pid)).map((p) => `${p.pid}: ${p.commandLine}`)
        .concat(processesUnder(work));
      if (left.length) fail('processes left behind:\n  ' + left.join('\n  '));
    }
    passed = true;
    process.stdout.write(`${summary}\n`);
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
  process.stderr.write('launcher_elevated_check: ' + e.message + '\n');
  process.exit(1);
});
