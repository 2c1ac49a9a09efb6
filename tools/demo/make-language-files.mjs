#!/usr/bin/env node
// The demo launcher's language files: the page's English and German texts
// (the ones its tests meet) and the launcher's own, one "<code>.json" each.
// Usage: make-language-files.mjs OUT_FOLDER
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { translations } = await import(path.join(here, '../../launcher/webui/test/fixtures/translations.js'));

const native = {
  'contextMenu.show': 'Show', 'contextMenu.quit': 'Quit',
  'clientUpdate.title': 'Launcher update', 'clientUpdate.text': 'A new version of the launcher is ready.',
  'clientUpdate.apply': 'Restart now', 'clientUpdate.ignore': 'Later',
  'firstTimeSetup.errorHeader': 'Set-up failed', 'firstTimeSetup.errorMessage': 'The launcher could not be set up.',
  'firstTimeSetup.insufficientSpace': 'Not enough disk space. Needed: ',
  'firstTimeSetup.cancel': 'Cancel', 'firstTimeSetup.pause': 'Pause', 'firstTimeSetup.resume': 'Resume',
  'firstTimeSetup.stepFirst': 'Preparing', 'firstTimeSetup.stepDownloadUpdater': 'Downloading the updater',
  'firstTimeSetup.stepInstallUpdater': 'Installing the updater', 'firstTimeSetup.stepDownloadClient': 'Downloading the launcher',
  'firstTimeSetup.stepFinal': 'Finishing', 'firstTimeSetup.stepUpdateClient': 'Updating the launcher',
  'firstTimeSetup.stepVerifyClient': 'Verifying the launcher', 'measurement.byte_plural': 'bytes',
  'notifications.installedSuccessfully': 'installed successfully', 'notifications.uninstalledSuccessfully': 'uninstalled',
  'notifications.updatedSuccessfully': 'updated successfully', 'notifications.verifiedSuccessfully': 'verified successfully',
  'notifications.stillRunning': 'The launcher is still running in the tray.',
  'uninstallgames.start': 'Uninstalling games',
  'error.connection': 'No connection to the services.', 'error.serverFailure': 'The services failed to answer.',
  'error.insufficientDiskSpaceClient': 'Not enough disk space for the launcher update.',
};

function setPath(root, key, value) {
  const parts = key.split('.');
  let node = root;
  for (const p of parts.slice(0, -1)) node = node[p] = node[p] && typeof node[p] === 'object' ? node[p] : {};
  if (!(parts[parts.length - 1] in node)) node[parts[parts.length - 1]] = value;
}

const out = process.argv[2];
if (!out) {
  process.stderr.write('usage: make-language-files.mjs OUT_FOLDER\n');
  process.exit(2);
}
fs.mkdirSync(out, { recursive: true });
for (const [code, namespaces] of Object.entries(translations)) {
  const copy = JSON.parse(JSON.stringify(namespaces));
  for (const [key, value] of Object.entries(native)) setPath(copy.rvn, key, value);
  fs.writeFileSync(path.join(out, code + '.json'), JSON.stringify({ [code]: copy }));
}
