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
      return ok(docs.map((d) => d.id));
    },
    ClientExtensionHasPendingLegalDocs: () => ok(state.legalDocs.some((d) => d.pending)),
    ClientExtensionGetPendingLegalDocIDs: () => ok(state.legalDocs.filter((d) => d.pending).map((d) => d.id)),
    ClientExtensionGetFirstPendingLegalDoc() {
      const d = state.legalDocs.find((x) => x.pending);
      return ok(d ? { doctype: d.doctype, full_name: d.full_name, id: d.id, url: d.url } : {});
    },
    ClientExtensionAcceptPendingLegalDoc(id) {
      const d = state.legalDocs.find((x) => x.id === id && x.pending);
      if (d) d.pending = false;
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
    ClientExtensionPauseOperation(p) { const g = game(p); if (!g) return reply(19); g.state = g.state.replace(/ing$/, '') + '_paused'; return ok(); },
    ClientExtensionResumeOperation: (p) => (game(p) ? ok() : reply(19)),
    ClientExtensionAbortOperation: (p) => (game(p) ? ok() : reply(19)),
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
    ClientExtensionGetAllLocalizedStrings: () => ok(state.translations || {}),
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
    ClientExtensionGetDefaultInstallFolder: () => ok('/opt/quorin/games', false),
    ClientExtensionGetFreeSpaceForDrive: () => ok('107374182400'),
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
