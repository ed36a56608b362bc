// Releases for Intel Macs and for both kinds, as they ship: the sample app
// built for x64 and universal from the cross-built launchers and the pinned
// vendor runtimes, zipped and accepted by the release check with each
// runtime's vendor signature intact; and a universal Developer ID release,
// notarized and stapled against the offline stand-ins for Apple, whose
// ticket must name the launcher's CDHash in each architecture.

import { execFile, spawnSync } from 'node:child_process';
import { generateKeyPairSync, X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { parsePlist } from '../../lib/bundle/plist.mjs';
import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { readMachO, sliceBytes } from '../../lib/macos/macho.mjs';
import { codeHash } from '../../lib/notary/code-hash.mjs';
import { readTicket } from '../../lib/notary/ticket.mjs';
import { verifyRelease } from '../../lib/release/verify.mjs';
import { macTarget } from '../../lib/shared/target.mjs';
import { adhocSign } from '../../lib/signing/sign-macho.mjs';
import { vendorVerdict } from '../../lib/signing/vendor-signature.mjs';
import { main } from '../../make-bundle.mjs';
import { startFakeApple } from '../../test-support/fake-apple.mjs';
import { makeTicket, ticketAuthority } from '../../test-support/test-tickets.mjs';
import { PASSWORD, startTimestampAuthority, testIdentity } from '../../test-support/developer-id.mjs';
import {
  compileC, HELLO, macosLauncher, macosRuntime, ROOT, scratchDir,
} from '../../test-support/macos-binaries.mjs';
import { runMain } from '../../test-support/builder.mjs';

const BUNDLE = 'Tavrin Ruziz.app';
const MAIN = 'Contents/MacOS/Tavrin Ruziz';
const SAMPLE = path.join(ROOT, 'packaging', 'sample-app');
const launchers = { arm64: macosLauncher('arm64'), x86_64: macosLauncher('x86_64') };
const runtimes = { arm64: macosRuntime('arm64'), x86_64: macosRuntime('x86_64') };
const missing = [...Object.values(launchers), ...Object.values(runtimes)].find((b) => b.reason !== null)?.reason ?? false;
const scratch = scratchDir('release-targets-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The zip of a bundle, stored: the check reads stored and deflated entries
// alike, and deflating the runtimes would only cost time here.
async function zipOf(bundle, name) {
  const zip = path.join(scratch, name);
  await zipFolder(bundle, zip, { seconds: 1700000000, level: 0 });
  return zip;
}

describe('the sample app for Intel Macs and for both kinds', { skip: missing }, () => {
  const cases = [
    ['x64', ['x86_64']],
    ['universal', ['x86_64', 'arm64']],
  ];
  for (const [arch, slices] of cases) {
    it(`--arch ${arch}: the vendor runtime in each slice, and a zip that verify-release accepts`, async () => {
      const out = path.join(scratch, arch);
      const args = ['--arch', arch, '--app', SAMPLE, '--version', '1.2.3', '--out', out,
        '--icon', path.join(ROOT, 'packaging', 'sample-icon.png')];
      for (const cpu of slices) args.push('--launcher', launchers[cpu].file, '--runtime', runtimes[cpu].file);
      const built = await runMain(args, { ...process.env, SOURCE_DATE_EPOCH: '1700000000' });
      assert.equal(built.status, 0, built.stderr);
      assert.match(built.stdout, /^make-bundle: LSMinimumSystemVersion 13\.5, what the runtime needs$/m);
      assert.match(built.stdout, /the runtime keeps the signature of Developer ID Application: Node\.js Foundation/);

      const bundle = path.join(out, BUNDLE);
      const node = fs.readFileSync(path.join(bundle, 'Contents/Resources/runtime/node'));
      const macho = readMachO(node);
      assert.deepEqual(macho.slices.map((s) => s.cpu), slices);
      for (const slice of macho.slices) {
        assert.ok(sliceBytes(node, slice).equals(fs.readFileSync(runtimes[slice.cpu].file)), `${slice.cpu} runtime changed`);
        assert.equal(vendorVerdict(node, slice).problem, null, slice.cpu);
      }
      const plist = parsePlist(fs.readFileSync(path.join(bundle, 'Contents/Info.plist')));
      assert.deepEqual(plist.LSArchitecturePriority, macTarget(arch).slices);

      const zip = await zipOf(bundle, `${arch}.zip`);
      const tool = path.join(ROOT, 'packaging', 'verify-release.mjs');
      const checked = spawnSync(process.execPath, [tool, '--arch', arch, zip], { encoding: 'utf8' });
      assert.equal(checked.status, 0, checked.stderr);
      assert.match(checked.stdout, new RegExp(`^verify-release: judged for ${macTarget(arch).macs} \\(${arch}\\)$`, 'm'));
      assert.match(checked.stdout, new RegExp(`runtime/node: ${slices.join(' \\+ ')}, macOS 13\\.5, system libraries, ` +
        'Developer ID Application: Node\\.js Foundation \\(HX7739G8FX\\) signature holds'));
    });
  }
});

describe('a universal Developer ID release, notarized and stapled', { skip: missing }, () => {
  const id = testIdentity();
  const testRoot = new X509Certificate(fs.readFileSync(id.root));
  const authority = ticketAuthority(path.join(scratch, 'ticket-authority'), { root: { cert: id.root, key: id.rootKey } });
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const keyFile = path.join(scratch, 'AuthKey_UNIVERSAL1.p8');
  fs.writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  const apiKey = { publicKey, keyId: 'UNIVERSAL1', issuer: '57246542-96fe-1a63-e053-0824d011072a' };
  const app = path.join(scratch, 'signed', BUNDLE);
  let zip;
  let notarized;

  before(async () => {
    // The real launchers, whose CDHashes the ticket is filed under; small
    // runtimes, signed as a vendor's must be, which the Developer ID signs
    // again as it would the vendor's.
    const small = { arm64: compileC(scratch, 'node-arm64', HELLO),
      x86_64: compileC(scratch, 'node-x86_64', HELLO, { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad_max_install_names'] }) };
    fs.writeFileSync(small.x86_64, adhocSign(fs.readFileSync(small.x86_64), { identifier: 'node' }));
    const tsa = await startTimestampAuthority();
    const env = { ...process.env, SOURCE_DATE_EPOCH: '1700000000', TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD };
    const lines = [];
    let status;
    try {
      status = await main(['--arch', 'universal', '--launcher', launchers.arm64.file, '--launcher', launchers.x86_64.file,
        '--runtime', small.arm64, '--runtime', small.x86_64, '--app', SAMPLE, '--version', '1.2.3',
        '--out', path.dirname(app), '--developer-id', id.p12, '--timestamp-url', tsa.url, '--trust-root', id.root],
      { env, log: (l) => lines.push(l), warn: (l) => lines.push(l) });
    } finally {
      await tsa.close();
    }
    assert.equal(status, 0, lines.join('\n'));
    const fakes = await startFakeApple({ apiKey, authority, verdict: 'Accepted', polls: 1, ticketLag: 1 });
    try {
      // A process of its own, as the release runs it; asynchronous, so that
      // the fakes in this process can answer.
      notarized = await new Promise((resolve) => {
        execFile(process.execPath, [path.join(ROOT, 'packaging', 'notarize-app.mjs'), app, '--notary-key', keyFile,
          '--notary-key-id', apiKey.keyId, '--notary-issuer', apiKey.issuer, '--notary-url', fakes.notaryUrl,
          '--notary-storage-url', fakes.storageUrl, '--ticket-url', fakes.ticketUrl, '--notary-poll', '0.05'],
        { encoding: 'utf8', env: { PATH: process.env.PATH, SOURCE_DATE_EPOCH: '1700000000' } },
        (err, stdout, stderr) => resolve({ status: err ? err.code : 0, stdout, stderr, events: fakes.events }));
      });
    } finally {
      await fakes.close();
    }
    assert.equal(notarized.status, 0, notarized.stderr);
    zip = fs.readFileSync(await zipOf(app, 'universal-notarized.zip'));
  });

  it('looks the ticket up under the arm64 CDHash, and it names the launcher\'s CDHash in both architectures', () => {
    const launcher = fs.readFileSync(path.join(app, MAIN));
    const [arm, x86] = ['arm64', 'x86_64'].map((cpu) => codeHash(launcher, cpu).cdhash.toString('hex'));
    assert.notEqual(arm, x86);
    assert.match(notarized.stderr, new RegExp(`notarize: stapled ticket 2/2/${arm} `));
    const named = readTicket(fs.readFileSync(path.join(app, 'Contents/CodeResources'))).hashes.map((h) => h.cdhash.toString('hex'));
    assert.ok(named.includes(arm) && named.includes(x86), named.join(', '));
  });

  it('passes the release check under the test root, as a universal release', () => {
    const judged = verifyRelease(zip, { trustRoots: [testRoot], target: macTarget('universal') });
    assert.deepEqual(judged.problems, []);
    assert.equal(judged.developerId, true);
    assert.match(judged.notes.join('\n'), /^stapled: a ticket that names the main executable's CDHashes [0-9a-f]{40} \(arm64\), [0-9a-f]{40} \(x86_64\)/);
    for (const m of judged.machos) assert.match(m.signer, /^Developer ID Application: Tavrin Test/, m.name);
  });

  it('refuses a ticket that names the arm64 CDHash alone: an Intel Mac would find none', async () => {
    const launcher = fs.readFileSync(path.join(app, MAIN));
    const ticket = path.join(app, 'Contents/CodeResources');
    const stapled = fs.readFileSync(ticket);
    try {
      fs.writeFileSync(ticket, makeTicket(authority, [codeHash(launcher, 'arm64')]));
      const { problems } = verifyRelease(fs.readFileSync(await zipOf(app, 'arm64-ticket.zip')), { trustRoots: [testRoot] });
      assert.deepEqual(problems, [`${BUNDLE}/Contents/CodeResources (the stapled ticket) does not name the main executable's ` +
        `x86_64 CDHash 2/${codeHash(launcher, 'x86_64').cdhash.toString('hex')}: a Mac that runs x86_64 code finds no ticket for it`]);
    } finally {
      fs.writeFileSync(ticket, stapled);
    }
  });
});
