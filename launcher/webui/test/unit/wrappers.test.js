import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { installDouble, bridge } from './double.js';
import ClientExtension from '../../src/scripts/client-extension/offline/index.js';
import { call } from '../../src/scripts/client-extension/bridge.js';

let b;
beforeEach(() => { b = installDouble(); });

const rejects = (p) => p.then(() => { throw new Error('resolved'); }, () => true);

test('every identifier leaves the page as decimal text, whatever the caller passes', async () => {
  const E = ClientExtension;
  await Promise.allSettled([
    E.Game.state(101), E.Game.launch(101), E.Game.confirmUninstall(101), E.Game.uninstall(101),
    E.Game.fetchEula(101), E.Game.verifyGame(101), E.Game.checkGameForUpdates(101),
    E.Game.downloadGame(101, false, true, true, '/games'),
    E.Product.entitledToProduct(101), E.Product.getOperationSize(102), E.Product.getTimeRemaining(102),
    E.Product.getProductOperationProgress(102), E.Product.pauseOperation(102), E.Product.resumeOperation(102),
    E.Product.abortOperation(102), E.Product.getAutoUpdate(101), E.Product.setAutoUpdate(true, 101),
    E.Product.getDefaultInstallFolder(101), E.Product.getProductUncompressedSize(101),
    E.Branch.getBranchEntitlement(1011, 101), E.Branch.getSpec(1011, 101), E.Branch.getMainBranchesList(101),
    E.Branch.switchGameToBranch(101, 1011), E.Cache.getProduct(101, 'K'), E.Cache.setProduct(101, 'K', true),
    E.User.getLegalDocs(0, false), E.User.acceptLegalDocById(5), E.Core.logMessage('m', 101), E.Core.browseFolder(101),
  ]);
  assert.deepEqual(b.violations, []);
  const state = b.callsOf('ClientExtensionGetGameState')[0];
  assert.deepEqual(state.args, ['101']);
  assert.deepEqual(b.callsOf('ClientExtensionEntitledToBranch')[0].args, ['1011', '101']);
  assert.deepEqual(b.callsOf('ClientExtensionSetBackgroundUpdate')[0].args, [true, '101']);
});

test('the launcher answers a number where an id belongs with the call\'s bad-argument code', async () => {
  const [r1] = await new Promise((resolve) => globalThis.ClientExtensionGetGameState((...a) => resolve(a), 101));
  const [r2] = await new Promise((resolve) => globalThis.ClientExtensionVerifyGame((...a) => resolve(a), 101));
  assert.equal(r1, 1);
  assert.equal(r2, 19);
  assert.equal(bridge().violations.length, 2);
});

test('offline, the service calls reject without their own bridge call', async () => {
  b = installDouble({ state: { offline: true } });
  const E = ClientExtension;
  const online = [
    ['ClientExtensionCheckGameForUpdates', () => E.Game.checkGameForUpdates(101)],
    ['ClientExtensionVerifyGame', () => E.Game.verifyGame(101)],
    ['ClientExtensionDownloadGame', () => E.Game.downloadGame(101, false, false, true, '/g')],
    ['ClientExtensionFetchEula', () => E.Game.fetchEula(101)],
    ['ClientExtensionRefreshEntitlements', () => E.Game.refreshEntitlements()],
    ['ClientExtensionGetCountryCode', () => E.Core.getCountryCode()],
    ['ClientExtensionLogMessage', () => E.Core.logMessage('x', 101)],
    ['ClientExtensionResendEmailVerification', () => E.Core.resendVerificationEmail('alice')],
    ['ClientExtensionCheckForClientUpdate', () => E.Core.checkForClientUpdate()],
    ['ClientExtensionGetProductOperationProgress', () => E.Product.getProductOperationProgress(102)],
    ['ClientExtensionPauseOperation', () => E.Product.pauseOperation(102)],
    ['ClientExtensionResumeOperation', () => E.Product.resumeOperation(102)],
    ['ClientExtensionAbortOperation', () => E.Product.abortOperation(102)],
  ];
  for (const [name, fn] of online) {
    assert.ok(await rejects(fn()), name);
    assert.equal(b.callsOf(name).length, 0, name);
  }
  assert.equal(b.callsOf('ClientExtensionDiagnosticTestInternet').length, online.length);
  await E.Game.refreshAllGameInfo();
  assert.equal(b.callsOf('ClientExtensionRefreshAllGameInfo').length, 1);
});

test('wrappers with their own rules', async () => {
  const E = ClientExtension;
  const cases = [
    // [what, override, run, expect: value or 'reject']
    ['legal record with id "0"', { ClientExtensionGetFirstPendingLegalDoc: { values: [{ doctype: 'tos', full_name: 'T', id: '0', url: 'u' }] } }, () => E.User.getFirstPendingLegalDoc(), 'reject'],
    ['legal record with id "x"', { ClientExtensionGetFirstPendingLegalDoc: { values: [{ doctype: 'tos', full_name: 'T', id: 'x', url: 'u' }] } }, () => E.User.getFirstPendingLegalDoc(), 'reject'],
    ['legal record judged by itself, not the code', { ClientExtensionGetFirstPendingLegalDoc: { result: 19, values: [{ doctype: 'tos', full_name: 'T', id: '12', url: 'u' }] } }, () => E.User.getFirstPendingLegalDoc().then((d) => d.id), '12'],
    ['main branches, empty list', { ClientExtensionGetMainBranchesList: { values: [[], 7] } }, () => E.Branch.getMainBranchesList(101), { branchesList: [], currentBranch: null }],
    ['main branches, no current', { ClientExtensionGetMainBranchesList: { values: [[{ id: '1' }]] } }, () => E.Branch.getMainBranchesList(101), { branchesList: [], currentBranch: null }],
    ['main branches', { ClientExtensionGetMainBranchesList: { values: [[{ id: '1' }], 1011] } }, () => E.Branch.getMainBranchesList(101), { branchesList: [{ id: '1' }], currentBranch: '1011' }],
    ['secure connection, failed call', { ClientExtensionDiagnosticCanConnectSecurely: { result: 19, values: [true, true] } }, () => E.Core.hasSecureConnection(), { hasInternetConnection: false, hasSecureConnection: false }],
    ['empty title rejects', { ClientExtensionGetTitleName: { values: [''] } }, () => E.Core.fetchClientTitle(), 'reject'],
    ['link not opened rejects', { ClientExtensionOpenURLInExternalBrowser: { values: [false] } }, () => E.Core.openLinkInExternalBrowser('http://a/'), 'reject'],
    ['empty free space rejects', { ClientExtensionGetFreeSpaceForDrive: { values: [''] } }, () => E.Core.getAvailableDiskSpace(), 'reject'],
    ['version of a failed call', { ClientExtensionClientVersion: { result: 19, values: ['9'] } }, () => E.Core.getVersion(), ''],
    ['auto update of a failed call', { ClientExtensionGetBackgroundUpdate: { result: 1, values: [true] } }, () => E.Product.getAutoUpdate(101), null],
    ['accepted needs the second value', { ClientExtensionAcceptPendingLegalDoc: { values: ['5', false] } }, () => E.User.acceptLegalDocById(5), 'reject'],
    ['account without id', { ClientExtensionGetUserAccountDetails: { values: [{ username: 'a', account_id: '' }] } }, () => E.User.getAccountDetails(), false],
    ['empty pending list rejects', { ClientExtensionRetrievePendingLegalDocs: { values: [[]] } }, () => E.User.getLegalDocs(0, false), 'reject'],
    ['user cache never rejects', { ClientExtensionGetCachedUserString: { result: 19 } }, () => E.Cache.getUser('K'), undefined],
    ['global cache empty is null', {}, () => E.Cache.fetchCachedGameData('NONE'), null],
    ['progress picks values 1, 3 and 4', { ClientExtensionGetProductOperationProgress: { values: [12.5, '102', 'downloading', 1000] } }, () => E.Product.getProductOperationProgress(102), { progress: 12.5, operation: 'downloading', totalSize: 1000 }],
    ['products info keeps four members', { ClientExtensionGetProductsInfo: { values: [[{ id: 'u', product_id: 1, branch_id: 2, status_id: 3, rating: {} }]] } }, () => E.Product.getInfo(), [{ id: 'u', product_id: 1, branch_id: 2, status_id: 3 }]],
    ['production needs true', { ClientExtensionIsProductionVersion: { values: [false] } }, () => E.Core.isProductionVersion(), 'reject'],
  ];
  for (const [what, overrides, run, want] of cases) {
    installDouble({ overrides });
    const got = await run().then((v) => ({ v }), () => 'reject');
    if (want === 'reject') assert.equal(got, 'reject', what);
    else assert.deepEqual(got.v, want, what);
  }
});

test('a page opened outside the launcher gets failed calls, not exceptions', async () => {
  installDouble();
  delete globalThis.ClientExtensionGetLanguage;
  assert.deepEqual(await call('ClientExtensionGetLanguage'), [-1, '']);
  await assert.rejects(call('ClientExtensionNoSuchCall'));
});
