'use strict';
// The demo platform: a small, complete world for the launcher. One player
// account owns three of the content service's games; the launcher's game
// list and the platform's client information know them by the same ids;
// each has a build, a content-service entry with its pictures, news and age
// ratings, and an entry in the launcher's rating pack. Ashfall has a newer
// build reached by patches, which the platform publishes on request; each
// of Ashfall and Void Runner needs its licence agreement before an install. The
// launcher's and the updater's own products are there too. The main job and
// the real launcher's tests start the simulator with this world.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { start } = require('../platform-sim/sim');
const { GAMES, defaultFixture } = require('../platform-sim/lib/content-fixture');
const { accountsOf } = require('../platform-sim/lib/routes/accounts');
const { encode } = require('./xwd-to-png');

const ACCOUNT = { username: 'player', password: 'correct horse' };

// The games the launcher knows (its game list and the platform's client
// information), and the ones the player owns; the page's own tests see the
// same list, so the page lays it out the same way.
const KNOWN = GAMES.filter((g) => !g.unmapped);
const OWNED = new Set(['ashfall', 'voidrunner', 'hollowcrown']);
const game = (key) => KNOWN.find((g) => g.key === key);
const PATCHED = game('ashfall');
const AGREEMENT = game('voidrunner');
const OLD_BUILD = PATCHED.productId * 100 + 10;
const NEW_BUILD = OLD_BUILD + 1;

// Text that compresses and patches like game data, the same for a seed.
function words(seed, size) {
  let x = 2166136261;
  for (const c of seed) x = Math.imul(x ^ c.charCodeAt(0), 16777619) >>> 0;
  let out = '';
  while (out.length < size) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out += String.fromCharCode(97 + ((x >>> 16) % 26));
    if (((x >>> 8) % 7) === 0) out += ' ';
  }
  return out.slice(0, size);
}

// The stand-in games. Ashfall notes that it ran, in the player's home, and
// plays a little while so that the launcher sees it running and then end.
// Void Runner shows a window that counts its play time, for a few seconds or
// until the player quits it (without a display it only waits).
const GAME_PROGRAM = '#!/bin/sh\necho "played $*" >> "$HOME/ashfall.played"\nsleep 3\n';
const VOIDRUNNER_PROGRAM = `#!/bin/sh
echo "played $*" >> "$HOME/voidrunner.played"
s=0
while [ $s -lt 8 ]; do
  s=$((s + 1))
  xmessage -center -title "Void Runner" -buttons "Quit game:101" -timeout 1 \\
    "  Void Runner is running: played $s s  " 2>/dev/null
  case $? in 0) ;; 101) break ;; *) sleep 1 ;; esac
done
`;
const WORLD_OLD = words('world', 1500000);
const WORLD_NEW = WORLD_OLD.slice(0, 700000) + words('world-2', 20000) + WORLD_OLD.slice(700000);
const MUSIC = words('music', 300000);

// The licence agreement of Void Runner, long enough to scroll.
const EULA_HTML = '<h1>Void Runner: End User Licence Agreement</h1>' + [
  ['Licence', 'Tarrow Studios grants you a personal, non-exclusive licence to install and play Void Runner on computers you own.'],
  ['Ownership', 'The game, its code, art, music and worlds remain the property of Tarrow Studios and its licensors.'],
  ['Online play', 'Some features need an account and a connection to the Quorin services, which may change or end.'],
  ['Updates', 'The launcher keeps the game up to date; some updates are required before you can play online.'],
  ['Conduct', 'Play fair: no cheating, no harassment, no selling of accounts or items outside the game.'],
  ['Termination', 'This licence ends if you break its terms; you may end it at any time by uninstalling the game.'],
  ['Warranty', 'The game is provided as it is, to the extent the law of your country allows.'],
  ['Liability', 'Nothing in this agreement limits rights that the law of your country gives you as a consumer.'],
].map(([title, text], i) => `<h2>${i + 1}. ${title}</h2><p>${text} ${text}</p>`).join('');
const EULA_NAME = 'voidrunner-eula.html';
// Ashfall's, short: a player accepts it before every install.
const PATCHED_EULA = { name: 'ashfall-eula.html', html: '<h1>Ashfall: Licence</h1><p>Play fair and keep the game to yourself.</p>' };

// Age ratings per game, by rating system: what the client information and
// the launcher's rating pack say.
const RATINGS = {
  ashfall: { esrb: 'M', pegi: '16', usk: '16' },
  voidrunner: { esrb: 'T', pegi: '12', usk: '12' },
  tidebreaker: { esrb: 'E', pegi: '7', usk: '6' },
  hollowcrown: { esrb: 'T', pegi: '12', usk: '12' },
  secret: {},
};

// The catalogue at the simulator's address `url`: two builds of Ashfall (the
// branch at patchedBuild, the newer one reached by patches from the older),
// one build for each other game, and the launcher's and updater's products.
function catalogue({ url, patchedBuild = OLD_BUILD }) {
  let fileId = 1;
  const file = (name, text) => ({ name, text, file_id: fileId++ });
  // Data that does not compress, so that a download takes its time.
  const noise = (name, size) => ({ name, size, seed: name, file_id: fileId++ });
  const products = KNOWN.map((g) => {
    const patched = g === PATCHED;
    const build = (id, files) => ({
      id, build_type: 1, create_date: '2026-11-02T00:00:00Z',
      depots: [{ id: id * 10, properties_id: g.productId * 10, bytes_per_chunk: 65536, files }],
    });
    let builds;
    if (patched) {
      builds = [build(OLD_BUILD, [file('ashfall', GAME_PROGRAM), file('data/world.pak', WORLD_OLD), file('data/music.pak', MUSIC),
        noise('data/video.pak', 3 << 20), file('readme.txt', 'Ashfall.\n')]),
      build(NEW_BUILD, [file('ashfall', GAME_PROGRAM), file('data/world.pak', WORLD_NEW), file('data/music.pak', MUSIC),
        noise('data/video.pak', 3 << 20), file('readme.txt', 'Ashfall, now with more ash.\n')])];
    } else if (g === AGREEMENT) {
      builds = [build(g.productId * 100 + 10, [file(g.key, VOIDRUNNER_PROGRAM), noise('data/levels.pak', 2 << 20),
        file('readme.txt', 'Void Runner: outrun the dark.\n')])];
    } else {
      builds = [build(g.productId * 100 + 10, [file(g.key, '#!/bin/sh\n'), file('data.pak', words(g.key, 20000))])];
    }
    const buildId = patched ? patchedBuild : builds[0].id;
    return {
      id: g.productId, name: g.title.en, install_folder: g.title.en, entitlement: g.productId, check_filter: false, allowed: true,
      icon_link: `${url}content-assets/${g.key}-icon.svg`,
      ...(g === AGREEMENT ? { eula_link: `${url}legal/${EULA_NAME}` } : {}),
      ...(patched ? { eula_link: `${url}legal/${PATCHED_EULA.name}` } : {}),
      launch: [{ id: g.productId * 10 + 1, name: 'Play', exe_path: g.key }],
      branches: [{ id: g.branchId, name: 'live', build: buildId, on_deck_build: 0, branch_type: 1,
        launch: [g.productId * 10 + 1], ...(buildId === NEW_BUILD ? { file_diff_build_list: [OLD_BUILD] } : {}) }],
      builds,
      ...(patched ? { patches: [{ branch: g.branchId, from_build: OLD_BUILD, files: [
        { from_file_id: 2, to_file_id: 7 }, { from_file_id: 5, to_file_id: 10 }] }] } : {}),
    };
  });
  // The launcher and the updater, each with a small build of its own.
  const own = (id, name, depot, fileName) => ({
    id, name, entitlement: id, check_filter: false, allowed: true,
    branches: [{ id, name: 'main', build: id * 1000 + 1, on_deck_build: 0, branch_type: 1 }],
    builds: [{ id: id * 1000 + 1, build_type: 1, create_date: '2026-12-01T00:00:00Z', depots: [
      { id: depot, bytes_per_chunk: 65536, files: [{ name: fileName, text: `${name} build ${id * 1000 + 1}\n`, file_id: fileId++ }] }] }],
  });
  products.push(own(1, 'Quorin Launcher', 10010, 'launcher-build.txt'), own(2, 'Quorin Updater', 20010, 'updater-build.txt'));
  return {
    storage: 'content/',
    entitlements: [1, 2, ...KNOWN.filter((g) => OWNED.has(g.key)).map((g) => g.productId)],
    client_data: {
      projects: KNOWN.map((g) => ({
        id: g.uuid, product_id: g.productId, branch_id: g.branchId, status_id: g.statusId,
        rating: Object.fromEntries(Object.entries(RATINGS[g.key] || {}).map(([system, label]) => [system, { label, descriptions: [] }])),
      })),
    },
    products,
  };
}

// The content service as the page reads it, healthy: every news article
// with the two pictures the page shows, every game's servers up, and the
// licence agreement at the address the catalogue names.
function content() {
  const fixture = defaultFixture();
  const site = fixture.spaces.find((s) => s.id === 'site');
  for (const article of site.entries.filter((e) => e.sys.contentType === 'article')) {
    const images = article.fields.articleImage.en;
    while (images.length < 2) {
      const id = `${article.sys.id}-picture-${images.length + 1}`;
      site.assets.push({ sys: { id }, fields: { title: { en: 'Article image' }, file: { en: {
        url: `//{{host}}/content-assets/${id}.svg`, fileName: `${id}.svg`, contentType: 'image/svg+xml', details: { size: 1000 } } } } });
      images.push({ sys: { type: 'Link', linkType: 'Asset', id } });
    }
  }
  // The game a player installs on the way has its facts too.
  const launcher = fixture.spaces.find((sp) => sp.id === 'launcher');
  const link = (id) => ({ sys: { type: 'Link', linkType: 'Entry', id } });
  Object.assign(launcher.entries.find((e) => e.sys.id === `game-${AGREEMENT.key}`).fields, {
    gameDeveloper: { en: link('dev-ember') }, genre: { en: [link('genre-action')] },
    supportedLanguages: { en: ['English', 'German'] }, supportedPlatforms: { en: [link('platform-pc')] },
  });
  fixture.serverStatus = Object.fromEntries(KNOWN.filter((g) => g.statusId).map((g) => [g.statusId, { login: 'up', game: 'up' }]));
  fixture.legalDocs[EULA_NAME] = EULA_HTML;
  fixture.legalDocs[PATCHED_EULA.name] = PATCHED_EULA.html;
  return fixture;
}

// The simulator serving the world; the player's account owns its games.
async function startPlatform(options = {}) {
  const sim = await start({ content: content(), logLimit: 200000, ...options });
  try {
    sim.catalogue = sim.addCatalogue(catalogue({ url: sim.info.url }), { keep: true });
    // Every account owns the launcher and the updater.
    accountsOf(sim).add([{ ...ACCOUNT, entitlement_ids: [1, 2, ...KNOWN.filter((g) => OWNED.has(g.key)).map((g) => g.productId)] }]);
  } catch (e) {
    await sim.stop();
    throw e;
  }
  return sim;
}

// Ashfall's newer build, from then on the one its branch names.
function publishUpdate(sim) {
  return sim.addCatalogue(catalogue({ url: sim.info.url, patchedBuild: NEW_BUILD }));
}

// The launcher's single-file encryption: AES-128 over the whole file, the
// counter the whole block read as a little-endian number, increased once
// before the first block.
const GAME_INFO_KEY = Buffer.from('5e1a7c3f09d2b846e0c5a19f73b8d264', 'hex');
const GAME_INFO_COUNTER = Buffer.from('c84f16e2a0b97d35f1e6c02a8d4b7391', 'hex');
function encryptWholeFile(plain, key = GAME_INFO_KEY, counterStart = GAME_INFO_COUNTER) {
  const cipher = require('crypto').createCipheriv('aes-128-ecb', key, null);
  cipher.setAutoPadding(false);
  const out = Buffer.alloc(plain.length);
  let counter = 0n;
  for (let i = 15; i >= 0; i--) counter = (counter << 8n) | BigInt(counterStart[i]);
  for (let at = 0; at < plain.length; at += 16) {
    counter = (counter + 1n) & ((1n << 128n) - 1n);
    const block = Buffer.alloc(16);
    for (let i = 0, c = counter; i < 16; i++, c >>= 8n) block[i] = Number(c & 0xffn);
    const stream = cipher.update(block);
    for (let i = 0; i < 16 && at + i < plain.length; i++) out[at + i] = plain[at + i] ^ stream[i];
  }
  return out;
}

// "gameinfo.dat", the game list delivered with the launcher: the ids under
// which the platform's client information lists the games.
function writeGameInfo(program, ids = KNOWN.map((g) => g.uuid)) {
  const text = JSON.stringify(ids.map((id) => ({ id })));
  fs.writeFileSync(path.join(program, 'gameinfo.dat'), encryptWholeFile(Buffer.from(text)));
}

// A rating label's picture: the system's colour in a white frame.
function labelPicture(system, label) {
  const [r, g, b] = { esrb: [20, 20, 20], pegi: [0, 120, 190], usk: [230, 160, 0] }[system];
  const width = 24, height = 32;
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; i++) {
    const x = i % width, y = Math.floor(i / width);
    const edge = x < 2 || y < 2 || x >= width - 2 || y >= height - 2;
    rgb[i * 3] = edge ? 255 : r; rgb[i * 3 + 1] = edge ? 255 : g; rgb[i * 3 + 2] = edge ? 255 : b;
  }
  return encode({ width, height, rgb });
}

// "gamemedia.dch" as an installer delivers it, with no media yet.
function writeMediaPack(work, program, packMaker) {
  const folder = path.join(work, 'media');
  fs.mkdirSync(folder, { recursive: true });
  execFileSync(packMaker, ['--pack', 'gamemedia.dch', folder, path.join(program, 'gamemedia.dch')], {
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' }, stdio: 'ignore',
  });
}

// "rating.dch" as an installer delivers it: the country mapping and the
// labels' pictures, packed by the page's pack maker.
function writeRatingPack(work, program, packMaker) {
  const folder = path.join(work, 'rating');
  const mapping = {};
  for (const ratings of Object.values(RATINGS)) {
    for (const [system, label] of Object.entries(ratings)) {
      const name = `${label.toLowerCase()}.png`;
      fs.mkdirSync(path.join(folder, system), { recursive: true });
      fs.writeFileSync(path.join(folder, system, name), labelPicture(system, label));
      (mapping[system] = mapping[system] || {})[label.toLowerCase()] = name;
    }
  }
  fs.writeFileSync(path.join(folder, 'ratings.json'), JSON.stringify({
    'country-mapping': { us: 'ESRB', ca: 'ESRB', de: 'USK', at: 'USK', default: 'PEGI' },
    'rating-mapping': mapping,
  }));
  execFileSync(packMaker, ['--pack', 'rating.dch', folder, path.join(program, 'rating.dch')], {
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' }, stdio: 'ignore',
  });
}

module.exports = {
  ACCOUNT, KNOWN, OWNED, PATCHED, AGREEMENT, OLD_BUILD, NEW_BUILD, EULA_HTML, PATCHED_EULA, words,
  catalogue, content, startPlatform, publishUpdate, writeGameInfo, writeMediaPack, writeRatingPack, encryptWholeFile,
};

// As a program: the simulator with this world, its JSON line on standard
// output, until SIGINT or SIGTERM, or (--exit-with-stdin) until standard input
// closes.
if (require.main === module) {
  const args = process.argv.slice(2);
  if (args.some((a) => a !== '--exit-with-stdin')) {
    process.stderr.write('usage: platform.js [--exit-with-stdin]\n');
    process.exit(2);
  }
  startPlatform().then((sim) => {
    const stop = () => sim.stop().then(() => process.exit(0));
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
    if (args.length) {
      process.stdin.on('end', stop);
      process.stdin.on('error', stop);
      process.stdin.resume();
    }
    process.stdout.write(JSON.stringify(sim.info) + '\n');
  }, (e) => {
    process.stderr.write(`platform: ${e.message}\n`);
    process.exit(1);
  });
}
