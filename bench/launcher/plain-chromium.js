'use strict';
// The reference beside the launcher: a plain headless Chromium, driven over
// its DevTools pipe, showing the launcher's page (its built files, the bridge
// double answering its calls) at the launcher's view size, with the switches
// the launcher gives its own browser. Its frames come as PNG screencast
// frames, as the launcher's do.
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { spawn } = require('child_process');

// PNG of 8-bit RGB or RGBA, not interlaced (what Chromium writes) to
// { width, height, rgb }, the form the launcher's screen reads take.
function decodePng(bytes) {
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('ascii', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error('unexpected PNG');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rgb = Buffer.alloc(width * height * 3);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0, b = previous[i], c = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) line.copy(rgb, (y * width + x) * 3, x * channels, x * channels + 3);
    previous = line;
  }
  return { width, height, rgb };
}

class PlainChromium {
  // switches: the launcher's browser's, without its profile, pipe and page.
  static start({ program = 'chromium', switches, profile, env = process.env, spawnOptions = {} }) {
    const self = new PlainChromium();
    const args = [...switches, '--remote-debugging-pipe', '--user-data-dir=' + profile, 'about:blank'];
    self.child = spawn(program, args,
      { ...spawnOptions, env, stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true });
    self.pending = new Map();
    self.listeners = [];
    self.nextId = 1;
    self.buffer = Buffer.alloc(0);
    self.child.stdio[4].on('data', (chunk) => {
      self.buffer = Buffer.concat([self.buffer, chunk]);
      for (let end; (end = self.buffer.indexOf(0)) >= 0;) {
        const message = JSON.parse(self.buffer.toString('utf8', 0, end));
        self.buffer = self.buffer.subarray(end + 1);
        if (message.id !== undefined && self.pending.has(message.id)) {
          const { resolve, reject } = self.pending.get(message.id);
          self.pending.delete(message.id);
          if (message.error) reject(new Error(message.error.message));
          else resolve(message.result);
        } else if (message.method) {
          for (const listener of self.listeners) listener(message);
        }
      }
    });
    self.child.stdio[4].on('error', () => {});
    self.child.stdio[3].on('error', () => {});
    return self;
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  on(listener) {
    this.listeners.push(listener);
  }

  // The page at the view size, the bridge double given its calls' table and
  // scenario first; counted focused, as the launcher counts its page. Each
  // frame goes to onFrame (decoded) once it is acknowledged.
  async open({ url, width, height, initScript, onFrame, screencast = true }) {
    await this.send('Browser.getVersion');
    const { targetInfos } = await this.send('Target.getTargets');
    const target = targetInfos.find((t) => t.type === 'page');
    const { sessionId } = await this.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    this.session = sessionId;
    this.on((message) => {
      if (message.method !== 'Page.screencastFrame' || message.sessionId !== sessionId) return;
      this.send('Page.screencastFrameAck', { sessionId: message.params.sessionId }, sessionId).catch(() => {});
      if (onFrame) onFrame(Buffer.from(message.params.data, 'base64'));
    });
    await this.send('Page.enable', {}, sessionId);
    await this.send('Page.addScriptToEvaluateOnNewDocument', { source: initScript }, sessionId);
    await this.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
    await this.send('Emulation.setFocusEmulationEnabled', { enabled: true }, sessionId);
    if (screencast) await this.send('Page.startScreencast', { format: 'png', everyNthFrame: 1 }, sessionId);
    await this.send('Page.navigate', { url }, sessionId);
  }

  stopScreencast() {
    return this.send('Page.stopScreencast', {}, this.session);
  }

  // Ends the browser's whole process group.
  stop() {
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // gone already
    }
  }
}

// The init script of the page's own tests: the calls' table, the scenario and
// the bridge double.
async function pageInitScript(top) {
  const webui = path.join(top, 'launcher/webui');
  const table = fs.readFileSync(path.join(top, 'launcher/host/page-calls.json'), 'utf8');
  const double = fs.readFileSync(path.join(webui, 'test/double/bridge-double.js'), 'utf8');
  const { scenario } = await import(path.join(webui, 'test/fixtures/scenario.js'));
  // Nothing of the content service is needed for the sign-in screen.
  const state = scenario('http://127.0.0.1:9/');
  return `window.__pageCallTable = ${table};\nwindow.__bridgeScenario = ${JSON.stringify(state)};\n${double}`;
}

module.exports = { PlainChromium, decodePng, pageInitScript };
