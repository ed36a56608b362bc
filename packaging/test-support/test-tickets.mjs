// Notarization tickets for the tests, in the form lib/notary/ticket.mjs
// reads, signed by a ticket authority made here with openssl: a test root
// and a signer that carries the ticket signer's extension. Apple's tickets
// chain to Apple Root CA - G3; these chain to the test root, which a test
// hands to the reader in its place.

import { execFileSync } from 'node:child_process';
import { createPrivateKey, sign, X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';

import * as asn1js from 'asn1js';

import {
  CDHASH_SIZE, ENVELOPE_MAGIC, ENVELOPE_VERSION, PAYLOAD_MAGIC, PAYLOAD_VERSION, TICKET_SIGNER_OID,
} from '../lib/notary/ticket.mjs';

const OPENSSL = '/usr/bin/openssl';
const openssl = (args, cwd) => execFileSync(OPENSSL, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });

// A ticket authority in the folder `dir`: { root (X509Certificate), rootPem,
// signer (DER), signerKey (KeyObject), plain (DER of a certificate from the
// same root without the ticket signer's extension), plainKey }. Its root is
// made here, or is `root` ({ cert, key }: PEM paths), such as the test
// identity's, so that one test root stands for Apple's.
export function ticketAuthority(dir, { name = 'Test Ticket', root = null } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  if (root === null) {
    openssl(['req', '-x509', '-new', ...ec, '-keyout', 'root.key', '-out', 'root.pem', '-days', '3650',
      '-subj', `/CN=${name} Root`, '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  } else {
    fs.copyFileSync(root.cert, path.join(dir, 'root.pem'));
    fs.copyFileSync(root.key, path.join(dir, 'root.key'));
  }
  const leaf = (base, extensions) => {
    openssl(['req', '-new', ...ec, '-keyout', `${base}.key`, '-out', `${base}.csr`, '-subj', `/CN=${name} ${base}`], dir);
    fs.writeFileSync(path.join(dir, `${base}.ext`), extensions.join('\n') + '\n');
    openssl(['x509', '-req', '-in', `${base}.csr`, '-CA', 'root.pem', '-CAkey', 'root.key', '-set_serial', String(Date.now()),
      '-days', '3650', '-extfile', `${base}.ext`, '-outform', 'DER', '-out', `${base}.der`], dir);
    return { der: fs.readFileSync(path.join(dir, `${base}.der`)), key: createPrivateKey(fs.readFileSync(path.join(dir, `${base}.key`))) };
  };
  const usage = ['basicConstraints=critical,CA:FALSE', 'keyUsage=critical,digitalSignature'];
  const signer = leaf('Signer', [...usage, `${TICKET_SIGNER_OID}=DER:05:00`]);
  const plain = leaf('Plain', usage);
  const rootPem = fs.readFileSync(path.join(dir, 'root.pem'), 'utf8');
  return { root: new X509Certificate(rootPem), rootPem, signer: signer.der, signerKey: signer.key, plain: plain.der, plainKey: plain.key };
}

// A DER SEQUENCE around the DER elements `parts`.
const sequence = (parts) => Buffer.from(new asn1js.Sequence({ value: parts.map((p) => asn1js.fromBER(p).result) }).toBER());

// A ticket listing `hashes` ([{ hashType, cdhash }]) issued at `issued`,
// signed by `authority` (or by `certificates`/`key` given instead), with
// `flags` in its payload.
export function makeTicket(authority, hashes, { issued = new Date(), flags = 0, certificates, key } = {}) {
  const payload = Buffer.alloc(24 + hashes.length * (1 + CDHASH_SIZE));
  payload.write(PAYLOAD_MAGIC, 0, 'latin1');
  payload.writeUInt16LE(PAYLOAD_VERSION, 4);
  payload.writeUInt16LE(CDHASH_SIZE, 6);
  payload.writeUInt32LE(hashes.length, 8);
  payload.writeUInt32LE(flags, 12);
  payload.writeBigUInt64LE(BigInt(Math.floor(issued.getTime() / 1000)), 16);
  hashes.forEach((h, i) => {
    payload[24 + i * 21] = h.hashType;
    h.cdhash.copy(payload, 25 + i * 21);
  });
  const certs = sequence(certificates ?? [authority.signer]);
  const header = Buffer.alloc(16);
  header.write(ENVELOPE_MAGIC, 0, 'latin1');
  header.writeUInt32LE(ENVELOPE_VERSION, 4);
  header.writeUInt32LE(certs.length, 8);
  header.writeUInt32LE(payload.length, 12);
  const signed = Buffer.concat([header, certs, payload]);
  const signature = sign('sha256', signed, { key: key ?? authority.signerKey, dsaEncoding: 'der' });
  const padding = Buffer.alloc((4 - (signature.length % 4)) % 4);
  return Buffer.concat([signed, signature, padding]);
}
