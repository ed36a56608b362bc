// The release check on what Apple's own codesign made, fetched as pinned
// npm packages: terminal-notifier.app (sealed ad hoc, universal) must pass
// as it is and fail after each change that macOS refuses, naming the file;
// our sealer must give its CodeResources key by key; the runtime's
// Developer ID signature must hold and a changed byte be caught. Where a
// Mach-O file or the seal is what fails, the zip file streamed on one
// thread or three is judged alike.

import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { parsePlist } from '../../lib/bundle/plist.mjs';
import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { CODE_RESOURCES } from '../../lib/macos/code-resources.mjs';
import { CS_RUNTIME, readCodeDirectory } from '../../lib/macos/code-signature.mjs';
import { readMachO, sliceOf } from '../../lib/macos/macho.mjs';
import { signatureProblems } from '../../lib/macos/macho-checks.mjs';
import { sealBundle } from '../../lib/signing/seal-bundle.mjs';
import { OPENSSL, signatureParts, vendorVerdict } from '../../lib/signing/vendor-signature.mjs';
import { verifyRelease, verifyReleaseFile } from '../../lib/release/verify.mjs';
import { appleSignedApp, flipByte, macosRuntime, scratchDir } from '../../test-support/macos-binaries.mjs';

const scratch = scratchDir('apple-signed-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const APP = 'terminal-notifier.app';
const MAIN = 'Contents/MacOS/terminal-notifier';
const apple = appleSignedApp();

describe('terminal-notifier.app, sealed by Apple\'s codesign', { skip: apple.reason ?? false }, () => {
  let counter = 0;
  // A copy of the app changed by `change(at)`, zipped with modes and links
  // kept (deflated at `level`), and judged; `streamed` also judges the zip
  // file as verify-release does, on one thread and on three, and asks for
  // the same verdict.
  async function judge(change, { level = 0, streamed = false } = {}) {
    const dir = path.join(scratch, `copy-${++counter}`);
    fs.mkdirSync(dir);
    execFileSync('cp', ['-a', apple.dir, path.join(dir, APP)]);
    const at = (rel) => path.join(dir, APP, rel);
    await change(at);
    const zip = path.join(scratch, `copy-${counter}.zip`);
    await zipFolder(path.join(dir, APP), zip, { seconds: 1700000000, level });
    const result = verifyRelease(fs.readFileSync(zip), { app: APP });
    for (const workers of streamed ? [1, 3] : []) {
      assert.deepEqual(await verifyReleaseFile(zip, { app: APP, workers }), result, `${workers} worker(s)`);
    }
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(zip);
    return result;
  }
  // Sealed and signed again by our own sealer, after a change: only what
  // the change brings can be wrong.
  const resealed = (change) => async (at) => {
    await change(at);
    await sealBundle(at(''), { identifier: 'fr.julienxx.oss.terminal-notifier', nativeFiles: [], launcher: MAIN });
  };
  const flipIn = (rel, offset) => (at) => {
    const bytes = fs.readFileSync(at(rel));
    fs.writeFileSync(at(rel), flipByte(bytes, offset(bytes)));
  };
  const sliceOf = (cpu) => (bytes) => readMachO(bytes).slices.find((s) => s.cpu === cpu).base + 0x1000;
  const linkAt = (rel, target) => (at) => fs.symlinkSync(target, at(rel));

  it('passes as it is, every architecture\'s signature holding, streamed from the file on one thread or three', async () => {
    const { problems, machos } = await judge(() => {}, { level: 9, streamed: true });
    assert.deepEqual(problems, []);
    assert.deepEqual(machos.map((m) => [m.name, m.cpus, m.signed]), [[`${APP}/${MAIN}`, ['x86_64', 'arm64'], true]]);
  });

  const accepted = [
    ['a .DS_Store added to Resources afterwards', (at) => fs.writeFileSync(at('Contents/Resources/.DS_Store'), 'finder')],
    ['a .DS_Store added to the top afterwards', (at) => fs.writeFileSync(at('.DS_Store'), 'finder')],
    ['an empty _CodeSignature/CodeSignature, as codesign leaves it',
      (at) => fs.writeFileSync(at('Contents/_CodeSignature/CodeSignature'), '')],
    ['its optional localized file removed', (at) => fs.rmSync(at('Contents/Resources/en.lproj/InfoPlist.strings'))],
    ['a link to a system folder, sealed again', resealed(linkAt('Contents/Resources/fonts', '/System/Library/Fonts'))],
    ['a link to a sealed file, sealed again', resealed(linkAt('Contents/Resources/icon.icns', 'Terminal.icns'))],
  ];
  for (const [name, change] of accepted) {
    it(`passes with ${name}`, async () => assert.deepEqual((await judge(change)).problems, []));
  }

  const inApp = (rel) => `${APP}/${rel}`;
  const damaged = 'macOS calls the app damaged and will not open it';
  const mainSignature = (cpu, what) => `${inApp(MAIN)} signature (${cpu}): CodeDirectory 0: ${what}`;
  const topItem = (rel) => `${inApp(rel)}: macOS refuses an app with unsealed files at the top of its folder`;
  const metaItem = (rel) => `${inApp(rel)}: macOS refuses an app with unsealed files in Contents/_CodeSignature`;
  const badLink = (rel, target, why) =>
    `${inApp(rel)} links to ${target}, ${why}: macOS refuses an app whose sealed links lead out of it`;
  // Each change with every line the check must print, and no other.
  const refused = [
    ['a resource byte changed', flipIn('Contents/Resources/Terminal.icns', () => 5000),
      `${inApp('Contents/Resources/Terminal.icns')} has changed since signing (its sha256 hash does not match the seal): ${damaged}`],
    ['a file added', (at) => fs.writeFileSync(at('Contents/Resources/added.txt'), 'added'),
      `${inApp('Contents/Resources/added.txt')} was added after signing: the seal does not list it, and ${damaged}`],
    ['a sealed file removed', (at) => fs.rmSync(at('Contents/Resources/Terminal.icns')), [
      `${inApp('Contents/Resources/Terminal.icns')} is missing: the seal lists it, and ${damaged}`,
      'Info.plist names CFBundleIconFile "Terminal", which is not in Contents/Resources']],
    ['Info.plist edited', (at) => fs.writeFileSync(at('Contents/Info.plist'),
      fs.readFileSync(at('Contents/Info.plist'), 'utf8').replace('<string>16</string>', '<string>17</string>')),
    ['x86_64', 'arm64'].map((cpu) => mainSignature(cpu, 'binds Info.plist, which has changed since signing'))],
    ['a byte of arm64 code changed', flipIn(MAIN, sliceOf('arm64')),
      mainSignature('arm64', 'page 0 (bytes 0-16383) does not match its sha256 hash')],
    // Gatekeeper checks every architecture, not only the one that runs.
    ['a byte of x86_64 code changed', flipIn(MAIN, sliceOf('x86_64')),
      mainSignature('x86_64', 'page 1 (bytes 4096-8191) does not match its sha256 hash')],
    ['a file at the top of the app', (at) => fs.writeFileSync(at('README'), 'read me'), topItem('README')],
    ['a folder at the top of the app', (at) => fs.mkdirSync(at('Extras')), topItem('Extras')],
    ['a .DS_Store at the top with execute bits', (at) => fs.writeFileSync(at('.DS_Store'), 'x', { mode: 0o755 }),
      topItem('.DS_Store')],
    ['a detached signature in _CodeSignature',
      (at) => fs.writeFileSync(at('Contents/_CodeSignature/CodeSignature'), 'cms'), metaItem('Contents/_CodeSignature/CodeSignature')],
    ['another file in _CodeSignature',
      (at) => fs.writeFileSync(at('Contents/_CodeSignature/CodeDirectory'), 'cd'), metaItem('Contents/_CodeSignature/CodeDirectory')],
    ['a sealed link that escapes the sealed content', resealed(linkAt('Contents/Resources/escape', '../../Info.plist')),
      badLink('Contents/Resources/escape', '../../Info.plist', 'which leads to nothing in the app')],
    ['a sealed link to a file the seal leaves out', resealed(linkAt('Contents/Resources/info', '../Info.plist')),
      badLink('Contents/Resources/info', '../Info.plist', 'which leads to Contents/Info.plist, outside the seal')],
    ['a sealed absolute link out of the system folders', resealed(linkAt('Contents/Resources/passwd', '/etc/passwd')),
      badLink('Contents/Resources/passwd', '/etc/passwd', 'outside /System/ and /Library/')],
  ];
  // Streamed too where a Mach-O file or the seal is what fails.
  const streamed = new Set(['Info.plist edited', 'a byte of arm64 code changed', 'a resource byte changed']);
  for (const [name, change, expected] of refused) {
    it(`refuses it with ${name}, naming the file`, async () => {
      const { problems } = await judge(change, { level: streamed.has(name) ? 9 : 0, streamed: streamed.has(name) });
      assert.deepEqual(problems.sort(), [expected].flat().sort());
    });
  }

  it('sealed again by our sealer, has Apple\'s CodeResources key by key, and byte for byte', async () => {
    const copy = path.join(scratch, 'resealed');
    fs.mkdirSync(copy);
    execFileSync('cp', ['-a', apple.dir, path.join(copy, APP)]);
    const bundle = path.join(copy, APP);
    await sealBundle(bundle, { identifier: 'fr.julienxx.oss.terminal-notifier', nativeFiles: [], launcher: MAIN });
    const oursBytes = fs.readFileSync(path.join(bundle, 'Contents', CODE_RESOURCES));
    const appleBytes = fs.readFileSync(path.join(apple.dir, 'Contents', CODE_RESOURCES));
    const ours = parsePlist(oursBytes);
    const theirs = parsePlist(appleBytes);
    assert.deepEqual(Object.keys(ours).sort(), ['files', 'files2', 'rules', 'rules2']);
    for (const key of ['rules', 'rules2', 'files', 'files2']) {
      assert.deepEqual(Object.keys(ours[key]), Object.keys(theirs[key]), `the keys of ${key}`);
      for (const [name, value] of Object.entries(theirs[key])) assert.deepEqual(ours[key][name], value, `${key} ${name}`);
    }
    assert.equal(oursBytes.toString('utf8'), appleBytes.toString('utf8'));
    fs.rmSync(copy, { recursive: true, force: true });
  });
});

const runtime = macosRuntime();
const noOpenssl = fs.existsSync(OPENSSL) ? false : `${OPENSSL} is missing`;

describe('the runtime, signed by its vendor with a Developer ID', { skip: runtime.reason ?? noOpenssl }, () => {
  const bytes = runtime.file === null ? null : fs.readFileSync(runtime.file);

  it('holds: every page, every blob, the hardened runtime, and a CMS signature from Apple\'s chain', () => {
    const slice = sliceOf(readMachO(bytes), 'arm64');
    assert.deepEqual(signatureProblems(bytes, slice), []);
    assert.notEqual(readCodeDirectory(signatureParts(bytes).cd).flags & CS_RUNTIME, 0);
    const verdict = vendorVerdict(bytes);
    assert.equal(verdict.problem, null);
    assert.match(verdict.signer, /^Developer ID Application: /);
  });

  it('catches a flipped byte in its code, its entitlements and its CodeDirectory', () => {
    const { cd } = signatureParts(bytes);
    const cdAt = bytes.indexOf(cd);
    const slice = sliceOf(readMachO(bytes), 'arm64');
    const entitlements = bytes.indexOf(Buffer.from('<?xml'), slice.codeSignature.offset);
    const cases = [
      ['code', 1_000_000, (b) => signatureProblems(b, slice), /^CodeDirectory 0: page 244 \(bytes 999424-1003519\) does not match its sha256 hash$/],
      ['entitlements', entitlements + 100, (b) => signatureProblems(b, slice), /^CodeDirectory 0: special slot 5 does not match its entitlements blob$/],
      // Bytes no page hash covers: only the CMS signature can tell.
      ['CodeDirectory identifier', cdAt + cd.readUInt32BE(20), (b) => [vendorVerdict(b).problem].filter(Boolean),
        /^its CMS signature does not verify over its CodeDirectory$/],
    ];
    for (const [name, offset, check, message] of cases) {
      const found = check(flipByte(bytes, offset));
      assert.ok(found.some((p) => message.test(p)), `${name}: ${found.join('\n')}`);
    }
  });
});
