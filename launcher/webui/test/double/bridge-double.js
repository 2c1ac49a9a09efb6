// A stand-in for the launcher's side of the bridge, for the page's tests in a
// real browser. It defines one window function per entry of the shared call
// table, answers asynchronously in the launcher's reply shape
// (result, key, results...), and keeps the launcher's rules: identifiers
// must be decimal text, or the call answers its bad-argument code.
// Per call, a test can override the answer, delay it, or never answer.
// Loaded after window.__pageCallTable and window.__bridgeScenario are set.
(function () {
  'use strict';
  const table = window.__pageCallTable;
  const scenario = window.__bridgeScenario || {};
  const realPost = (() => {
    // Replies are tasks of their own, not timers, so a fake clock does not
    // hold them (in node, where a message port would keep the process, the
    // check queue does the same).
    if (typeof process !== 'undefined' && typeof setImmediate === 'function') return (fn) => setImmediate(fn);
    const channel = new MessageChannel();
    const queue = [];
    channel.port1.onmessage = () => { const fn = queue.shift(); if (fn) fn(); };
    return (fn) => { queue.push(fn); channel.port2.postMessage(0); };
  })();

  const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  const state = clone(scenario.state || {});
  state.games = state.games || [];
  state.cache = state.cache || { global: {}, user: {}, game: {}, userGame: {} };
  state.legalDocs = state.legalDocs || [];
  state.queue = state.queue || [];
  state.users = state.users || {};
  const overrides = Object.assign({}, scenario.overrides || {});

  const bridge = {
    state, overrides, calls: [], violations: [], exits: 0, openedUrls: [],
    // Replaces the answer of one call: {result, key, values} or a function
    // (args) => [result, key, ...values]; delayMs; never: true; times: N.
    set(name, o) { overrides[name] = o; },
    clear(name) { delete overrides[name]; },
    callsOf(name) { return this.calls.filter((c) => c.name === name); },
    // Runs one of the page's native callbacks as the launcher would.
    emit(name, ...args) { realPost(() => { if (typeof window[name] === 'function') window[name](...args); }); },
    // A game's state changes as the launcher's game object would report it
    // (fields such as progress and operationSize change with it).
    setGameState(productId, gameState, fields) {
      const g = game(productId);
      if (!g) return;
      Object.assign(g, fields || {}, { state: gameState });
      this.emit('CPP_GameStateChangeCallback', Number(productId), gameState);
    },
    // The launcher reports a finished operation (result: the JSON text).
    finishOperation(productId, operation, success, result) {
      this.emit('CPP_OperationFinishedCallback', Number(productId), operation, success ? 1 : 0, result === undefined ? '{}' : result);
    },
  };
  window.__bridge = bridge;

  const isDecimal = (v) => typeof v === 'string' && /^\d{1,20}$/.test(v) && BigInt(v) <= 18446744073709551615n;
  const kindOk = {
    id: isDecimal, decimal: (v) => typeof v === 'string', text: (v) => typeof v === 'string', json: (v) => typeof v === 'string',
    int: (v) => Number.isInteger(v), double: (v) => typeof v === 'number', bool: (v) => typeof v === 'boolean',
    list: Array.isArray, dict: (v) => v !== null && typeof v === 'object' && !Array.isArray(v), any: () => true,
  };
  const emptyOf = { id: '0', decimal: '0', text: '', json: '', int: 0, double: 0, bool: false, list: [], dict: {} };

  const game = (productId) => state.games.find((g) => String(g.productId) === String(productId));
  const LANGUAGE_CODES = ['en', 'fr', 'it', 'de', 'es', 'pl', 'ru'];
  const PAUSABLE = { downloading: 'download_paused', preloading: 'preload_paused', verifying: 'verify_paused', scanning: 'download_paused', preallocating: 'download_paused' };
  const ABORTABLE = ['downloaded', 'downloading', 'verifying', 'download_paused', 'verify_paused', 'scanning', 'preallocating', 'preloading'];
  const docById = (id) => state.legalDocs.find((d) => d.id === id);
  // The launcher's pending list: what the last retrieve found.
  state.pendingList = state.pendingList || state.legalDocs.filter((d) => d.pending && (!d.productId || d.productId === '0')).map((d) => d.id);
  const machine = Object.assign({
    diskGiB: 200, osBit: 64, cores: 8, memoryMB: 16384, cpuName: 'Intel', cpuPower: 80, cpuConfidence: 0.9,
    gpuName: 'NVIDIA', gpuMemoryMB: 8192, gpuPower: 100, gpuConfidence: 0.8,
  }, state.machine || {});
  // The requirement check as the launcher does it: a key with the device's
  // maker appended goes before the plain key; only integers are read.
  function checkRequirements(req) {
    const out = {};
    const int = (k) => (Number.isInteger(req[k]) ? req[k] : (bridge.violations.push({ name: 'requirement', arg: k, value: req[k] }), 0));
    const has = (k) => Object.prototype.hasOwnProperty.call(req, k);
    if (has('disk')) out.disk_acceptable = machine.diskGiB >= int('disk');
    if (has('osBit')) out.osBit_acceptable = machine.osBit >= int('osBit');
    if (has('cpuNumCores')) out.cpuNumCores_acceptable = machine.cores >= int('cpuNumCores');
    if (has('cpuMemory')) out.cpuMemory_acceptable = machine.memoryMB >= int('cpuMemory');
    const pick = (base, maker) => (has(base + maker) ? base + maker : has(base) ? base : null);
    let k = pick('cpuPower', machine.cpuName);
    if (k) { out.cpuPower_acceptable = machine.cpuPower >= int(k); out.cpuPower_confidence = machine.cpuConfidence; }
    k = pick('gpuMemory', machine.gpuName);
    if (k) out.gpuMemory_acceptable = 0.9 * int(k) <= machine.gpuMemoryMB;
    k = pick('gpuPower', machine.gpuName);
    if (k) { out.gpuPower_acceptable = machine.gpuPower >= int(k); out.gpuPower_confidence = machine.gpuConfidence; }
    return out;
  }
  const reply = (result, key, ...values) => [result, key || '', ...values];
  const ok = (...values) => reply(0, '', ...values);
  const userOf = () => (state.signedIn ? state.users[state.signedIn] : null);
  const pendingGlobal = () => state.legalDocs.filter((d) => d.pending && (!d.productId || d.productId === '0'));

  function signIn(name, u, deviceOk) {
    if (!u) return reply(26, 'rvn.error.loginFailed');
    if (u.unverifiedEmail) return reply(57, 'rvn.error.unverifiedEmail');
    if (u.otp && !deviceOk && !u.deviceVerified) return reply(55, 'rvn.error.unverifiedDevice');
    if (pendingGlobal().length) return reply(56, 'rvn.error.unacceptedLegalDocs');
    state.signedIn = name;
    return ok();
  }

  // The launcher's answers for the calls the page makes.
  const handlers = {
    ClientExtensionAuthorizeUser(user, password) {
      const u = state.users[user];
      return signIn(user, u && u.password === password ? u : null, false);
    },
    ClientExtensionAuthorizeUserOnDevice(user, password, code) {
      const u = state.users[user];
      if (!u || u.password !== password) return reply(26, 'rvn.error.loginFailed');
      if (u.otp !== code) return reply(55, 'rvn.error.unverifiedDevice');
      u.deviceVerified = true;
      return signIn(user, u, true);
    },
    ClientExtensionAuthorizeFromToken() {
      if (state.tokenUser) { state.signedIn = state.tokenUser; return ok(); }
      return reply(23, 'rvn.error.tokenInvalid');
    },
    ClientExtensionLogout() {
      if (!state.signedIn) return reply(19, '');
      state.signedIn = null;
      state.tokenUser = null;
      return ok();
    },
    ClientExtensionGetUserAccountDetails() {
      const u = userOf();
      return ok(u ? { account_id: u.accountId || '1000', username: state.signedIn, email: u.email || '', avatar: u.avatar || '' }
        : { account_id: '', username: '', email: '', avatar: '' });
    },
    ClientExtensionIsConnectionError: (c) => ok([21, 24, 25, 28, 44].includes(c)),
    ClientExtensionIsUnverifiedEmailError: (c) => ok(c === 57),
    ClientExtensionIsUnverifiedDeviceError: (c) => ok(c === 55),
    ClientExtensionIsUnacceptedLegalDocsError: (c) => ok(c === 56),
    ClientExtensionIsUserAbortedError: (c) => ok(c === 32),
    ClientExtensionRetrievePendingLegalDocs(productId, includeAccepted) {
      const docs = state.legalDocs.filter((d) => (d.productId || '0') === productId && (includeAccepted || d.pending));
      state.pendingList = docs.map((d) => d.id);
      return ok(docs.map((d) => d.id));
    },
    ClientExtensionHasPendingLegalDocs: () => ok(state.pendingList.length > 0),
    ClientExtensionGetPendingLegalDocIDs: () => ok(state.pendingList.slice()),
    ClientExtensionGetFirstPendingLegalDoc() {
      const d = docById(state.pendingList[0]);
      return ok(d ? { doctype: d.doctype, full_name: d.full_name, id: d.id, url: d.url } : {});
    },
    ClientExtensionAcceptPendingLegalDoc(id) {
      const d = state.pendingList.includes(id) ? docById(id) : null;
      if (d && d.refuse) return ok(id, false);
      if (d) { d.pending = false; state.pendingList = state.pendingList.filter((x) => x !== id); }
      return ok(id, Boolean(d));
    },
    ClientExtensionGetProductsInfo: () => ok(state.games.map((g) => ({
      id: g.uuid, product_id: Number(g.productId), branch_id: Number(g.branchId), status_id: Number(g.statusId || 0),
    }))),
    ClientExtensionEntitledToProduct: (p) => ok(Boolean(game(p) && game(p).owned)),
    ClientExtensionEntitledToBranch: (b, p) => ok(Boolean(game(p) && game(p).owned)),
    ClientExtensionGetBranchSpecification(b) {
      const g = state.games.find((x) => String(x.branchId) === b);
      return ok(Object.assign({
        id: g ? String(g.branchId) : '0', active_build_id: '0', current_build_id: '0', product_id: g ? String(g.productId) : '0',
        preload_build_id: '0', name: g ? 'main' : '', preload_live_time: '', delta_encoding_type: 0, type: 1,
        available: true, preload: false, download_enabled: true,
      }, g && g.spec));
    },
    ClientExtensionGetGameState(p) { const g = game(p); return g ? ok(g.state) : reply(19, '', ''); },
    ClientExtensionGetQueueList: () => ok(state.queue.map((p, i) => {
      const g = game(p);
      return { name: g ? g.name || '' : '', id: String(p), state: g ? g.state : '', queue_position: i };
    })),
    ClientExtensionGetProductOperationSize(p) { const g = game(p); return g ? ok(String(g.operationSize || 0), p, g.state) : reply(19, '', '0', p, 'unknown'); },
    ClientExtensionGetProductOperationProgress(p) {
      const g = game(p);
      return g ? ok(g.progress || 0, p, g.state, g.operationSize || 0) : reply(19, '', 0, p, 'unknown', 0);
    },
    ClientExtensionGetProductOperationTimeRemaining(p) {
      const g = game(p);
      const s = g ? g.secondsRemaining || 0 : 0;
      return reply(g && s ? 0 : 19, '', String(s), p, g ? g.state : 'unknown');
    },
    ClientExtensionPauseOperation(p) {
      const g = game(p);
      if (g && g.resumeState && g.state.endsWith('_paused')) return ok();
      if (!g || !PAUSABLE[g.state]) return reply(19);
      g.resumeState = g.state;
      bridge.setGameState(p, PAUSABLE[g.state]);
      return ok();
    },
    ClientExtensionResumeOperation(p) {
      const g = game(p);
      if (!g || !g.resumeState) return reply(19);
      const next = g.resumeState;
      g.resumeState = null;
      bridge.setGameState(p, next);
      return ok();
    },
    // An aborted download ends as a failed operation; the game goes back.
    ClientExtensionAbortOperation(p) {
      const g = game(p);
      if (!g || !ABORTABLE.includes(g.state)) return reply(19);
      const operation = g.resumeState || g.state;
      state.queue = state.queue.filter((id) => String(id) !== String(p));
      bridge.finishOperation(p, operation, false, '{}');
      bridge.setGameState(p, g.abortState || 'no_data', { resumeState: null, progress: 0 });
      return ok();
    },
    ClientExtensionDownloadGame(p, desktop, startMenu, accepted, folder) {
      const g = game(p);
      if (!g) return reply(19);
      g.download = { desktop, startMenu, folder };
      if (!state.queue.map(String).includes(String(p))) state.queue.push(String(p));
      bridge.setGameState(p, 'download_queued');
      return ok();
    },
    // The agreement arrives later, as the launcher's EULA operation ends.
    ClientExtensionFetchEula(p) {
      const g = game(p);
      if (!g) return reply(19);
      if (g.eulaFails) bridge.finishOperation(p, 'eula', false, '{}');
      else bridge.finishOperation(p, g.state === 'preload_available' ? 'eula_preload' : 'eula', true, JSON.stringify({ eulaPath: g.eulaPath || '' }));
      return ok(p);
    },
    ClientExtensionConfirmUninstall(p, closeAfter) {
      const g = game(p);
      bridge.emit('CPP_ConfirmUninstallCallback', Number(p), g ? g.name : '', state.signedIn ? 1 : 0, closeAfter ? 1 : 0);
      return ok();
    },
    ClientExtensionUninstallGame(p) {
      if (!game(p)) return reply(19);
      bridge.setGameState(p, 'uninstalling');
      return ok();
    },
    ClientExtensionLaunchGame(p) {
      const g = game(p);
      if (!g || g.launchFails) return reply(19);
      bridge.setGameState(p, 'running');
      return ok();
    },
    ClientExtensionCheckGameForUpdates: (p) => (game(p) ? ok() : reply(19)),
    ClientExtensionVerifyGame: (p) => (game(p) ? ok() : reply(19)),
    ClientExtensionRefreshEntitlements: () => ok(),
    ClientExtensionGetProductUncompressedSize(p) { const g = game(p); return ok(String(g ? g.uncompressedSize || 0 : 0)); },
    ClientExtensionGetBackgroundUpdate(p) { const g = game(p); return g ? ok(g.autoUpdate === true) : reply(1, '', false); },
    ClientExtensionSetBackgroundUpdate(flag, p) { const g = game(p); if (!g) return reply(1); g.autoUpdate = flag; return ok(); },
    ClientExtensionGetMainBranchesList(p) {
      const g = game(p);
      if (!g) return reply(1);
      const branches = g.branches || [{ id: String(g.branchId), name: 'main', type: 1, available: true, preload: false }];
      return ok(branches, Number(g.currentBranch || g.branchId));
    },
    ClientExtensionSwitchGameToBranch(p, b) { const g = game(p); if (!g) return reply(1); g.currentBranch = b; return ok(); },
    ClientExtensionCheckHardwareRequirements(req) { return state.surveyRunning ? reply(19) : ok(checkRequirements(req || {})); },
    // The launcher surveys the machine again and says when it is done.
    ClientExtensionSetHardwareListInfo() { if (!state.noSurvey) bridge.emit('CPP_HardwareInfoUpdatedCallback', 1); return ok(); },
    ClientExtensionRunDiagnosticTests() { state.diagnosticsRuns = (state.diagnosticsRuns || 0) + 1; return ok(); },
    ClientExtensionCancelDiagnosticTests() { state.diagnosticsCancelled = true; return ok(); },
    ClientExtensionGetDiagnosticTestOutputFilename: () => ok('QuorDiagnosticOutput.txt'),
    ClientExtensionSetLanguage(index) {
      if (!/^\d+$/.test(index)) return reply(1);
      state.languageIndex = Number(index);
      state.languageCode = LANGUAGE_CODES[state.languageIndex] || 'en';
      return ok();
    },
    ClientExtensionGetRunsOnStartup: () => ok(state.runsOnStartup !== false),
    ClientExtensionSetRunsOnStartup(flag) { state.runsOnStartup = flag; return ok(); },
    ClientExtensionGetLaunchesMinimized: () => ok(state.launchesMinimized === true),
    ClientExtensionSetLaunchesMinimized(flag) { state.launchesMinimized = flag; return ok(); },
    ClientExtensionDiagnosticTestInternet: () => (state.offline ? reply(21, 'rvn.error.noInternet') : ok()),
    ClientExtensionDiagnosticCanConnectSecurely: () => ok(!state.offline, !state.offline && !state.insecure),
    ClientExtensionDiagnosticSetSecureConnect(flag) { state.secureConnect = flag; return ok(); },
    ClientExtensionDiagnosticGetCertInfo: () => ok(state.certInfo || '', '', ''),
    ClientExtensionGetQWADataUrl: () => ok(state.qwaDataUrl || ''),
    ClientExtensionGetRVSDataUrl: () => ok(state.rvsUrl || ''),
    ClientExtensionGetAccountsUrl: () => ok(state.accountsUrl || ''),
    ClientExtensionGetModsUrl: () => ok(state.modsUrl || ''),
    ClientExtensionGetLanguage: () => ok(state.languageIndex || 0),
    ClientExtensionGetLanguageCode: () => ok(state.languageCode || 'en'),
    ClientExtensionGetLanguageCodeList: () => ok(['en', 'fr', 'it', 'de', 'es', 'pl', 'ru']),
    ClientExtensionGetLanguageList: () => ok(['English', 'French', 'Italian', 'German', 'Spanish', 'Polish', 'Russian']),
    // The current language's table only, in the translator's shape.
    ClientExtensionGetAllLocalizedStrings() {
      const code = state.languageCode || 'en';
      const all = state.translations || {};
      return ok(all[code] ? { [code]: all[code] } : {});
    },
    ClientExtensionGetCountryCode: () => ok(state.countryCode || 'us'),
    ClientExtensionClientVersion: () => ok(state.clientVersion || '1.17.1'),
    ClientExtensionIsProductionVersion: () => ok(state.production !== false),
    ClientExtensionGetSavedUserName: () => ok(state.savedUsername || ''),
    ClientExtensionSetSavedUserName(name) { state.savedUsername = name; return ok(); },
    ClientExtensionGetTitleName: () => ok(state.title || 'Quorin Launcher - Beta Version'),
    ClientExtensionOpenURLInExternalBrowser(url) { bridge.openedUrls.push(url); return ok(true); },
    ClientExtensionExit() { bridge.exits += 1; return ok(); },
    ClientExtensionCacheGlobalGameString(k, v) { state.cache.global[k] = v; return ok(); },
    ClientExtensionGetCachedGlobalGameString: (k) => ok(state.cache.global[k] || ''),
    ClientExtensionGetAllCachedGlobalGameInfo: () => ok(Object.assign({}, state.cache.global)),
    ClientExtensionCacheUserString(k, v) { state.cache.user[k] = v; return ok(); },
    ClientExtensionGetCachedUserString: (k) => ok(state.cache.user[k] || ''),
    ClientExtensionGetAllCachedUserInfo: () => ok(Object.assign({}, state.cache.user)),
    ClientExtensionCacheGameString(p, k, v) { if (!game(p)) return reply(1); state.cache.game[p + '/' + k] = v; return ok(); },
    ClientExtensionGetCachedGameString: (p, k) => ok(state.cache.game[p + '/' + k] || ''),
    ClientExtensionCacheUserGameString(p, k, v) { state.cache.userGame[p + '/' + k] = v; return ok(); },
    ClientExtensionGetCachedUserGameString: (p, k) => ok(state.cache.userGame[p + '/' + k] || ''),
    ClientExtensionGetDefaultInstallFolder(p) {
      const g = game(p);
      return ok((g && g.installFolder) || '/opt/quorin/games' + (g ? '/' + g.key : ''), Boolean(g && g.folderFromRegistry));
    },
    // Free space by folder; a folder not listed has the default.
    ClientExtensionGetFreeSpaceForDrive(folder) {
      const table = state.freeSpace || {};
      return ok(String(table[folder] !== undefined ? table[folder] : table['*'] !== undefined ? table['*'] : '107374182400'));
    },
    ClientExtensionBrowseFolder() {
      if (state.browse === 'cancel') return reply(32);
      if (state.browse === 'fail') return reply(19);
      return ok(state.browse || '/home/player/Games');
    },
  };

  function defaultReply(entry) {
    return ok(...entry.results.map((r) => clone(emptyOf[r.kind])));
  }

  function answer(entry, args) {
    // The launcher's argument rules come first, as its executor reads them.
    let bad = false;
    entry.args.forEach((a, i) => {
      const v = args[i];
      if (v === undefined && (a.optional || a.ignored || i >= args.length)) {
        if (a.kind === 'id' && !a.optional && !a.ignored) bad = true;
        return;
      }
      if (!kindOk[a.kind](v)) {
        bridge.violations.push({ name: entry.name, arg: a.name, kind: a.kind, value: v });
        if (a.kind === 'id' && !a.ignored) bad = true;
      }
    });
    if (bad && entry.badArgumentError) return reply(entry.badArgumentError, '');
    const o = overrides[entry.name];
    if (o && o.values !== undefined || o && o.result !== undefined || o && typeof o.reply === 'function') {
      if (o.times !== undefined && --o.times <= 0) delete overrides[entry.name];
      if (typeof o.reply === 'function') return o.reply(...args);
      return reply(o.result || 0, o.key || '', ...(o.values || []));
    }
    const h = handlers[entry.name];
    return h ? h(...args) : defaultReply(entry);
  }

  for (const entry of table.calls) {
    window[entry.name] = function (callback, ...args) {
      const call = { name: entry.name, args: clone(args), at: Date.now() };
      bridge.calls.push(call);
      const o = overrides[entry.name] || {};
      if (o.never) return undefined;
      const values = answer(entry, args);
      call.reply = clone(values);
      const deliver = () => { if (typeof callback === 'function') callback(...values); };
      if (o.delayMs) setTimeout(() => realPost(deliver), o.delayMs);
      else realPost(deliver);
      return undefined;
    };
  }
}());
