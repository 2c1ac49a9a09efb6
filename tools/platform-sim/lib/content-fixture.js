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
  // Its status id is unknown to the user service (404).
  { key: 'hollowcrown', uuid: '6f1c2a9e-0d3b-4c57-9a41-1b2e3c4d5e04', productId: 104, branchId: 1041, statusId: 9,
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
  // Facts, ratings, requirements and links the game page shows.
  for (const [id, name, countries] of [['rs-usk', 'USK', ['DE', 'AT']], ['rs-pegi', 'PEGI', ['GB', 'FR', 'IT', 'ES']], ['rs-esrb', 'ESRB', ['US', 'CA']]]) {
    entries.push({ sys: { id, contentType: 'ratingSystem' }, fields: { name: all(name), supportedCountries: all(countries) } });
    assets.push(asset(`${id}-16`, `${name} 16`, { en: `rating-${id.slice(3)}-16.svg` }));
    entries.push({ sys: { id: `rating-${id}`, contentType: 'rating' }, fields: {
      ratingImage: all(link('Asset', `${id}-16`)), ratingSystem: all(link('Entry', id)) } });
    entries.push({ sys: { id: `ratingtext-${id}`, contentType: 'ratingDescription' }, fields: {
      description: { en: `${name}: violence`, fr: `${name} : violence` }, ratingSystem: all(link('Entry', id)) } });
  }
  for (const [id, name] of [['genre-rpg', 'Role-playing'], ['genre-action', 'Action'], ['platform-pc', 'PC']]) {
    entries.push({ sys: { id, contentType: id.startsWith('genre') ? 'genre' : 'platform' }, fields: { name: { en: name, fr: name } } });
  }
  assets.push(asset('dev-ember-logo', 'Ember Forge', { en: 'ember-forge-logo.svg' }));
  entries.push({ sys: { id: 'dev-ember', contentType: 'gameDeveloper' }, fields: { name: all('Ember Forge'), logo: all(link('Asset', 'dev-ember-logo')) } });
  const linkEntry = (id, name, url) => {
    entries.push({ sys: { id, contentType: 'link' }, fields: { linkDisplayName: all(name), linkUrl: all(url) } });
    return link('Entry', id);
  };
  const requirements = (id, f) => {
    entries.push({ sys: { id, contentType: 'hardwareSpecification' }, fields: Object.fromEntries(Object.entries(f).map(([k, v]) => [k, all(v)])) });
    return link('Entry', id);
  };
  const EXTRA = {
    ashfall: {
      ratings: all(['rs-usk', 'rs-pegi', 'rs-esrb'].map((r) => link('Entry', `rating-${r}`))),
      ratingDescriptions: all(['rs-usk', 'rs-pegi'].map((r) => link('Entry', `ratingtext-${r}`))),
      gameDeveloper: all(link('Entry', 'dev-ember')),
      genre: all([link('Entry', 'genre-rpg'), link('Entry', 'genre-action')]),
      supportedLanguages: { en: ['English', 'French', 'German'], fr: ['Anglais', 'Français', 'Allemand'] },
      supportedPlatforms: all([link('Entry', 'platform-pc')]),
      socialLinks: all([linkEntry('social-ashfall-x', 'Twitter', 'https://social.quorin.example/ashfall'),
        linkEntry('social-ashfall-discord', 'Discord', 'https://chat.quorin.example/ashfall')]),
      ctaLinks: all([linkEntry('cta-ashfall-forum', 'Forums', 'https://forums.quorin.example/ashfall')]),
      patchNotesImage: all(link('Asset', 'ashfall-patchnotes')),
      minimumHardwareSpecifications: all(requirements('req-ashfall-min', {
        cpu: 'Core i5-4590', cpuMemory: 8192, os: 'Debian 12, 64-bit', gpu: 'GeForce GTX 970', soundCard: 'Any', freeDiskSpace: 45.5,
        cpuLogicalCores: 4, cpuPower: 50, cpuPowerIntel: 55, gpuMemoryNvidia: 3584.5, gpuPowerNvidia: 'n/a', osBit: 64 })),
      recommendedHardwareSpecifications: all(requirements('req-ashfall-rec', {
        cpu: 'Core i7-8700K', cpuMemory: 16384, os: 'Debian 12, 64-bit', gpu: 'GeForce GTX 1080', freeDiskSpace: 60,
        cpuLogicalCores: 8, cpuPower: 90, gpuPowerNvidia: 110, osBit: 64 })),
    },
    voidrunner: {
      ratings: all(['rs-pegi', 'rs-esrb'].map((r) => link('Entry', `rating-${r}`))),
      minimumHardwareSpecifications: all(requirements('req-voidrunner-min', { cpu: 'Ryzen 5 1600', cpuMemory: 6144, freeDiskSpace: 30, osBit: 64 })),
    },
    tidebreaker: {
      releaseDate: undefined, inGamePurchases: all(true), orderLink: all('https://store.quorin.example/tidebreaker'),
      gameDeveloper: all(link('Entry', 'dev-ember')),
    },
    hollowcrown: { releaseDateOverride: { en: 'Autumn 2027', fr: 'Automne 2027' } },
  };
  assets.push(asset('ashfall-patchnotes', 'Ashfall patch notes', { en: 'ashfall-patchnotes-banner.svg' }));
  GAMES.forEach((g, i) => {
    for (const part of ['icon', 'boxart', 'background', 'logo']) {
      assets.push(asset(`${g.key}-${part}`, `${g.title.en} ${part}`, { en: `${g.key}-${part}.svg` }));
    }
    entries.push({ sys: { id: `motd-${g.key}`, contentType: 'motd' }, fields: {
      title: { en: `Welcome to ${g.title.en}`, fr: `Bienvenue dans ${g.title.fr || g.title.en}` },
      body: { en: `Season ${i + 1} is **live**. Read the [notes](https://www.quorin.example/notes).`, fr: `La saison ${i + 1} est **ouverte**.` } } });
    // Newest first; the first game has three.
    const versions = g.key === 'ashfall' ? ['1.0.2', '1.0.1', '1.0.0'] : [`1.${i}.0`];
    for (const v of versions) {
      entries.push({ sys: { id: `notes-${g.key}-${v}`, contentType: 'patchNote' }, fields: {
        version: all(v), title: all(`Update ${v}`), body: all(`## Update ${v}\n\n- Fixes for ${v}\n- More fixes\n\n<b>raw</b>`) } });
    }
    const fields = {
      launcherUuid: all(g.uuid), title: g.title, description: { en: `${g.title.en} is a game.`, fr: `${g.title.fr || g.title.en} est un jeu.` },
      launcherIcon: all(link('Asset', `${g.key}-icon`)), boxArt: all(link('Asset', `${g.key}-boxart`)),
      launcherBackground: all(link('Asset', `${g.key}-background`)), launcherLogo: all(link('Asset', `${g.key}-logo`)),
      primaryColor: all(g.color), motd: all(link('Entry', `motd-${g.key}`)),
      patchNotes: all(versions.map((v) => link('Entry', `notes-${g.key}-${v}`))),
      releaseDate: all('2026-03-0' + (i + 1)), numberOfPlayers: all('1-4'),
      launcherFilters: all(g.filters.map((f) => link('Entry', f))), visibleIfUnowned: all(g.visible),
      inGamePurchases: all(false), socialLinks: all([]), ctaLinks: all([]),
      ...EXTRA[g.key],
    };
    for (const k of Object.keys(fields)) if (fields[k] === undefined) delete fields[k];
    entries.push({ sys: { id: `game-${g.key}`, contentType: 'game' }, fields });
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
  'conduct.html': '<h1>Code of Conduct</h1><p>Play fair. <a href="https://www.quorin.example/conduct">More</a></p>',
  'beta.html': '<h1>Beta agreement</h1><p>This build is a test build.</p>',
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
