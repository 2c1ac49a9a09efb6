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

rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'images'), { recursive: true });

const common = {
  bundle: true, minify: true, legalComments: 'none', logLevel: 'warning', absWorkingDir: root,
  target: ['chrome100'], charset: 'utf8', sourcemap: false,
};

await build({
  ...common,
  entryPoints: [join(src, 'scripts/main.js')],
  outfile: join(dist, 'scripts/application.min.js'),
  platform: 'browser',
  format: 'iife',
  define: { 'process.env.NODE_ENV': '"production"', global: 'globalThis' },
});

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
