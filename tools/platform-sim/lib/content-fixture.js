'use strict';
// The content the page reads by default: the launcher's space (its
// configuration and the games) and the web site's space (games and news),
// in English, French and German. Asset addresses name the host that asked
// ("{{host}}"), so the page loads them from the same simulator.

const HOST = '{{host}}';
const LOCALES = [{ code: 'en', default: true }, { code: 'fr' }, { code: 'de' }];

// The games, with the ids the launcher knows them by.
const GAMES = [
  { key: 'ashfall', uuid: '6f1c2a9e-0d3b-4c57-9a41-1b2e3c4d5e01', productId: 101, branchId: 1011, statusId: 7,
    title: { en: 'Ashfall', fr: 'Cendrée', de: 'Aschefall' }, color: '#d9534f', filters: ['filter-rpg'], visible: true },
  { key: 'voidrunner', uuid: '6f1c2a9e-0d3b-4c57-9a41-1b2e3c4d5e02', productId: 102, branchId: 1021, statusId: 8,
    title: { en: 'Void Runner', fr: 'Coureur du Vide', de: 'Leerenläufer' }, color: '#5bc0de', filters: ['filter-shooter'], visible: true },
  { key: 'tidebreaker', uuid: '6f1c2a9e-0d3b-4c57-9a41-1b2e3c4d5e03', productId: 103, branchId: 1031, statusId: 0,
    title: { en: 'Tidebreaker', fr: 'Brise-marée', de: 'Gezeitenbrecher' }, color: '#f0ad4e', filters: ['filter-rpg', 'filter-shooter'], visible: true },
  { key: 'hollowcrown', uuid: '6f1c2a9e-0d3b-4c57-9a41-1b2e3c4d5e04', productId: 104, branchId: 1041, statusId: 0,
    title: { en: 'Hollow Crown', fr: 'Couronne Creuse', de: 'Hohle Krone' }, color: '#9b59b6', filters: ['filter-strategy'], visible: false },
  { key: 'secret', uuid: '6f1c2a9e-0d3b-4c57-9a41-1b2e3c4d5e05', productId: 105, branchId: 1051, statusId: 0,
    title: { en: 'Unannounced' }, color: '#777777', filters: [], visible: false },
  // Known to the content service, not to the launcher.
  { key: 'stranger', uuid: '6f1c2a9e-0d3b-4c57-9a41-1b2e3c4d5e99', productId: 199, branchId: 1991, statusId: 0,
    title: { en: 'Stranger' }, color: '#333333', filters: [], visible: true, unmapped: true },
];

const link = (linkType, id) => ({ sys: { type: 'Link', linkType, id } });
const all = (v) => ({ en: v });

function asset(id, title, urlByLocale) {
  const file = {};
  for (const [l, name] of Object.entries(urlByLocale)) {
    file[l] = { url: `//${HOST}/content-assets/${name}`, fileName: name, contentType: 'image/svg+xml', details: { size: 1000 } };
  }
  return { sys: { id }, fields: { title: all(title), file } };
}

function launcherSpace() {
  const assets = [asset('login-background', 'Sign-in background', { en: 'login-background.svg' })];
  const entries = [];
  const filters = {
    'filter-rpg': { en: 'RPG', display: { en: 'Role-playing', fr: 'Jeu de rôle', de: 'Rollenspiel' } },
    'filter-shooter': { en: 'Shooter', display: { en: 'Shooter', fr: 'Tir', de: 'Shooter' } },
    'filter-strategy': { en: 'Strategy', display: { en: 'Strategy', fr: 'Stratégie', de: 'Strategie' } },
  };
  for (const [id, f] of Object.entries(filters)) {
    entries.push({ sys: { id, contentType: 'launcherFilter' }, fields: { name: all(f.en), displayName: f.display } });
  }
  for (const [id, name] of [['hw-type-cpu', 'CPU'], ['hw-type-gpu', 'GPU'], ['maker-intel', 'Intel'], ['maker-nvidia', 'NVIDIA']]) {
    entries.push({ sys: { id, contentType: id.startsWith('hw') ? 'hardwareType' : 'manufacturer' }, fields: { name: all(name) } });
  }
  entries.push({ sys: { id: 'hw-cpu-1', contentType: 'hardware' }, fields: {
    type: all(link('Entry', 'hw-type-cpu')), manufacturer: all(link('Entry', 'maker-intel')), model: all('8700'),
    modifier: all('K'), name: all('Core i7-8700K'), performance: all(100), frequency: all(3700) } });
  entries.push({ sys: { id: 'hw-gpu-1', contentType: 'hardware' }, fields: {
    type: all(link('Entry', 'hw-type-gpu')), manufacturer: all(link('Entry', 'maker-nvidia')), model: all('1080'),
    name: all('GeForce GTX 1080'), performance: all(120) } });
  entries.push({ sys: { id: 'launcher-config', contentType: 'launcherConfig' }, fields: {
    name: all('Launcher'), loginBackground: all(link('Asset', 'login-background')),
    minimumHardwareSpecificationDatabase: all([link('Entry', 'hw-cpu-1'), link('Entry', 'hw-gpu-1')]) } });
  GAMES.forEach((g, i) => {
    for (const part of ['icon', 'boxart', 'background', 'logo']) {
      assets.push(asset(`${g.key}-${part}`, `${g.title.en} ${part}`, { en: `${g.key}-${part}.svg` }));
    }
    entries.push({ sys: { id: `motd-${g.key}`, contentType: 'motd' }, fields: {
      title: { en: `Welcome to ${g.title.en}`, fr: `Bienvenue dans ${g.title.fr || g.title.en}` },
      body: { en: `Season ${i + 1} is **live**.`, fr: `La saison ${i + 1} est **ouverte**.` } } });
    entries.push({ sys: { id: `notes-${g.key}`, contentType: 'patchNote' }, fields: {
      version: all(`1.${i}.0`), title: all(`Update 1.${i}.0`), body: all('- Fixes\n- More fixes') } });
    entries.push({ sys: { id: `game-${g.key}`, contentType: 'game' }, fields: {
      launcherUuid: all(g.uuid), title: g.title, description: { en: `${g.title.en} is a game.`, fr: `${g.title.fr || g.title.en} est un jeu.` },
      launcherIcon: all(link('Asset', `${g.key}-icon`)), boxArt: all(link('Asset', `${g.key}-boxart`)),
      launcherBackground: all(link('Asset', `${g.key}-background`)), launcherLogo: all(link('Asset', `${g.key}-logo`)),
      primaryColor: all(g.color), motd: all(link('Entry', `motd-${g.key}`)), patchNotes: all([link('Entry', `notes-${g.key}`)]),
      releaseDate: all('2026-03-0' + (i + 1)), numberOfPlayers: all('1-4'),
      launcherFilters: all(g.filters.map((f) => link('Entry', f))), visibleIfUnowned: all(g.visible),
      inGamePurchases: all(false), socialLinks: all([]), ctaLinks: all([]) } });
  });
  return { id: 'launcher', accessToken: 'launcher-token', locales: LOCALES, entries, assets };
}

function siteSpace() {
  const entries = [];
  const assets = [];
  for (const g of GAMES) entries.push({ sys: { id: `site-${g.key}`, contentType: 'game' }, fields: { launcherUuid: all(g.uuid), title: g.title } });
  const articles = [['ashfall', 3, 2], ['voidrunner', 1, 1]];
  for (const [key, count, images] of articles) {
    for (let n = 1; n <= count; n++) {
      const ids = [];
      for (let k = 1; k <= images; k++) {
        assets.push(asset(`art-${key}-${n}-${k}`, 'Article image', { en: `article-${key}-${n}-${k}.svg` }));
        ids.push(link('Asset', `art-${key}-${n}-${k}`));
      }
      entries.push({ sys: { id: `article-${key}-${n}`, contentType: 'article' }, fields: {
        title: { en: `News ${n} about ${key}`, fr: `Nouvelles ${n}` }, slug: all(`news-${n}`), articleImage: all(ids),
        lastUpdatedOverride: all(`2026-0${n}-15T00:00:00Z`), games: all([link('Entry', `site-${key}`)]), namespace: all('launcher') } });
    }
  }
  return { id: 'site', accessToken: 'site-token', locales: LOCALES, entries, assets };
}

const LEGAL_DOCS = {
  'terms.html': '<h1>Terms of Service</h1><p>Read the <a href="https://www.quorin.example/terms" target="_blank">full terms</a>.</p>' +
    '<script>window.__legalScriptRan = true</script><img src="x" onerror="window.__legalHandlerRan = true"><iframe src="https://evil.example/"></iframe>' +
    '<style>body { display: none }</style><a href="javascript:window.__legalLinkRan = true">bad link</a>',
  'privacy.html': '<h1>Privacy Policy</h1><p>We keep what we need.</p>',
};

function defaultFixture() {
  return {
    spaces: [launcherSpace(), siteSpace()],
    legalDocs: { ...LEGAL_DOCS },
    // status id to the per-service answer of the user service.
    serverStatus: { 7: { login: 'up', game: 'up' }, 8: { login: 'up', game: 'Down' } },
  };
}

module.exports = { GAMES, LOCALES, HOST, defaultFixture };
