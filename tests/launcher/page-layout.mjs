// Where the page puts its controls at a given view size: the same built page,
// rendered in Chromium with the bridge double at that size and walked through
// the states the road passes, gives each stable id's box. The page's layout
// depends on the view size and the games listed, not on who answers its calls.
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startSuite, openPage, until, signedOutReady } from '../../launcher/webui/test/e2e/harness.js';
import { uuidOf, legalDoc } from '../../launcher/webui/test/fixtures/scenario.js';

const SIGNED_IN = { tokenUser: 'alice', queue: [] };
// A licence agreement's text, where none is given.
export const EULA_HTML = '<h1>Licence</h1><p>Play fair and keep the game to yourself.</p>';

async function boxes(page, selectors, into) {
  for (const selector of selectors) {
    await until(page, (s) => {
      const e = document.querySelector(s);
      return Boolean(e) && e.getBoundingClientRect().width > 0 && getComputedStyle(e).visibility !== 'hidden';
    }, selector, { maxMs: 5000 }).catch(() => {});
    const measure = () => page.evaluate((s) => {
      const e = document.querySelector(s);
      if (!e) return null;
      const r = e.getBoundingClientRect();
      return r.width && r.height ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
    }, selector);
    // A menu or modal that slides or grows in is measured once it has come
    // to rest: its animation may begin only when a call's answer arrives,
    // after the page's clock was moved on, and a box taken in the middle of
    // it is off by a row.
    let box = await measure();
    for (let step = 0; box && step < 50; step++) {
      await page.clock.runFor(100);
      const next = await measure();
      const still = next && ['left', 'top', 'width', 'height'].every((k) => Math.abs(next[k] - box[k]) < 0.5);
      box = next;
      if (still) break;
    }
    if (!box) throw new Error(`the page shows no ${selector}`);
    into[selector] = { ...box, x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
  }
}

// The page views the page has sent (a switch to a game ends with one).
const pageViews = () => (window.ga && window.ga.q ? window.ga.q.filter((c) => c[0] === 'set' && c[1] === 'page').length : 0);

async function select(p, key, ready) {
  await until(p.page, () => Boolean(document.querySelector('#rvn-operation-manager')) && __ui.loaderHidden());
  const id = 'favorite-' + uuidOf(key);
  const switching = await p.page.evaluate((i) => !document.getElementById(i).classList.contains('active'), id);
  const views = await p.page.evaluate(pageViews);
  await p.page.click('#' + id);
  await until(p.page, ready);
  await until(p.page, () => __ui.loaderHidden());
  // A switch to another game slides its page in and ignores the game's
  // controls until it is done; its page view comes last.
  if (switching) await until(p.page, `(${pageViews})() > ${views}`);
}

// The boxes, by selector, in the page's own coordinates. With agreement (the
// licence agreement's text) the install goes through the agreement first;
// with menus, the settings and diagnostics of the menu are measured too;
// content is the content service's fixture of the launcher's platform.
export async function measureLayout({ width, height, game = 'ashfall', agreement = null, menus = false, content = null }) {
  const t = { after() {} };
  const suite = await startSuite(t);
  // The launcher's platform's content: its news and pictures size some boxes.
  if (content) suite.sim.setContent(content);
  const layout = {};
  const folder = agreement ? mkdtempSync(join(tmpdir(), 'page-layout-')) : null;
  try {
    let p = await openPage(suite, {}, { width, height, fromFile: true });
    await signedOutReady(p.page);
    await boxes(p.page, ['#rvn-login-username', '#rvn-login-password', '#rvn-login-submit',
      ...(menus ? ['#window-controls .maximize'] : [])], layout);
    await p.close();

    // A game that is owned and not installed: its install button and options.
    let eulaPath = '';
    if (agreement) {
      eulaPath = join(folder, 'eula.html');
      writeFileSync(eulaPath, agreement);
    }
    p = await openPage(suite, { games: { [game]: { owned: true, state: 'no_data', eulaPath } }, state: SIGNED_IN },
      { width, height, fromFile: true });
    await until(p.page, () => Boolean(document.querySelector('#rvn-operation-manager')) && __ui.loaderHidden());
    // The bar's places: each listed game's, and the next one, left empty.
    const favorites = await p.page.evaluate(() => [...document.querySelectorAll('#rvn-favorites .favorite')].map((e) => '#' + e.id));
    await boxes(p.page, [...favorites, '#logo-button'], layout);
    if (favorites.length >= 2) {
      const [a, b] = [layout[favorites[0]], layout[favorites[1]]];
      const last = layout[favorites[favorites.length - 1]];
      layout['#favorites-next'] = { ...last, top: last.top + (b.top - a.top), y: last.y + (b.top - a.top) };
    }
    await select(p, game, () => Boolean(document.querySelector('#cta-install')) && !document.querySelector('#cta-install').disabled);
    await boxes(p.page, ['#cta-install', '#rvn-productsystemrequirements'], layout);
    // The system requirements and the check of this machine.
    await p.page.click('#rvn-productsystemrequirements');
    await until(p.page, () => __ui.modalShown('rvn-systemrequirements-modal') && !document.querySelector('#check-system').disabled);
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#check-system', '#minimum table', '#rvn-systemrequirements-modal .close-button'], layout);
    await p.page.click('#rvn-systemrequirements-modal .close-button');
    await until(p.page, () => __ui.modalGone('rvn-systemrequirements-modal'));
    await p.page.click('#cta-install');
    if (agreement) {
      await until(p.page, () => __ui.modalShown('rvn-eula-modal') && __ui.text('#eula') !== '');
      await p.page.clock.runFor(700);
      await boxes(p.page, ['#accept-eula', '#accept-eula-button'], layout);
      await p.page.click('#accept-eula');
      await p.page.click('#accept-eula-button');
    }
    await until(p.page, () => __ui.modalShown('rvn-install-options-modal') && !document.querySelector('#install-button').disabled);
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#install-button'], layout);
    await p.close();

    // A download in progress: its button (a game of the double's that downloads).
    p = await openPage(suite, { games: { [game]: { owned: true, state: 'downloading', operationSize: 1 << 20, progress: 40 } },
      state: { ...SIGNED_IN, queue: [] } }, { width, height, fromFile: true });
    await select(p, game, () => Boolean(document.querySelector('#cta-progress')));
    await boxes(p.page, ['#cta-progress', '#cta-abort'], layout);
    // Its abort asks first.
    await p.page.click('#cta-abort');
    await until(p.page, () => __ui.modalShown('rvn-abortoperation-modal'));
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#confirm-abort'], layout);
    await p.close();

    // The download paused: its button resumes it.
    p = await openPage(suite, { games: { [game]: { owned: true, state: 'download_paused', operationSize: 1 << 20, progress: 40 } },
      state: { ...SIGNED_IN, queue: [] } }, { width, height, fromFile: true });
    await select(p, game, () => Boolean(document.querySelector('#cta-paused')));
    await boxes(p.page, ['#cta-paused'], layout);
    await p.close();

    // The licence agreement before an install, as native code leaves it.
    const eulaFolder = mkdtempSync(join(tmpdir(), 'layout-eula-'));
    try {
      const eulaPath = join(eulaFolder, 'eula.html');
      writeFileSync(eulaPath, agreement || EULA_HTML);
      p = await openPage(suite, { games: { [game]: { owned: true, state: 'no_data', eulaPath } }, state: SIGNED_IN },
        { width, height, fromFile: true });
      await select(p, game, () => Boolean(document.querySelector('#cta-install')) && !document.querySelector('#cta-install').disabled);
      await p.page.click('#cta-install');
      await until(p.page, () => __ui.modalShown('rvn-eula-modal') && document.querySelector('#eula h1') !== null);
      await p.page.clock.runFor(700);
      await boxes(p.page, ['#eula', '#accept-eula', '#accept-eula-button', '#rvn-eula-modal .close-button'], layout);
      await p.close();
    } finally {
      rmSync(eulaFolder, { recursive: true, force: true });
    }

    // A document of the platform to accept before the game starts, and the
    // diagnostics report from the menu.
    p = await openPage(suite, { games: { [game]: { owned: true, state: 'ready' } },
      state: { ...SIGNED_IN, legalDocs: [legalDoc(suite.simUrl, '41', 'coc', 'conduct.html')] } }, { width, height, fromFile: true });
    await select(p, game, () => Boolean(document.querySelector('#cta-play')) && !document.querySelector('#cta-play').disabled);
    await p.page.click('#cta-play');
    await until(p.page, () => __ui.modalShown('rvn-product-legaldocs') && __ui.loaderHidden());
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#legaldoc-content', '#accept-legal', '#continue-legal'], layout);
    await p.page.check('#accept-legal');
    await p.page.click('#continue-legal');
    await until(p.page, () => window.__bridge.callsOf('ClientExtensionLaunchGame').length === 1);
    await p.page.click('#logo-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block');
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#menu-diagnostics'], layout);
    await p.page.click('#menu-diagnostics');
    await until(p.page, () => __ui.modalShown('rvn-diagnosticmodal'));
    await p.page.evaluate(() => window.__bridge.emit('CPP_DiagnosticTestComplete', 1));
    await until(p.page, () => document.querySelector('#diagnostic-ok') !== null);
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#rvn-diagnosticmodal .rvn-modal', '#diagnostic-ok'], layout);
    await p.close();

    // Installed and ready: play, and the options menu with its three entries.
    p = await openPage(suite, { games: { [game]: { owned: true, state: 'ready' } }, state: SIGNED_IN },
      { width, height, fromFile: true });
    await select(p, game, () => Boolean(document.querySelector('#cta-play')) && !document.querySelector('#cta-play').disabled);
    await boxes(p.page, ['#cta-play', '#options-button'], layout);
    await p.page.click('#options-button');
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#options-menu', '#check-update', '#validate-files', '#options-uninstall'], layout);
    await p.page.click('#options-uninstall');
    await until(p.page, () => __ui.modalShown('rvn-productuninstall-modal'));
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#uninstall-button'], layout);
    await p.page.click('#rvn-productuninstall-modal .cancel');
    await until(p.page, () => __ui.modalGone('rvn-productuninstall-modal'));
    await p.page.click('#logo-button');
    await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block');
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#menu-sign-out', ...(menus ? ['#menu-settings', '#menu-diagnostics', '#menu-exit'] : [])], layout);
    if (menus) {
      await p.page.click('#menu-settings');
      await until(p.page, () => __ui.modalShown('rvn-global-settings-modal') && __ui.loaderHidden());
      await p.page.clock.runFor(700);
      await boxes(p.page, ['#rvn-global-settings-modal .cancel'], layout);
      await p.page.click('#rvn-global-settings-modal .cancel');
      await until(p.page, () => __ui.modalGone('rvn-global-settings-modal'));
      await p.page.click('#logo-button');
      await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block');
      await p.page.clock.runFor(700);
      await p.page.click('#menu-diagnostics');
      await until(p.page, () => __ui.modalShown('rvn-diagnosticmodal'));
      await p.page.clock.runFor(700);
      await boxes(p.page, ['#rvn-diagnosticmodal .cancel'], layout);
      await p.page.evaluate(() => window.__bridge.emit('CPP_DiagnosticTestComplete', 1));
      await until(p.page, () => document.querySelector('#diagnostic-ok') !== null);
      await p.page.clock.runFor(700);
      await boxes(p.page, ['#diagnostic-ok'], layout);
      await p.page.click('#diagnostic-ok');
      await until(p.page, () => __ui.modalGone('rvn-diagnosticmodal'));
      await p.page.click('#logo-button');
      await until(p.page, () => getComputedStyle(document.querySelector('#logo-menu')).display === 'block');
      await p.page.clock.runFor(700);
    }
    await p.page.click('#menu-sign-out');
    await until(p.page, () => getComputedStyle(document.querySelector('#rvn-session-destroy-modal')).display === 'flex');
    await p.page.clock.runFor(700);
    await boxes(p.page, ['#confirm-sign-out'], layout);
    await p.close();
  } finally {
    await suite.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  }
  return layout;
}

// Run alone, it prints the layout of a view size: node page-layout.mjs 1024 640
if (import.meta.url === `file://${process.argv[1]}`) {
  const [width, height] = process.argv.slice(2).map(Number);
  measureLayout({ width: width || 1280, height: height || 800 }).then(
    (layout) => process.stdout.write(JSON.stringify(layout, null, 1) + '\n'),
    (e) => { process.stderr.write(e.stack + '\n'); process.exit(1); });
}
