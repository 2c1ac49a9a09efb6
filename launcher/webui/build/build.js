// Builds the page into dist/: index.html, scripts/application.min.js,
// styles/application.min.css, the images and fonts, and build.txt (one line
// per file: MD5 in lower-case hex, two blanks, the path below "dist\").
// The same sources always give the same bytes.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync, mkdirSync, rmSync, copyFileSync, statSync } from 'node:fs';
import { join, dirname, relative, sep, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = process.argv[2] ? resolve(process.argv[2]) : join(root, 'dist');
const src = join(root, 'src');

export const FILES = ['index.html', 'scripts/application.min.js', 'styles/application.min.css'];

function walk(dir) {
  return readdirSync(dir).sort().flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

// Package folders below node_modules that the bundle takes files from.
function bundledPackages(metafile) {
  const found = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const m = /(?:^|\/)node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input.split(sep).join('/'));
    if (m) found.add(m[1]);
  }
  return [...found].sort();
}

const escapeHtml = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Libraries the launcher's native side links, by the licence they come under.
const NATIVE = [
  ['Chromium', 'BSD-3-Clause and others'], ['libcurl', 'curl'], ['OpenSSL', 'Apache-2.0'], ['zlib', 'Zlib'],
  ['RapidJSON', 'MIT'], ['FlatBuffers', 'Apache-2.0'], ['Qt 5', 'LGPL-3.0'],
];

function noticesHtml(packages) {
  const parts = ['<h2>Open source software in the Quorin Launcher</h2>', '<p>The launcher\'s page is built with these libraries:</p>'];
  for (const name of packages) {
    const dir = join(root, 'node_modules', name);
    let pkg = {};
    try { pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')); } catch { pkg = {}; }
    const file = readdirSync(dir).sort().find((f) => /^licen[cs]e(\.(md|txt))?$/i.test(f));
    const text = file ? readFileSync(join(dir, file), 'utf8') : '';
    parts.push('<h3>' + escapeHtml(name + ' ' + (pkg.version || '')) + '</h3>');
    parts.push('<p>' + escapeHtml(typeof pkg.license === 'string' ? pkg.license : '') + '</p>');
    if (text) parts.push('<pre>' + escapeHtml(text.trim()) + '</pre>');
  }
  parts.push('<h3>Native components</h3><ul>');
  for (const [name, licence] of NATIVE) parts.push('<li>' + escapeHtml(name) + ': ' + escapeHtml(licence) + '</li>');
  parts.push('</ul>');
  return parts.join('\n');
}

rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'images'), { recursive: true });

const common = {
  bundle: true, minify: true, legalComments: 'none', logLevel: 'warning', absWorkingDir: root,
  target: ['chrome100'], charset: 'utf8', sourcemap: false,
};

const script = {
  ...common,
  entryPoints: [join(src, 'scripts/main.js')],
  outfile: join(dist, 'scripts/application.min.js'),
  platform: 'browser',
  format: 'iife',
};
const define = { 'process.env.NODE_ENV': '"production"', global: 'globalThis' };

// The notices page names every package that goes into the bundle: a first
// pass finds them, the second builds with the page in it.
const probe = await build({ ...script, define: { ...define, __NOTICES_HTML__: '""' }, write: false, metafile: true });
await build({ ...script, define: { ...define, __NOTICES_HTML__: JSON.stringify(noticesHtml(bundledPackages(probe.metafile))) } });

await build({
  ...common,
  entryPoints: [join(src, 'styles/application.css')],
  outfile: join(dist, 'styles/application.min.css'),
  loader: { '.eot': 'file', '.woff': 'file', '.woff2': 'file', '.ttf': 'file', '.svg': 'file', '.otf': 'file' },
  assetNames: '../fonts/[name]',
});

copyFileSync(join(src, 'index.html'), join(dist, 'index.html'));
for (const f of walk(join(src, 'images'))) copyFileSync(f, join(dist, 'images', relative(join(src, 'images'), f)));

const lines = walk(dist).map((f) => {
  const md5 = createHash('md5').update(readFileSync(f)).digest('hex');
  return md5 + '  ' + relative(dist, f).split(sep).join('\\');
});
// build.txt lists itself too; its own digest is of the text without its line.
const withoutSelf = lines.join('\r\n') + '\r\n';
const selfDigest = createHash('md5').update(withoutSelf).digest('hex');
const text = withoutSelf + selfDigest + '  build.txt\r\n';
writeFileSync(join(dist, 'build.txt'), text);
console.log('page built: ' + relative(process.cwd(), dist) + ' (' + (lines.length + 1) + ' files)');
