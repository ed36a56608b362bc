// An offline stand-in for Apple's side of a Developer ID signature, made
// with openssl: a self-made root, a "Developer ID Certification Authority"
// under it (extension 1.2.840.113635.100.6.2.6), a "Developer ID
// Application" leaf with Apple's marks (critical codeSigning extended key
// usage, critical 1.2.840.113635.100.6.1.13, the team ID as OU) exported as
// a password-protected .p12, and a time-stamp authority: `openssl ts`
// behind an HTTP server on 127.0.0.1. Nothing here reaches the network.

import { execFile, execFileSync } from 'node:child_process';
import { randomBytes, X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as os from 'node:os';
import * as path from 'node:path';
import { promisify } from 'node:util';

import * as pkijs from 'pkijs';

import { APPLE_ROOT_SHA256, describeCertificate } from '../lib/signing/certificates.mjs';
import { timestampAuthority, timestampRequest } from '../lib/signing/timestamp.mjs';

const OPENSSL = '/usr/bin/openssl';
export const TEAM_ID = 'TAVRINTEST';
export const PASSWORD = 'correct horse battery staple';
export const LEAF_NAME = `Developer ID Application: Tavrin Test (${TEAM_ID})`;

const EXTENSIONS = `
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = DER:05:00
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = critical,DER:05:00
[plain]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
[tsa]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
`;

function openssl(args, options = {}) {
  return execFileSync(OPENSSL, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// A key and a certificate `name`.pem signed by `issuer` (or itself).
function certificate(dir, name, subject, section, issuer = null, serial = 1) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.pem`);
  openssl(['genrsa', '-out', key, '2048']);
  const ext = path.join(dir, 'extensions.cnf');
  if (issuer === null) {
    openssl(['req', '-x509', '-new', '-key', key, '-subj', subject, '-days', '3650', '-set_serial', String(serial),
      '-config', ext, '-extensions', section, '-out', cert]);
  } else {
    const csr = path.join(dir, `${name}.csr`);
    openssl(['req', '-new', '-key', key, '-subj', subject, '-config', ext, '-out', csr]);
    openssl(['x509', '-req', '-in', csr, '-CA', path.join(dir, `${issuer}.pem`), '-CAkey', path.join(dir, `${issuer}.key`),
      '-set_serial', String(serial), '-days', '825', '-extfile', ext, '-extensions', section, '-out', cert]);
  }
  return { key, cert };
}

// A PKCS#12 file of `key` and `certs`; `legacy` makes the triple-DES form
// Keychain Access writes, else OpenSSL 3's AES form. The password goes
// through the environment, never the argument list.
export function exportP12(dir, name, key, certs, { password = PASSWORD, legacy = false } = {}) {
  const out = path.join(dir, `${name}.p12`);
  const [first, ...rest] = certs;
  const chain = path.join(dir, `${name}-chain.pem`);
  fs.writeFileSync(chain, rest.map((c) => fs.readFileSync(c, 'utf8')).join(''));
  const args = ['pkcs12', '-export', '-inkey', key, '-in', first, '-passout', 'env:TAVRIN_TEST_P12_PASSWORD', '-out', out];
  if (rest.length > 0) args.push('-certfile', chain);
  if (legacy) args.push('-keypbe', 'PBE-SHA1-3DES', '-certpbe', 'PBE-SHA1-3DES', '-macalg', 'sha1');
  openssl(args, { env: { ...process.env, TAVRIN_TEST_P12_PASSWORD: password } });
  return out;
}

let made = null;

// The test identity, made once per process in a temporary folder:
// { dir, root (PEM path), rootKey (its key's PEM path), p12, legacyP12,
// leaf, ca, tsa, development }.
export function testIdentity() {
  if (made !== null) return made;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-devid-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'extensions.cnf'), `[req]\ndistinguished_name = dn\n[dn]\n${EXTENSIONS}`);
  const root = certificate(dir, 'root', '/CN=Tavrin Test Root CA/O=Tavrin Tests', 'root');
  const ca = certificate(dir, 'ca', '/CN=Developer ID Certification Authority/OU=Tavrin Test CA/O=Tavrin Tests/C=US',
    'ca', 'root', 2);
  const leaf = certificate(dir, 'leaf', `/UID=${TEAM_ID}/CN=${LEAF_NAME}/OU=${TEAM_ID}/O=Tavrin Test/C=US`,
    'leaf', 'ca', 3);
  const tsa = certificate(dir, 'tsa', '/CN=Tavrin Test Timestamp Authority/O=Tavrin Tests', 'tsa', 'root', 4);
  const development = certificate(dir, 'development', `/CN=Apple Development: Tavrin Test (${TEAM_ID})/OU=${TEAM_ID}`,
    'plain', 'ca', 5);
  // A time-stamp authority under a root nobody trusts.
  const strangerRoot = certificate(dir, 'stranger-root', '/CN=Stranger Root CA/O=Elsewhere', 'root', null, 6);
  const strangerTsa = certificate(dir, 'stranger-tsa', '/CN=Stranger Timestamp Authority/O=Elsewhere', 'tsa',
    'stranger-root', 7);
  made = {
    dir,
    root: root.cert,
    rootKey: root.key,
    ca,
    leaf,
    tsa,
    development,
    strangerRoot,
    strangerTsa,
    p12: exportP12(dir, 'identity', leaf.key, [leaf.cert, ca.cert, root.cert]),
    legacyP12: exportP12(dir, 'identity-legacy', leaf.key, [leaf.cert, ca.cert, root.cert], { legacy: true }),
  };
  return made;
}

// How the signer asks the stand-in below: trusting the test root besides
// Apple's, the chain of the test identity at hand, and whatever else
// `options` (timestampAuthority's) say.
export function testAuthority(url, options = {}) {
  const id = testIdentity();
  const root = new X509Certificate(fs.readFileSync(id.root));
  return timestampAuthority({
    url, trusted: [APPLE_ROOT_SHA256, root.fingerprint256],
    pool: [id.leaf.cert, id.ca.cert, id.root].map((f) => describeCertificate(new X509Certificate(fs.readFileSync(f)).raw)),
    ...options,
  });
}

// What the stand-in does to a request instead of answering it well, by
// name: an HTTP status, a connection closed unanswered, or a granted token
// that the signer must not accept.
const FAULTS = new Set(['http-500', 'http-503', 'http-429', 'http-400', 'reset', 'stall', 'stranger', 'signature',
  'imprint', 'nonce']);

// A request as `fault` makes it before openssl answers: over another hash,
// or with another nonce.
function alteredQuery(query, fault) {
  if (fault !== 'imprint' && fault !== 'nonce') return query;
  const request = pkijs.TimeStampReq.fromBER(query);
  const hash = Buffer.from(request.messageImprint.hashedMessage.valueBlock.valueHexView);
  const nonce = Buffer.from(request.nonce.valueBlock.valueHexView);
  return fault === 'imprint' ? timestampRequest(Buffer.alloc(hash.length, 0x5a), nonce) : timestampRequest(hash, randomBytes(8));
}

// `openssl ts -reply` behind http://127.0.0.1:PORT/. Resolves to { url,
// requests (how many arrived), busyMs (its time from each request's
// arrival to its reply, summed), inFlight and mostInFlight (requests
// arrived and not yet answered: now, and at most), close() }. `refuse`
// makes it answer every request with a rejection; `faults` names what
// happens to the first requests, one each (see FAULTS; null answers well);
// a request that "stall"s is never answered.
export async function startTimestampAuthority({ refuse = false, faults = [] } = {}) {
  for (const fault of faults) if (fault !== null && !FAULTS.has(fault)) throw new Error(`no such fault: ${fault}`);
  const id = testIdentity();
  const dir = fs.mkdtempSync(path.join(id.dir, 'tsa-'));
  fs.writeFileSync(path.join(dir, 'serial'), '01\n');
  fs.writeFileSync(path.join(dir, 'chain.pem'), fs.readFileSync(id.root));
  fs.writeFileSync(path.join(dir, 'ts.cnf'), `[tsa]
default_tsa = test
[test]
dir = ${dir}
serial = $dir/serial
signer_cert = ${id.tsa.cert}
signer_key = ${id.tsa.key}
certs = $dir/chain.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
[stranger]
dir = ${dir}
serial = $dir/serial
signer_cert = ${id.strangerTsa.cert}
signer_key = ${id.strangerTsa.key}
certs = ${id.strangerRoot.cert}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
`);
  const run = promisify(execFile);
  let count = 0;
  let busyMs = 0;
  let inFlight = 0;
  let mostInFlight = 0;
  let queue = Promise.resolve();
  const stalled = new Set();
  const server = http.createServer((req, res) => {
    const arrived = performance.now();
    mostInFlight = Math.max(mostInFlight, ++inFlight);
    res.on('close', () => { --inFlight; });
    res.on('finish', () => { busyMs += performance.now() - arrived; });
    const n = ++count;
    const fault = faults[n - 1] ?? null;
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (fault === 'stall') {
        stalled.add(res);
        return;
      }
      if (fault === 'reset') {
        req.socket.destroy();
        return;
      }
      if (fault?.startsWith('http-')) {
        // Too many requests: come back in 3 seconds.
        const retryAfter = fault === 'http-429' ? '3' : '0';
        res.writeHead(Number(fault.slice(5)), { 'content-type': 'text/plain', 'retry-after': retryAfter, connection: 'close' });
        res.end('unavailable\n');
        return;
      }
      // One openssl at a time: they share the serial file.
      queue = queue.then(async () => {
        const query = path.join(dir, `q${n}.tsq`);
        const reply = path.join(dir, `r${n}.tsr`);
        fs.writeFileSync(query, alteredQuery(Buffer.concat(chunks), fault));
        try {
          if (refuse) throw new Error('refused');
          await run(OPENSSL, ['ts', '-reply', '-config', path.join(dir, 'ts.cnf'), '-queryfile', query, '-out', reply,
            ...(fault === 'stranger' ? ['-section', 'stranger'] : [])]);
          const bytes = fs.readFileSync(reply);
          // The token's signature value ends the reply: one bit of it wrong.
          if (fault === 'signature') bytes[bytes.length - 8] ^= 1;
          res.writeHead(200, { 'content-type': 'application/timestamp-reply', connection: 'close' });
          res.end(bytes);
        } catch {
          // PKIStatusInfo { status 2 (rejection) }.
          res.writeHead(200, { 'content-type': 'application/timestamp-reply', connection: 'close' });
          res.end(Buffer.from('30053003020102', 'hex'));
        }
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    get requests() { return count; },
    get busyMs() { return busyMs; },
    get inFlight() { return inFlight; },
    get mostInFlight() { return mostInFlight; },
    close: () => {
      for (const res of stalled) res.socket?.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
