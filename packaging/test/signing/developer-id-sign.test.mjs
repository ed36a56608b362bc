// Developer ID signatures of single Mach-O files with the offline test
// identity and time-stamp authority: the identity's refusals, thin and fat
// files that our judge and openssl (cms -verify, ts -verify) both accept,
// and the faults the judge must find in a signed file.

import { spawnSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import forge from 'node-forge';

import { attributeValues, OIDS, readSignedData } from '../../lib/signing/cms.mjs';
import { CS_RUNTIME, readCodeDirectory } from '../../lib/macos/code-signature.mjs';
import { developerIdProblems } from '../../lib/signing/developer-id-check.mjs';
import { IdentityError, loadIdentity } from '../../lib/signing/identity.mjs';
import { readMachO, signatureBlobs, sliceOf } from '../../lib/macos/macho.mjs';
import { signatureProblems } from '../../lib/macos/macho-checks.mjs';
import { adhocSign, developerIdSign } from '../../lib/signing/sign-macho.mjs';
import { requestTimestamp, TimestampError, timestampRequest } from '../../lib/signing/timestamp.mjs';
import { sealBundle } from '../../lib/signing/seal-bundle.mjs';
import { signatureParts } from '../../lib/signing/vendor-signature.mjs';
import { exportP12, PASSWORD, startTimestampAuthority, TEAM_ID, testAuthority, testIdentity } from '../../test-support/developer-id.mjs';
import {
  compileC, fatFile, flipByte, HELLO, ROOT, scratchDir, withVersions, zigHome,
} from '../../test-support/macos-binaries.mjs';
import { parsePlist } from '../../lib/bundle/plist.mjs';
import { runMain } from '../../test-support/builder.mjs';
import { SignatureError } from '../../lib/macos/code-signature.mjs';

const scratch = scratchDir('developer-id-sign-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const id = testIdentity();
const rootFingerprint = new X509Certificate(fs.readFileSync(id.root)).fingerprint256;
const trusted = [rootFingerprint];

describe('loading a Developer ID identity', () => {
  const p12 = fs.readFileSync(id.p12);
  it('opens the AES form of OpenSSL 3 and the triple-DES form of Keychain Access', () => {
    for (const file of [id.p12, id.legacyP12]) {
      const identity = loadIdentity(fs.readFileSync(file), PASSWORD, { extra: [] });
      assert.equal(identity.teamId, TEAM_ID);
      assert.equal(identity.name, `Developer ID Application: Tavrin Test (${TEAM_ID})`);
      assert.equal(identity.chain.length, 3);
      // The certificates come out byte for byte: the chain verifies.
      assert.ok(new X509Certificate(identity.chain[0]).verify(new X509Certificate(identity.chain[1]).publicKey));
    }
  });

  // A .p12 of a key and certificates that openssl would not put together.
  const forged = (keyFile, certFiles) => {
    const key = forge.pki.privateKeyFromPem(fs.readFileSync(keyFile, 'utf8'));
    const certs = certFiles.map((f) => forge.pki.certificateFromPem(fs.readFileSync(f, 'utf8')));
    const asn1 = forge.pkcs12.toPkcs12Asn1(key, certs, PASSWORD, { algorithm: '3des' });
    return Buffer.from(forge.asn1.toDer(asn1).getBytes(), 'binary');
  };
  // The file's integrity check (its MAC) one bit off: contents and
  // password are right, the file is not.
  const macDamaged = () => {
    const digest = Buffer.from(forge.asn1.fromDer(p12.toString('binary')).value[2].value[0].value[1].value, 'binary');
    return flipByte(p12, p12.indexOf(digest) + 5);
  };
  const cases = [
    ['a wrong password', () => [p12, 'wrong'], /^the password does not open it$/],
    ['an empty password', () => [p12, ''], /^the password does not open it \(the password given is empty\)$/],
    ['a file whose integrity check fails', () => [macDamaged(), PASSWORD],
      /^it is damaged: the password opens it, but its contents fail its integrity check$/],
    ['a file cut short', () => [p12.subarray(0, 2000), PASSWORD], /^it is not a PKCS#12 file, or a damaged one \(Too few bytes/],
    ['an empty file', () => [Buffer.alloc(0), PASSWORD], /^it is empty$/],
    ['a file that is no PKCS#12', () => [Buffer.from('not a p12'), PASSWORD], /it is not a PKCS#12 file/],
    ['an expired certificate', () => [p12, PASSWORD, { now: new Date(Date.now() + 3 * 365 * 86_400_000) }],
      /"Developer ID Application: Tavrin Test \(TAVRINTEST\)" expired on \d{4}-\d\d-\d\d/],
    ['a certificate of another kind', () => [fs.readFileSync(exportP12(id.dir, 'development', id.development.key,
      [id.development.cert, id.ca.cert, id.root])), PASSWORD], /"Apple Development: Tavrin Test \(TAVRINTEST\)" is not a "Developer ID Application" certificate/],
    ['a key that is not the certificate\'s', () => [forged(id.tsa.key, [id.leaf.cert, id.ca.cert]), PASSWORD],
      /its private key does not match its certificate/],
    ['a chain that reaches no root', () => [forged(id.leaf.key, [id.leaf.cert]), PASSWORD, { extra: [] }],
      /its issuer "Developer ID Certification Authority" is neither in the file nor among packaging\/certs\//],
  ];
  for (const [name, args, message] of cases) {
    it(`refuses ${name}`, () => {
      const [bytes, password, options] = args();
      assert.throws(() => loadIdentity(bytes, password, options), (err) => err instanceof IdentityError && message.test(err.message));
    });
  }
});

describe('make-bundle --check-identity, and the identity\'s inputs', () => {
  const p12 = fs.readFileSync(id.p12);
  const damaged = path.join(scratch, 'damaged.p12');
  fs.writeFileSync(damaged, p12.subarray(0, p12.length - 100));
  const emptyFile = path.join(scratch, 'empty-password');
  fs.writeFileSync(emptyFile, '\n');
  const passwordFile = path.join(scratch, 'password');
  fs.writeFileSync(passwordFile, `${PASSWORD}\nnot the password\n`);
  const base64 = p12.toString('base64');
  // The secrets reach make-bundle through its environment only.
  const run = (args, env) => runMain(args, { PATH: process.env.PATH, ...env });
  const cases = [
    ['an empty TAVRIN_DEVELOPER_ID_P12_BASE64, which signed ad hoc before', ['--check-identity'],
      { TAVRIN_DEVELOPER_ID_P12_BASE64: '', TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD }, 1,
      /^make-bundle: TAVRIN_DEVELOPER_ID_P12_BASE64 is set but empty: give the identity \(base64 of the \.p12 file\), or unset the variable to sign ad hoc\n$/],
    ['the same when building', ['--launcher', 'l', '--app', 'a', '--out', 'o', '--version', '1.0.0'],
      { TAVRIN_DEVELOPER_ID_P12_BASE64: ' \n', TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD }, 1, /TAVRIN_DEVELOPER_ID_P12_BASE64 is set but empty/],
    ['a TAVRIN_DEVELOPER_ID_P12_BASE64 that is not base64', ['--check-identity'],
      { TAVRIN_DEVELOPER_ID_P12_BASE64: `${base64.slice(0, 40)}!${base64.slice(40)}`, TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD }, 1,
      /TAVRIN_DEVELOPER_ID_P12_BASE64 is not base64/],
    ['a damaged .p12', ['--check-identity', '--developer-id', damaged], { TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD }, 1,
      /^make-bundle: \S+damaged\.p12: it is not a PKCS#12 file, or a damaged one/],
    ['a wrong password', ['--check-identity', '--developer-id', id.p12], { TAVRIN_DEVELOPER_ID_PASSWORD: 'wrong' }, 1,
      /^make-bundle: \S+identity\.p12: the password does not open it\n$/],
    ['an empty TAVRIN_DEVELOPER_ID_PASSWORD', ['--check-identity'],
      { TAVRIN_DEVELOPER_ID_P12_BASE64: base64, TAVRIN_DEVELOPER_ID_PASSWORD: '' }, 1,
      /^make-bundle: TAVRIN_DEVELOPER_ID_P12_BASE64: the password does not open it \(TAVRIN_DEVELOPER_ID_PASSWORD is set but empty\)\n$/],
    ['an empty password file', ['--check-identity', '--developer-id', id.p12, '--developer-id-password-file', emptyFile], {}, 1,
      /^make-bundle: --developer-id-password-file \S+empty-password is empty on its first line: its first line is the password\n$/],
    ['a .p12 that is not there', ['--check-identity', '--developer-id', path.join(scratch, 'none.p12')], { TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD },
      1, /none\.p12: no such file/],
    ['a .p12 that is a folder', ['--check-identity', '--developer-id', scratch], { TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD },
      1, /: is a folder, not a file/],
    ['no identity at all', ['--check-identity'], {}, 2, /--check-identity needs --developer-id FILE or TAVRIN_DEVELOPER_ID_P12_BASE64/],
    ['a --trust-root that holds no certificate', ['--check-identity', '--developer-id', id.p12, '--trust-root', damaged],
      { TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD }, 1, /^make-bundle: --trust-root \S+damaged\.p12 holds no PEM certificate\n$/],
  ];
  for (const [name, args, env, status, message] of cases) {
    it(`refuses ${name}`, async () => {
      const result = await run(args, env);
      assert.equal(result.status, status, result.stderr);
      assert.match(result.stderr, message);
      const said = `${result.stdout}${result.stderr}`;
      assert.ok(!said.includes(PASSWORD), 'the password was printed');
      assert.ok(!said.includes(base64.slice(100, 160)), 'the identity was printed');
    });
  }

  it('names the identity that signs, from the file with its password file or from the environment', async () => {
    for (const [args, env] of [[['--developer-id', id.p12, '--developer-id-password-file', passwordFile], {}],
      [[], { TAVRIN_DEVELOPER_ID_P12_BASE64: base64.replace(/.{76}/g, '$&\n'), TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD }]]) {
      const result = await run(['--check-identity', ...args], env);
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stdout, /^make-bundle: the identity signs: Developer ID Application: Tavrin Test \(TAVRINTEST\), valid until \d{4}-\d\d-\d\d\n$/);
    }
  });
});

describe('asking for a timestamp', () => {
  // Eight random bytes start with a zero byte one time in 256: written as
  // they came, they are then mostly a padded INTEGER, which an authority
  // refuses to read.
  it('writes the nonce as DER\'s shortest positive INTEGER, whatever its first bytes', () => {
    const cases = [
      [[0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07], '0x01020304050607'],
      [[0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2a], '0x2A'],
      [[0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00], '0x0'],
      [[0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01], '0x80000000000001'],
      [[0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07], '0xFF01020304050607'],
      [[0x41, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07], '0x4101020304050607'],
    ];
    for (const [bytes, shown] of cases) {
      const query = path.join(scratch, 'query.tsq');
      fs.writeFileSync(query, timestampRequest(Buffer.alloc(32, 1), Buffer.from(bytes)));
      const read = spawnSync('/usr/bin/openssl', ['ts', '-query', '-in', query, '-text'], { encoding: 'utf8' });
      assert.equal(read.status, 0, `${shown}: ${read.stderr}`);
      assert.match(read.stdout, new RegExp(`Nonce: ${shown}\\n`), shown);
    }
  });
});

describe('a time-stamp authority, checked and asked again', () => {
  const hash = Buffer.alloc(32, 7);
  // A clock that only moves when the signer waits, and the waits it made.
  const clock = () => {
    const clock = { at: 0, waits: [], lines: [] };
    Object.assign(clock, {
      now: () => clock.at,
      sleep: async (ms) => { clock.waits.push(ms); clock.at += ms; },
      onRetry: (line) => clock.lines.push(line),
    });
    return clock;
  };
  // `faults` for the stand-in, the authority's settings; { tsa, clock,
  // result: token or error }.
  async function ask(faults, settings = {}) {
    const tsa = await startTimestampAuthority({ faults });
    const c = clock();
    try {
      const token = await requestTimestamp(testAuthority(tsa.url, { now: c.now, sleep: c.sleep, onRetry: c.onRetry, ...settings }), hash);
      return { tsa, clock: c, result: token };
    } catch (err) {
      return { tsa, clock: c, result: err };
    } finally {
      await tsa.close();
    }
  }

  const apple = { trusted: [new X509Certificate(fs.readFileSync(path.join(ROOT, 'packaging/certs/apple-root-ca.pem'))).fingerprint256] };
  const bad = [
    ['signed under a root it was not told to trust', ['stranger'], {},
      /answered with a token that does not hold: the time-stamp token's certificate chain ends at "Stranger Root CA", not at a trusted root/],
    ['under the test root when only Apple\'s is trusted', [null], apple,
      /the time-stamp token's certificate chain ends at "Tavrin Test Root CA", not at a trusted root/],
    ['whose signature is broken', ['signature'], {},
      /answered with a token that does not hold: the time-stamp token: its signature does not verify with its certificate's key/],
    ['over another hash', ['imprint'], {}, /stamped another hash than the one asked/],
    ['for another request', ['nonce'], {}, /answered another request \(its nonce differs\)/],
  ];
  for (const [name, faults, settings, message] of bad) {
    it(`refuses a token ${name}, naming the authority`, async () => {
      const { tsa, result } = await ask(faults, settings);
      assert.ok(result instanceof TimestampError, `accepted: ${result}`);
      assert.ok(result.message.includes(tsa.url), result.message);
      assert.match(result.message, message);
    });
  }

  it('takes the same token when the root it chains to is trusted', async () => {
    const stranger = new X509Certificate(fs.readFileSync(id.strangerRoot.cert)).fingerprint256;
    const { result } = await ask(['stranger'], { trusted: [stranger] });
    assert.ok(Buffer.isBuffer(result), String(result));
  });

  it('asks again after an answer that may pass, waiting longer each time or as long as told, one line each', async () => {
    const { tsa, clock: c, result } = await ask(['http-429', 'reset', 'http-503']);
    assert.ok(Buffer.isBuffer(result), String(result));
    assert.equal(tsa.requests, 4);
    // Retry-After: 3 outweighs the first second of backoff; then 2 s, 4 s.
    assert.deepEqual(c.waits, [3000, 2000, 4000]);
    assert.equal(c.lines.length, 3);
    assert.match(c.lines[0], /^the time-stamp authority http:\/\/127\.0\.0\.1:\d+\/ answered HTTP 429; asking again in 3 s \(try 2 of 4\)$/);
    assert.match(c.lines[1], /did not answer \(.*\); asking again in 2 s \(try 3 of 4\)$/);
  });

  const bounded = [
    ['after its tries', ['http-500', 'http-500', 'http-500', 'http-500', null], {}, 4, /answered HTTP 500 \(4 tries\)$/],
    ['when the next wait would pass its deadline', ['http-503', 'http-503', 'http-503', null], { deadlineMs: 2500 }, 2,
      /answered HTTP 503 \(2 tries\)$/],
    ['at once on an answer that will not change', ['http-400', null], {}, 1, /answered HTTP 400$/],
  ];
  for (const [name, faults, settings, requests, message] of bounded) {
    it(`gives up ${name}`, async () => {
      const { tsa, clock: c, result } = await ask(faults, settings);
      assert.ok(result instanceof TimestampError, `accepted: ${result}`);
      assert.match(result.message, message);
      assert.equal(tsa.requests, requests);
      assert.equal(c.lines.length, requests - 1);
    });
  }
});

describe('signing a Mach-O file with a Developer ID', { skip: zigHome().reason ?? false }, () => {
  let tsa;
  let identity;
  let thin;
  let fat;
  let x86;
  let options;
  before(async () => {
    tsa = await startTimestampAuthority();
    identity = loadIdentity(fs.readFileSync(id.p12), PASSWORD);
    const arm = fs.readFileSync(compileC(scratch, 'arm', HELLO));
    x86 = fs.readFileSync(compileC(scratch, 'x86', HELLO,
      { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad_max_install_names'] }));
    options = { identifier: 'hello', identity, timestamp: (hash) => requestTimestamp(testAuthority(tsa.url), hash) };
    thin = await developerIdSign(arm, options);
    fat = await developerIdSign(fatFile([x86, arm]), options);
  });
  after(() => tsa.close());

  const openssl = (args) => spawnSync('/usr/bin/openssl', args, { encoding: 'utf8' });

  it('writes what our judge and openssl accept, thin and fat', () => {
    for (const bytes of [thin, fat]) {
      assert.deepEqual(developerIdProblems(bytes, { trusted }).problems, []);
      const slice = sliceOf(readMachO(bytes), 'arm64');
      assert.deepEqual(signatureProblems(bytes, slice), []);
      const { cd, cms } = signatureParts(bytes, slice);
      assert.ok((readCodeDirectory(cd).flags & CS_RUNTIME) !== 0);
      const signer = readSignedData(cms).signerInfos[0];
      const files = {
        cd, cms, signature: Buffer.from(signer.signature.valueBlock.valueHexView),
        token: Buffer.from(attributeValues(signer.unsignedAttrs, OIDS.timeStampToken)[0].toBER(false)),
      };
      for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(scratch, name), data);
      const at = (name) => path.join(scratch, name);
      const cmsCheck = openssl(['cms', '-verify', '-inform', 'DER', '-in', at('cms'), '-content', at('cd'), '-binary',
        '-CAfile', id.root, '-purpose', 'any', '-ignore_critical', '-out', at('out')]);
      assert.equal(cmsCheck.status, 0, cmsCheck.stderr);
      const tsCheck = openssl(['ts', '-verify', '-in', at('token'), '-token_in', '-data', at('signature'), '-CAfile', id.root]);
      assert.equal(tsCheck.status, 0, tsCheck.stderr);
      assert.match(tsCheck.stdout, /Verification: OK/);
    }
    // Every slice of the fat file asked for a timestamp of its own.
    assert.equal(tsa.requests, 3);
  });

  it('signs code for macOS 10.9 with a SHA-1 and a SHA-256 CodeDirectory under one CMS, which our judge and openssl accept', async () => {
    const old = await developerIdSign(withVersions(x86, { minos: [10, 9, 0] }), options);
    assert.deepEqual(developerIdProblems(old, { trusted }).problems, []);
    const slice = readMachO(old).slices[0];
    assert.deepEqual(signatureProblems(old, slice), []);
    const blobs = signatureBlobs(old, slice);
    assert.deepEqual([...blobs.keys()], [0, 2, 0x1000, 0x10000]);
    assert.deepEqual([blobs.get(0), blobs.get(0x1000)].map((cd) => readCodeDirectory(cd).hashType), [1, 2]);
    // The CMS signs the CodeDirectory in slot 0 and names both, in slot order.
    const { cd, cms } = signatureParts(old, slice);
    assert.ok(cd.equals(blobs.get(0)));
    const signer = readSignedData(cms).signerInfos[0];
    const listed = parsePlist(Buffer.from(attributeValues(signer.signedAttrs, OIDS.cdHashesPlist)[0].valueBlock.valueHexView));
    assert.equal(listed.cdhashes.length, 2);
    fs.writeFileSync(path.join(scratch, 'old-cms'), cms);
    fs.writeFileSync(path.join(scratch, 'old-cd'), cd);
    const cmsCheck = openssl(['cms', '-verify', '-inform', 'DER', '-in', path.join(scratch, 'old-cms'), '-content',
      path.join(scratch, 'old-cd'), '-binary', '-CAfile', id.root, '-purpose', 'any', '-ignore_critical', '-out', path.join(scratch, 'out')]);
    assert.equal(cmsCheck.status, 0, cmsCheck.stderr);
    // Swapping the SHA-256 CodeDirectory for another is seen.
    const swapped = Buffer.from(old);
    const alternate = old.indexOf(blobs.get(0x1000));
    swapped[alternate + readCodeDirectory(blobs.get(0x1000)).identOffset] ^= 1;
    assert.ok(developerIdProblems(swapped, { trusted }).problems.some((p) => /cdhashes attribute does not name/.test(p)));
  });

  it('refuses code built with an SDK older than 10.9, before asking for a timestamp, with the notary\'s reason', async () => {
    const cases = [
      ['thin, SDK 10.8', withVersions(x86, { minos: [10, 7, 0], sdk: [10, 8, 0] }),
        /^was built with the macOS 10\.8 SDK, which the notary service refuses \("The binary uses an SDK older than the 10\.9 SDK\."\)/],
      ['the x86_64 slice of a fat file, SDK 10.6', fatFile([withVersions(x86, { sdk: [10, 6, 0] }), fs.readFileSync(compileC(scratch, 'arm', HELLO))]),
        /^\(x86_64 slice\) was built with the macOS 10\.6 SDK/],
      // Apple's own code counts an SDK of 0 as older than 10.9.
      ['thin, SDK 0', withVersions(x86, { sdk: [0, 0, 0] }),
        /^names no SDK \(0, which Apple counts as older than 10\.9\), which the notary service refuses \("The binary/],
    ];
    for (const [name, bytes, message] of cases) {
      const before = tsa.requests;
      await assert.rejects(developerIdSign(bytes, options), (err) => err instanceof SignatureError && message.test(err.message), name);
      if (name.startsWith('thin')) assert.equal(tsa.requests, before, name);
    }
    // SDK 10.9 is new enough.
    assert.deepEqual(developerIdProblems(await developerIdSign(withVersions(x86, { sdk: [10, 9, 0] }), options), { trusted }).problems, []);
  });

  it('refuses the chain without the test root', () => {
    assert.ok(developerIdProblems(thin, { trusted: [] }).problems.includes(
      'its certificate chain ends at "Tavrin Test Root CA", not at Apple Root CA'));
  });

  it('finds an ad hoc file, a changed CodeDirectory and a changed CMS', () => {
    const { cd, cms } = signatureParts(thin);
    const cases = [
      [adhocSign(thin, { identifier: 'hello' }), /is signed ad hoc .*not with a Developer ID/],
      // The identifier's first byte: no page hash covers the CodeDirectory.
      [flipByte(thin, thin.indexOf(cd) + cd.readUInt32BE(20)), /its CMS signature does not hold over its CodeDirectory: its messageDigest/],
      [flipByte(thin, thin.indexOf(cms) + cms.length - 300), /its timestamp: the time-stamp token/],
    ];
    for (const [bytes, message] of cases) {
      const { problems } = developerIdProblems(bytes, { trusted });
      assert.ok(problems.some((p) => message.test(p)), `${message}\n${problems.join('\n')}`);
    }
  });

  it('names a time-stamp authority that refuses or does not answer', async () => {
    const refusing = await startTimestampAuthority({ refuse: true });
    await assert.rejects(requestTimestamp(testAuthority(refusing.url), Buffer.alloc(32)),
      (err) => err instanceof TimestampError && /refused the time-stamp request \(status 2\)/.test(err.message));
    await refusing.close();
    await assert.rejects(requestTimestamp(testAuthority(refusing.url, { sleep: async () => {} }), Buffer.alloc(32)),
      (err) => err instanceof TimestampError && /did not answer/.test(err.message));
  });

  it('asks for the time stamps of many binaries at most eight at a time', async () => {
    const many = await startTimestampAuthority();
    const bundle = path.join(scratch, 'Many.app');
    const code = ['Contents/MacOS/main', 'Contents/Resources/runtime/node',
      ...Array.from({ length: 12 }, (_, i) => `Contents/Resources/lib/add-on-${i}.node`)];
    for (const rel of code) {
      fs.mkdirSync(path.dirname(path.join(bundle, rel)), { recursive: true });
      fs.writeFileSync(path.join(bundle, rel), thin, { mode: 0o755 });
    }
    fs.writeFileSync(path.join(bundle, 'Contents/Info.plist'), '<plist version="1.0"><dict/></plist>\n');
    try {
      const signed = await sealBundle(bundle, {
        identifier: 'org.tavrin.many', nativeFiles: code.slice(2), launcher: code[0],
        developerId: {
          identity, timestamp: (hash) => requestTimestamp(testAuthority(many.url), hash), runtime: code[1],
          entitlements: fs.readFileSync(path.join(ROOT, 'packaging/runtime.entitlements')),
        },
      });
      assert.equal(signed.length, code.length);
      assert.equal(many.requests, code.length);
      assert.ok(many.mostInFlight <= 8, `${many.mostInFlight} requests at once`);
      assert.ok(many.mostInFlight > 1, 'the binaries were not signed side by side');
    } finally {
      await many.close();
    }
  });

  it('puts only the requirement set and the CMS beside the CodeDirectory of code without entitlements', () => {
    const blobs = signatureBlobs(fat, sliceOf(readMachO(fat), 'arm64'));
    assert.deepEqual([...blobs.keys()], [0, 2, 0x10000]);
  });
});
