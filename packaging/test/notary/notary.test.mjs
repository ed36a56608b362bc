// Notarization without a Mac: the Signature V4 of the upload against AWS's
// published examples, the API key and its token, the ticket reader against
// tampered tickets, and notarize-app.mjs against loopback fakes of Apple's
// notary service, storage and ticket lookup: accepted and stapled, invalid
// with the developer log's issues, rejected, out of time, refused
// credentials; the key never shows.

import { execFile, execFileSync, spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import aws4 from 'aws4';

import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { ApiKeyError, notaryToken, readApiKey } from '../../lib/notary/api-key.mjs';
import { codeHash } from '../../lib/notary/code-hash.mjs';
import { logIssues } from '../../lib/notary/notary-service.mjs';
import { signedPut, storageTarget } from '../../lib/notary/storage.mjs';
import { APPLE_ROOT_CA_G3, readTicket, ticketProblems } from '../../lib/notary/ticket.mjs';
import { verifyRelease } from '../../lib/release/verify.mjs';
import { startFakeApple, tokenProblem } from '../../test-support/fake-apple.mjs';
import { compileC, HELLO, macosLauncher, ROOT, scratchDir, zigHome } from '../../test-support/macos-binaries.mjs';
import { runMain } from '../../test-support/builder.mjs';
import { sigV4Problem, sigV4Signature } from '../../test-support/sigv4-check.mjs';
import { makeTicket, ticketAuthority } from '../../test-support/test-tickets.mjs';

const run = promisify(execFile);
const scratch = scratchDir('notary-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

describe('Signature V4', () => {
  // AWS's published examples: the test suite's get-vanilla, and the GET and
  // PUT object examples of the S3 API reference ("Signature Calculations for
  // the Authorization Header").
  const s3 = { accessKeyId: 'AKIAIOSFODNN7EXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY' };
  const vectors = [
    {
      name: 'get-vanilla', service: 'service', region: 'us-east-1', date: '20150830T123600Z',
      credentials: { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' },
      method: 'GET', host: 'example.amazonaws.com', path: '/', headers: {}, payloadHash: EMPTY_SHA256,
      signedHeaders: ['host', 'x-amz-date'], signature: '5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31',
    },
    {
      name: 'S3 GET Object', service: 's3', region: 'us-east-1', date: '20130524T000000Z', credentials: s3,
      method: 'GET', host: 'examplebucket.s3.amazonaws.com', path: '/test.txt', headers: { Range: 'bytes=0-9' },
      payloadHash: EMPTY_SHA256, signedHeaders: ['host', 'range', 'x-amz-content-sha256', 'x-amz-date'],
      signature: 'f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41',
    },
    {
      name: 'S3 PUT Object', service: 's3', region: 'us-east-1', date: '20130524T000000Z', credentials: s3,
      method: 'PUT', host: 'examplebucket.s3.amazonaws.com', path: '/test$file.text',
      headers: { Date: 'Fri, 24 May 2013 00:00:00 GMT', 'X-Amz-Storage-Class': 'REDUCED_REDUNDANCY' },
      // The SHA-256 of "Welcome to Amazon S3."
      payloadHash: '44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072',
      signedHeaders: ['date', 'host', 'x-amz-content-sha256', 'x-amz-date', 'x-amz-storage-class'],
      signature: '98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd',
    },
  ];
  for (const v of vectors) {
    it(`gives AWS's signature for ${v.name}, in the upload's signer and in the storage's check`, () => {
      const headers = { ...v.headers, 'X-Amz-Date': v.date, ...(v.service === 's3' ? { 'X-Amz-Content-Sha256': v.payloadHash } : {}) };
      const signed = aws4.sign({
        host: v.host, path: v.path, method: v.method, service: v.service, region: v.region, headers,
        // aws4 leaves Range out unless asked; the example signs it.
        extraHeadersToInclude: { range: true },
      }, v.credentials);
      assert.equal(signed.headers.Authorization,
        `AWS4-HMAC-SHA256 Credential=${v.credentials.accessKeyId}/${v.date.slice(0, 8)}/${v.region}/${v.service}/aws4_request, ` +
        `SignedHeaders=${v.signedHeaders.join(';')}, Signature=${v.signature}`);
      const check = sigV4Signature({ method: v.method, path: encodeURI(v.path).replace(/\$/g, '%24'), headers: { host: v.host, ...headers }, signedHeaders: v.signedHeaders, payloadHash: v.payloadHash },
        { secretAccessKey: v.credentials.secretAccessKey, date: v.date, region: v.region, service: v.service });
      assert.equal(check, v.signature);
    });
  }

  it('signs an upload the storage accepts, and no other body, key or token', () => {
    const credentials = { accessKeyId: 'ASIATESTKEY', secretAccessKey: 'c2VjcmV0LXRlc3Qta2V5', sessionToken: 'dG9rZW4tMQ==' };
    const target = storageTarget({ bucket: 'notary-submissions-test', object: 'prod/AROA:1234-ab', storageUrl: 'http://127.0.0.1:9/base/' });
    assert.equal(target.path, '/base/notary-submissions-test/prod/AROA%3A1234-ab');
    assert.equal(storageTarget({ bucket: 'b', object: 'prod/x' }).hostname, 'b.s3.us-west-2.amazonaws.com');
    const sha = 'ab'.repeat(32);
    const options = signedPut(target, { size: 10, sha256: sha, credentials });
    const req = { method: 'PUT', url: options.path, headers: Object.fromEntries(Object.entries(options.headers).map(([k, v]) => [k.toLowerCase(), String(v)])) };
    const check = (r, digest, creds) => sigV4Problem(r, digest, creds, { region: 'us-west-2', service: 's3' });
    assert.equal(check(req, sha, credentials), null);
    assert.equal(check(req, 'cd'.repeat(32), credentials), 'the body is not the one whose SHA-256 was signed');
    assert.equal(check(req, sha, { ...credentials, secretAccessKey: 'other' }), 'SignatureDoesNotMatch');
    assert.equal(check(req, sha, { ...credentials, sessionToken: 'other' }), 'the session token is not the one issued');
    assert.equal(check({ ...req, url: req.url.replace('1234', '1235') }, sha, credentials), 'SignatureDoesNotMatch');
  });
});

// An App Store Connect API key as Apple hands it out: a .p8 file.
function apiKeyFile(name) {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
  const file = path.join(scratch, `AuthKey_${name}.p8`);
  fs.writeFileSync(file, pem, { mode: 0o600 });
  return { file, pem, publicKey, keyId: name, issuer: '69a6de70-03db-47e3-e053-5b8c7c11a4d1' };
}

describe('the App Store Connect API key', () => {
  const key = apiKeyFile('2X9R4HXF34');

  it('makes a token the notary service takes: ES256 with the key ID, lasting at most 20 minutes', async () => {
    const apiKey = await readApiKey({ keyFile: key.file, keyId: key.keyId, issuer: key.issuer }, {});
    const token = await notaryToken(apiKey);
    const req = { headers: { authorization: `Bearer ${token}` } };
    assert.equal(tokenProblem(req, key), null);
    assert.equal(tokenProblem(req, { ...key, issuer: 'other' }), "the token's issuer is 69a6de70-03db-47e3-e053-5b8c7c11a4d1");
    assert.equal(tokenProblem(req, { ...key, publicKey: apiKeyFile('OTHERKEY01').publicKey }), 'the token is not signed by the key');
    assert.equal(tokenProblem(req, key, Date.now() + 16 * 60_000), 'the token has expired or is not yet valid');
  });

  it('comes from the environment as CI passes it', async () => {
    const apiKey = await readApiKey({}, { TAVRIN_NOTARY_KEY: key.pem, TAVRIN_NOTARY_KEY_ID: key.keyId, TAVRIN_NOTARY_ISSUER: key.issuer });
    assert.equal(tokenProblem({ headers: { authorization: `Bearer ${await notaryToken(apiKey)}` } }, key), null);
  });

  const refusals = [
    ['nothing', {}, {}, /missing the key \(--notary-key FILE\.p8 or TAVRIN_NOTARY_KEY\), its key ID .*, the issuer ID/],
    ['no issuer', { keyFile: key.file, keyId: key.keyId }, {}, /missing the issuer ID \(--notary-issuer or TAVRIN_NOTARY_ISSUER\)$/],
    ['a missing file', { keyFile: path.join(scratch, 'none.p8'), keyId: key.keyId, issuer: key.issuer }, {}, /cannot read the API key .*none\.p8: ENOENT/],
    ['a key ID that is not one', { keyFile: key.file, keyId: 'a b', issuer: key.issuer }, {}, /the key ID "a b" is not/],
  ];
  for (const [name, options, env, message] of refusals) {
    it(`refuses ${name}, saying what is wrong`, async () => {
      await assert.rejects(readApiKey(options, env), (err) => err instanceof ApiKeyError && message.test(err.message));
    });
  }

  it('never repeats what a file that is not a key holds', async () => {
    const secret = 'S3CR3T-NOT-A-KEY-0123456789';
    const file = path.join(scratch, 'wrong.p8');
    fs.writeFileSync(file, `-----BEGIN PRIVATE KEY-----\n${secret}\n-----END PRIVATE KEY-----\n`);
    for (const [options, env, source] of [[{ keyFile: file }, {}, file], [{}, { TAVRIN_NOTARY_KEY: secret }, 'TAVRIN_NOTARY_KEY']]) {
      await assert.rejects(readApiKey({ ...options, keyId: key.keyId, issuer: key.issuer }, env), (err) => {
        assert.ok(err.message.startsWith(`${source} does not hold an App Store Connect API key`), err.message);
        assert.ok(!err.message.includes(secret));
        return true;
      });
    }
  });
});

describe('a notarization ticket', () => {
  const authority = ticketAuthority(path.join(scratch, 'authority'));
  const other = ticketAuthority(path.join(scratch, 'other-authority'), { name: 'Other' });
  const cdhash = Buffer.from('0123456789abcdef0123456789abcdef01234567', 'hex');
  const launcher = { hashType: 2, cdhash };
  const sibling = { hashType: 2, cdhash: Buffer.alloc(20, 7) };
  const roots = [authority.root];
  const good = makeTicket(authority, [sibling, launcher]);

  it('is read as Apple writes it, and names the launcher', () => {
    const t = readTicket(good);
    assert.deepEqual(t.hashes.map((h) => `${h.hashType}/${h.cdhash.toString('hex')}`),
      [`2/${'07'.repeat(20)}`, `2/${cdhash.toString('hex')}`]);
    assert.equal(t.flags, 0);
    assert.equal(t.certificates.length, 1);
    assert.deepEqual(ticketProblems(good, { ...launcher, roots }), []);
  });

  const flip = (at) => (bytes) => {
    const copy = Buffer.from(bytes);
    copy[at(copy)] ^= 1;
    return copy;
  };
  const payloadAt = (b) => 16 + b.readUInt32LE(8);
  // One changed ticket per row, and what the reader says of it.
  const cases = [
    ['another program\'s CDHash', () => makeTicket(authority, [sibling]), /does not name the main executable's CDHash 2\/0123456789abcdef0123456789abcdef01234567 \(it names 2\/0707/],
    ['the launcher under another hash type', () => makeTicket(authority, [{ hashType: 1, cdhash }]), /does not name the main executable's CDHash/],
    ['a listed CDHash changed', flip((b) => payloadAt(b) + 24 + 21 + 5), /signature does not verify with its signer's key: the ticket has been altered/],
    ['flags that do not notarize', () => makeTicket(authority, [launcher], { flags: 1 }), /has flags 0x1: it does not notarize what it lists/],
    ['another magic', flip(() => 0), /does not start with "s8ch"/],
    ['another envelope version', flip(() => 4), /is a ticket of version 0, not 1/],
    ['another payload version', flip((b) => payloadAt(b) + 4), /payload is of version 3, not 2/],
    ['a count that does not fit', flip((b) => payloadAt(b) + 8), /payload says it lists 3 hashes but holds 66 bytes/],
    ['a certificate length that does not fit', flip(() => 8), /ends in \d+ bytes where a signature padded to 4 bytes belongs/],
    ['a signature byte changed', flip((b) => b.length - 12), /signature does not verify with its signer's key/],
    ['no signature', (b) => b.subarray(0, payloadAt(b) + b.readUInt32LE(12)), /leave no room for its signature/],
    ['bytes after the padding', (b) => Buffer.concat([b, Buffer.alloc(4, 1)]), /signature is followed by bytes that are not padding/],
    ['a signer without the ticket signer\'s mark', () => makeTicket(authority, [launcher], { certificates: [authority.plain], key: authority.plainKey }),
      /is signed by "CN=Test Ticket Plain", which is no ticket signer \(no extension 1\.2\.840\.113635\.100\.6\.1\.30\)/],
    ['a signer of another root', () => makeTicket(other, [launcher]), /signer does not chain to "CN=Test Ticket Root"/],
    ['an issue date before the signer existed', () => makeTicket(authority, [launcher], { issued: new Date('2001-01-01T00:00:00Z') }),
      /certificate "CN=Test Ticket Signer" was not valid when the ticket was issued \(2001-01-01/],
    ['too few bytes', (b) => b.subarray(0, 10), /is 10 bytes, too short to be a ticket/],
  ];
  for (const [name, change, message] of cases) {
    it(`is refused with ${name}`, () => {
      const problems = ticketProblems(change(makeTicket(authority, [sibling, launcher])), { ...launcher, roots });
      assert.ok(problems.some((p) => message.test(p)), `${message}\n${problems.join('\n')}`);
    });
  }

  it('is trusted only under Apple Root CA - G3 unless a test says otherwise', () => {
    assert.equal(APPLE_ROOT_CA_G3.subject, 'CN=Apple Root CA - G3\nOU=Apple Certification Authority\nO=Apple Inc.\nC=US');
    assert.deepEqual(ticketProblems(good, launcher), ['signer does not chain to "CN=Apple Root CA - G3, OU=Apple Certification Authority, O=Apple Inc., C=US"']);
    assert.deepEqual(ticketProblems(good, { ...launcher, roots: null }), []);
  });
});

describe('the developer log', () => {
  it('gives one line per issue, path first', () => {
    assert.deepEqual(logIssues({
      issues: [
        { severity: 'error', path: 'App.zip/App.app/Contents/MacOS/App', message: 'The signature does not include a secure timestamp.', architecture: 'arm64' },
        { severity: 'warning', path: null, message: 'Something else.' },
      ],
    }), [
      'App.zip/App.app/Contents/MacOS/App [arm64]: error: The signature does not include a secure timestamp.',
      '(no path): warning: Something else.',
    ]);
    assert.deepEqual(logIssues({ issues: null }), []);
  });
});

const launcherBinary = macosLauncher();
const zig = zigHome();
const missing = launcherBinary.reason ?? zig.reason ?? false;

describe('notarize-app.mjs against the fake notary service', { skip: missing }, () => {
  const BUNDLE = 'Tavrin Ruziz.app';
  const key = apiKeyFile('NOTARY1234');
  const authority = ticketAuthority(path.join(scratch, 'fake-authority'));
  const base = path.join(scratch, 'base');
  before(async () => {
    const app = path.join(scratch, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'desktop.js'), 'console.log("notary test");\n');
    const small = compileC(scratch, 'small-runtime', HELLO);
    const built = await runMain(['--launcher', launcherBinary.file,
      '--runtime', small, '--app', app, '--version', '1.0.0', '--out', base]);
    assert.equal(built.status, 0, built.stderr);
  });

  let counter = 0;
  // A fresh copy of the signed bundle, notarized against fakes set up by
  // `fake`; { app, status, stdout, stderr, fakes }.
  async function notarizeCopy(fake, { args = [], env = {} } = {}) {
    const dir = path.join(scratch, `n-${++counter}`);
    fs.mkdirSync(dir);
    execFileSync('cp', ['-a', path.join(base, BUNDLE), dir]);
    const app = path.join(dir, BUNDLE);
    const fakes = await startFakeApple({ apiKey: key, authority, ...fake });
    try {
      const result = await run(process.execPath, [path.join(ROOT, 'packaging', 'notarize-app.mjs'), app,
        '--notary-url', fakes.notaryUrl, '--notary-storage-url', fakes.storageUrl, '--ticket-url', fakes.ticketUrl,
        '--notary-poll', '0.05', ...args], {
        env: { PATH: process.env.PATH, SOURCE_DATE_EPOCH: '1700000000', TAVRIN_NOTARY_KEY_ID: key.keyId, TAVRIN_NOTARY_ISSUER: key.issuer, ...env },
      }).then((r) => ({ status: 0, ...r }), (err) => ({ status: err.code, stdout: err.stdout, stderr: err.stderr }));
      const secretBody = key.pem.split('\n')[1];
      assert.ok(!result.stdout.includes(secretBody) && !result.stderr.includes(secretBody), 'the key was printed');
      return { app, fakes, ...result };
    } finally {
      await fakes.close();
    }
  }
  const zipBytes = async (app) => {
    const zip = path.join(scratch, `z-${++counter}.zip`);
    await zipFolder(app, zip, { seconds: 1700000000, level: 0 });
    return fs.readFileSync(zip);
  };

  it('submits, uploads, waits, and staples the ticket that names the launcher', async () => {
    const r = await notarizeCopy({ verdict: 'Accepted', polls: 2, ticketLag: 1 }, { args: ['--notary-key', key.file] });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stderr, /notarize: TEST SETUP: the notary service is http:\/\/127\.0\.0\.1:\d+, not Apple's/);
    assert.match(r.stderr, /notarize: submitting Tavrin Ruziz\.zip \([\d.]+ MB, SHA-256 [0-9a-f]{64}\)/);
    assert.match(r.stderr, /notarize: submission [0-9a-f-]{36}: uploaded 100% /);
    assert.match(r.stderr, /notarize: submission [0-9a-f-]{36}: In Progress \(0:00\)/);
    assert.match(r.stderr, /notarize: submission [0-9a-f-]{36}: Accepted/);
    assert.match(r.stderr, /notarize: no ticket 2\/2\/[0-9a-f]{40} yet; asking again/);
    assert.match(r.stderr, /notarize: stapled ticket 2\/2\/[0-9a-f]{40} \(\d+ bytes\) to .*Tavrin Ruziz\.app\/Contents\/CodeResources/);
    assert.deepEqual(r.fakes.events.filter((e) => e.problem !== null), []);
    assert.deepEqual([...new Set(r.fakes.events.map((e) => `${e.service} ${e.method}`))],
      ['notary POST', 'storage PUT', 'notary GET', 'tickets POST']);

    const stapled = fs.readFileSync(path.join(r.app, 'Contents', 'CodeResources'));
    const hash = codeHash(fs.readFileSync(path.join(r.app, 'Contents', 'MacOS', 'Tavrin Ruziz')));
    assert.deepEqual(ticketProblems(stapled, { ...hash, roots: [authority.root] }), []);
    // The ticket lists every piece of code, as Apple's does.
    assert.equal(readTicket(stapled).hashes.length, 2);
    // Stapling leaves every signature and the seal as they were.
    for (const rel of ['Contents/MacOS/Tavrin Ruziz', 'Contents/_CodeSignature/CodeResources', 'Contents/Resources/runtime/node']) {
      assert.ok(fs.readFileSync(path.join(r.app, rel)).equals(fs.readFileSync(path.join(base, BUNDLE, rel))), rel);
    }

    const zip = await zipBytes(r.app);
    const judged = verifyRelease(zip, { trustRoots: [authority.root] });
    assert.deepEqual(judged.problems, []);
    assert.deepEqual(judged.notes, [`stapled: a ticket that names the main executable's CDHash ${hash.cdhash.toString('hex')}, issued ${readTicket(stapled).issued.toISOString()}`]);
    // Under Apple's own root the test ticket is refused, and so is another launcher's ticket.
    assert.match(verifyRelease(zip).problems.join('\n'), /CodeResources \(the stapled ticket\) signer does not chain to "CN=Apple Root CA - G3/);
    fs.writeFileSync(path.join(r.app, 'Contents', 'CodeResources'), makeTicket(authority, [{ hashType: 2, cdhash: Buffer.alloc(20) }]));
    assert.match(verifyRelease(await zipBytes(r.app), { trustRoots: [authority.root] }).problems.join('\n'),
      /Tavrin Ruziz\.app\/Contents\/CodeResources \(the stapled ticket\) does not name the main executable's CDHash/);
    // The unstapled bundle, signed ad hoc, cannot be notarized: nothing to note.
    const plain = verifyRelease(await zipBytes(path.join(base, BUNDLE)));
    assert.deepEqual(plain.problems, []);
    assert.deepEqual(plain.notes, []);
  });

  it('takes the key from TAVRIN_NOTARY_KEY, as CI passes it', async () => {
    const r = await notarizeCopy({ verdict: 'Accepted', polls: 0 }, { env: { TAVRIN_NOTARY_KEY: key.pem } });
    assert.equal(r.status, 0, r.stderr);
    assert.ok(fs.existsSync(path.join(r.app, 'Contents', 'CodeResources')));
  });

  it('prints the developer log\'s issues of an Invalid submission, path first, and staples nothing', async () => {
    const issues = [
      { severity: 'error', code: null, path: 'Tavrin Ruziz.zip/Tavrin Ruziz.app/Contents/MacOS/Tavrin Ruziz',
        message: 'The binary is not signed with a valid Developer ID certificate.', docUrl: 'https://developer.apple.com/documentation/', architecture: 'arm64' },
      { severity: 'error', code: null, path: 'Tavrin Ruziz.zip/Tavrin Ruziz.app/Contents/Resources/runtime/node',
        message: 'The signature does not include a secure timestamp.', docUrl: null, architecture: 'arm64' },
    ];
    const r = await notarizeCopy({ verdict: 'Invalid', polls: 1, issues }, { args: ['--notary-key', key.file] });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /notarize: submission [0-9a-f-]{36}: Invalid: Archive contains critical validation errors\n/);
    assert.match(r.stderr, /\nTavrin Ruziz\.zip\/Tavrin Ruziz\.app\/Contents\/MacOS\/Tavrin Ruziz \[arm64\]: error: The binary is not signed with a valid Developer ID certificate\.\n/);
    assert.match(r.stderr, /\nTavrin Ruziz\.zip\/Tavrin Ruziz\.app\/Contents\/Resources\/runtime\/node \[arm64\]: error: The signature does not include a secure timestamp\.\n/);
    assert.equal(fs.existsSync(path.join(r.app, 'Contents', 'CodeResources')), false);
  });

  it('says so of a Rejected submission', async () => {
    const r = await notarizeCopy({ verdict: 'Rejected', polls: 0 }, { args: ['--notary-key', key.file] });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /notarize: submission [0-9a-f-]{36}: Rejected: Team is not yet configured for notarization\./);
    assert.match(r.stderr, /the developer log names no issues/);
  });

  it('gives up after its time limit, naming the submission', async () => {
    const r = await notarizeCopy({ verdict: 'never' }, { args: ['--notary-key', key.file, '--notary-timeout', '0.3'] });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /notarize: submission ([0-9a-f-]{36}): no verdict after 0:00 \(still "In Progress"\); the service goes on with it/);
    assert.match(r.stderr, /notarize: submission ([0-9a-f-]{36}) is uploaded and Apple goes on with it; to wait for its verdict, staple and go on, without signing again: node \S*notarize-app\.mjs .* --submission \1$/m);
  });

  it('stops at refused credentials before anything is uploaded', async () => {
    const stranger = apiKeyFile('STRANGER01');
    const r = await notarizeCopy({ verdict: 'Accepted' }, { args: ['--notary-key', stranger.file] });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /POST \/notary\/v2\/submissions: the notary service answered HTTP 401: NOT_AUTHORIZED: Authentication credentials are missing or invalid\..*\(check the API key, its key ID and the issuer ID/);
    assert.deepEqual(r.fakes.events.map((e) => `${e.service} ${e.problem}`), ['notary the token is not signed by the key']);
    assert.ok(!r.stderr.includes(stranger.pem.split('\n')[1]));
  });

  it('refuses to start without the whole key, naming what is missing', async () => {
    const r = await notarizeCopy({}, { env: { TAVRIN_NOTARY_KEY_ID: '', TAVRIN_NOTARY_ISSUER: '' } });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /missing the key \(--notary-key FILE\.p8 or TAVRIN_NOTARY_KEY\), its key ID/);
    assert.deepEqual(r.fakes.events, []);
  });

  // notarize-app.mjs started on a fresh copy of the bundle against `fakes`,
  // with a TMPDIR of its own, so what it leaves there shows.
  function startNotarize(fakes, args = [], app = null) {
    const dir = path.join(scratch, `s-${++counter}`);
    fs.mkdirSync(path.join(dir, 'tmp'), { recursive: true });
    if (app === null) {
      execFileSync('cp', ['-a', path.join(base, BUNDLE), dir]);
      app = path.join(dir, BUNDLE);
    }
    const child = spawn(process.execPath, [path.join('packaging', 'notarize-app.mjs'), app, '--notary-key', key.file,
      '--notary-url', fakes.notaryUrl, '--notary-storage-url', fakes.storageUrl, '--ticket-url', fakes.ticketUrl,
      '--notary-poll', '0.05', ...args], {
      cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH, TMPDIR: path.join(dir, 'tmp'), SOURCE_DATE_EPOCH: '1700000000', TAVRIN_NOTARY_KEY_ID: key.keyId, TAVRIN_NOTARY_ISSUER: key.issuer },
    });
    let stderr = '';
    child.stderr.on('data', (c) => { stderr += c; });
    const done = new Promise((resolve) => child.on('close', (status, signal) => {
      assert.ok(!stderr.includes(key.pem.split('\n')[1]), 'the key was printed');
      resolve({ status, signal, stderr, app, tmp: fs.readdirSync(path.join(dir, 'tmp')) });
    }));
    return { child, done, app, dir };
  }
  // Resolves once `fakes` recorded a request that matches `test`, within a minute.
  async function seen(fakes, test) {
    for (let i = 0; i < 1200 && !fakes.events.some(test); ++i) await delay(50);
    assert.ok(fakes.events.some(test), 'the fake never saw the request');
  }
  const continueCommand = (stderr) => /(?:without signing again|to staple and go on|to staple later): (node .*--submission [0-9a-f-]{36})$/m.exec(stderr)?.[1];

  // An interrupt at each step that waits on Apple: what is left and said.
  const interrupts = [
    ['SIGTERM during the upload', { faults: { 'storage PUT': ['stall'] } }, (e) => e.fault === 'stall', 'SIGTERM', 143,
      /notarize: interrupted \(SIGTERM\): submission ([0-9a-f-]{36}) exists at Apple but its upload did not finish; to submit the signed app again, without signing it again: node .* --submission \1$/m],
    ['SIGINT while waiting for the verdict', { faults: { 'notary GET': ['stall'] } }, (e) => e.fault === 'stall', 'SIGINT', 130,
      /notarize: interrupted \(SIGINT\): submission ([0-9a-f-]{36}) is uploaded and Apple goes on with it; to wait for its verdict, staple and go on, without signing again: node .* --submission \1$/m],
    ['SIGTERM while fetching the ticket', { polls: 0, faults: { 'tickets POST': ['stall'] } }, (e) => e.fault === 'stall', 'SIGTERM', 143,
      /notarize: interrupted \(SIGTERM\): Apple accepted submission ([0-9a-f-]{36}); to staple and go on: node .* --submission \1$/m],
  ];
  for (const [name, fake, when, signal, status, message] of interrupts) {
    it(`on ${name}, exits ${status}, removes the zip it made and names the submission and how to go on`, async () => {
      const fakes = await startFakeApple({ apiKey: key, authority, verdict: 'Accepted', ...fake });
      try {
        const started = startNotarize(fakes);
        await seen(fakes, when);
        started.child.kill(signal);
        const r = await started.done;
        assert.equal(r.status, status, r.stderr);
        assert.match(r.stderr, message);
        assert.deepEqual(r.tmp, [], 'the submission zip was left behind');
        assert.deepEqual(fs.readdirSync(path.join(r.app, 'Contents')).filter((n) => n.startsWith('CodeResources')), []);
      } finally {
        await fakes.close();
      }
    });
  }

  it('goes on from a submission interrupted while waiting, without uploading again, to a stapled app', async () => {
    const fakes = await startFakeApple({ apiKey: key, authority, verdict: 'never' });
    try {
      const record = path.join(scratch, `record-${++counter}.json`);
      const first = startNotarize(fakes, ['--record', record]);
      await seen(fakes, (e) => e.service === 'notary' && e.method === 'GET');
      first.child.kill('SIGTERM');
      const interrupted = await first.done;
      assert.equal(interrupted.status, 143, interrupted.stderr);
      const id = /submission ([0-9a-f-]{36}) is uploaded/.exec(interrupted.stderr)[1];
      // What the record keeps: nothing of the upload's credentials.
      const kept = JSON.parse(fs.readFileSync(record, 'utf8'));
      assert.deepEqual(Object.keys(kept).sort(), ['app', 'cdhash', 'id', 'uploaded']);
      assert.equal(kept.id, id);
      assert.equal(kept.uploaded, true);

      fakes.settings.verdict = 'Accepted';
      const before = fakes.events.length;
      const command = continueCommand(interrupted.stderr);
      assert.ok(command.endsWith(`--record ${record} --submission ${id}`), command);
      const resumed = await run('bash', ['-c', command], { cwd: ROOT, env: { PATH: process.env.PATH, TAVRIN_NOTARY_KEY_ID: key.keyId, TAVRIN_NOTARY_ISSUER: key.issuer } });
      assert.match(resumed.stderr, new RegExp(`notarize: submission ${id}: waiting for the verdict`));
      assert.match(resumed.stderr, /notarize: stapled ticket 2\/2\/[0-9a-f]{40}/);
      assert.deepEqual([...new Set(fakes.events.slice(before).map((e) => `${e.service} ${e.method}`))], ['notary GET', 'tickets POST']);
      const hash = codeHash(fs.readFileSync(path.join(first.app, 'Contents', 'MacOS', 'Tavrin Ruziz')));
      assert.deepEqual(ticketProblems(fs.readFileSync(path.join(first.app, 'Contents', 'CodeResources')), { ...hash, roots: [authority.root] }), []);
    } finally {
      await fakes.close();
    }
  });

  it('submits again when the submission it goes on from never finished its upload, and refuses an app built since', async () => {
    const fakes = await startFakeApple({ apiKey: key, authority, verdict: 'Accepted', polls: 0, faults: { 'storage PUT': ['stall'] } });
    try {
      const record = path.join(scratch, `record-${++counter}.json`);
      const first = startNotarize(fakes, ['--record', record]);
      await seen(fakes, (e) => e.fault === 'stall');
      first.child.kill('SIGINT');
      const interrupted = await first.done;
      assert.equal(interrupted.status, 130, interrupted.stderr);
      const { id, uploaded } = JSON.parse(fs.readFileSync(record, 'utf8'));
      assert.equal(uploaded, false);

      const again = await startNotarize(fakes, ['--record', record, '--submission', id], first.app).done;
      assert.equal(again.status, 0, again.stderr);
      assert.match(again.stderr, new RegExp(`submission ${id} never finished its upload: submitting .* again`));
      assert.equal(fakes.events.filter((e) => e.service === 'notary' && e.method === 'POST').length, 2);
      assert.ok(fs.existsSync(path.join(first.app, 'Contents', 'CodeResources')));
      const second = JSON.parse(fs.readFileSync(record, 'utf8'));
      assert.notEqual(second.id, id);
      assert.equal(second.uploaded, true);

      // The record names another main executable: the app was built again.
      fs.writeFileSync(record, JSON.stringify({ ...second, cdhash: `2/2/${'0'.repeat(40)}` }));
      const changed = await startNotarize(fakes, ['--record', record, '--submission', second.id]).done;
      assert.equal(changed.status, 1);
      assert.match(changed.stderr, new RegExp(`is not the app of submission ${second.id}: its main executable is now 2/2/[0-9a-f]{40}, was 2/2/0{40}; it was built again since`));
    } finally {
      await fakes.close();
    }
  });

  const unstapled = [
    ['a ticket of a form it does not know', { ticketForm: 'unknown' }, [], /the ticket 2\/2\/[0-9a-f]{40} is not one this tool can staple: it does not start with "s8ch"/],
    ['no ticket within --staple-timeout', { ticketLag: 1_000_000 }, ['--staple-timeout', '0.3'], /Apple's ticket lookup gave no ticket 2\/2\/[0-9a-f]{40} in 0\.\d s/],
  ];
  for (const [name, fake, args, reason] of unstapled) {
    it(`accepted but ${name}: exits 0 unstapled, saying how to staple later`, async () => {
      const fakes = await startFakeApple({ apiKey: key, authority, verdict: 'Accepted', polls: 0, ...fake });
      try {
        const r = await startNotarize(fakes, args).done;
        assert.equal(r.status, 0, r.stderr);
        assert.match(r.stderr, /notarize: notarized, not stapled: a Mac checks online at first open \(/);
        assert.match(r.stderr, reason);
        const id = /submission ([0-9a-f-]{36}): Accepted/.exec(r.stderr)[1];
        assert.match(r.stderr, new RegExp(`notarize: to staple later: node packaging/notarize-app\\.mjs .* --submission ${id}$`, 'm'));
        assert.equal(fs.existsSync(path.join(r.app, 'Contents', 'CodeResources')), false);
        assert.deepEqual(r.tmp, []);
      } finally {
        await fakes.close();
      }
    });
  }
});
