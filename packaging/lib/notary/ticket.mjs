// A notarization ticket: what Apple's notary service issues for the code it
// accepted, and what a Mac reads from a bundle's Contents/CodeResources to
// know, offline, that a download was notarized. Apple does not document the
// format; this reads it as far as public observations of real tickets
// agree (all integers little-endian):
//
//   envelope  "s8ch", version u32 = 1, certificates length u32,
//             payload length u32, then the certificates (a DER SEQUENCE of
//             X.509 certificates, the signer first), the payload, and the
//             signer's ECDSA signature (DER, SHA-256) over everything before
//             it, padded with zero bytes to a multiple of four;
//   payload   "g8tk", version u16 = 2, hash length u16 = 20, count u32,
//             flags u32 (0 in a ticket that notarizes), issued u64 (Unix
//             seconds), then `count` entries of hash type u8 and the first 20
//             bytes of a CodeDirectory's hash (its CDHash);
//   signer    a certificate that carries the extension 1.2.840.113635.100.6.1.30
//             and chains to Apple Root CA - G3.
//
// Whatever this cannot read is refused rather than guessed at.

import { X509Certificate, verify } from 'node:crypto';

import * as asn1js from 'asn1js';
import * as pkijs from 'pkijs';

export const ENVELOPE_MAGIC = 's8ch';
export const ENVELOPE_VERSION = 1;
export const PAYLOAD_MAGIC = 'g8tk';
export const PAYLOAD_VERSION = 2;
export const CDHASH_SIZE = 20;
const ENVELOPE_HEADER = 16;
const PAYLOAD_HEADER = 24;
const ENTRY_SIZE = 1 + CDHASH_SIZE;
// A DER ECDSA signature is at most 2 + 2 × (2 + 67) bytes (P-521) plus padding.
const MAX_SIGNATURE = 144;
const MAX_CHAIN = 8;
export const TICKET_SIGNER_OID = '1.2.840.113635.100.6.1.30';

// Apple Root CA - G3, which Apple publishes at
// https://www.apple.com/certificateauthority/; the fingerprint is checked
// when this module loads.
export const APPLE_ROOT_CA_G3_SHA256 =
  '63:34:3A:BF:B8:9A:6A:03:EB:B5:7E:9B:3F:5F:A7:BE:7C:4F:5C:75:6F:30:17:B3:A8:C4:88:C3:65:3E:91:79';
export const APPLE_ROOT_CA_G3 = new X509Certificate(`-----BEGIN CERTIFICATE-----
MIICQzCCAcmgAwIBAgIILcX8iNLFS5UwCgYIKoZIzj0EAwMwZzEbMBkGA1UEAwwS
QXBwbGUgUm9vdCBDQSAtIEczMSYwJAYDVQQLDB1BcHBsZSBDZXJ0aWZpY2F0aW9u
IEF1dGhvcml0eTETMBEGA1UECgwKQXBwbGUgSW5jLjELMAkGA1UEBhMCVVMwHhcN
MTQwNDMwMTgxOTA2WhcNMzkwNDMwMTgxOTA2WjBnMRswGQYDVQQDDBJBcHBsZSBS
b290IENBIC0gRzMxJjAkBgNVBAsMHUFwcGxlIENlcnRpZmljYXRpb24gQXV0aG9y
aXR5MRMwEQYDVQQKDApBcHBsZSBJbmMuMQswCQYDVQQGEwJVUzB2MBAGByqGSM49
AgEGBSuBBAAiA2IABJjpLz1AcqTtkyJygRMc3RCV8cWjTnHcFBbZDuWmBSp3ZHtf
TjjTuxxEtX/1H7YyYl3J6YRbTzBPEVoA/VhYDKX1DyxNB0cTddqXl5dvMVztK517
IDvYuVTZXpmkOlEKMaNCMEAwHQYDVR0OBBYEFLuw3qFYM4iapIqZ3r6966/ayySr
MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMAoGCCqGSM49BAMDA2gA
MGUCMQCD6cHEFl4aXTQY2e3v9GwOAEZLuN+yRhHFD/3meoyhpmvOwgPUnPWTxnS4
at+qIxUCMG1mihDK1A3UT82NQz60imOlM27jbdoXt2QfyFMm+YhidDkLF1vLUagM
6BgD56KyKA==
-----END CERTIFICATE-----`);
if (APPLE_ROOT_CA_G3.fingerprint256 !== APPLE_ROOT_CA_G3_SHA256) {
  throw new Error('the pinned Apple Root CA - G3 does not have its published fingerprint');
}

export class TicketError extends Error {}

// The parts of the ticket `bytes`: { certificates (DER Buffers, signer
// first), issued (Date), flags, hashes: [{ hashType, cdhash }], signed (the
// bytes the signature covers), signature (DER) }. Throws TicketError for
// anything that does not have the observed form.
export function readTicket(bytes) {
  if (bytes.length < ENVELOPE_HEADER) throw new TicketError(`is ${bytes.length} bytes, too short to be a ticket`);
  const magic = bytes.toString('latin1', 0, 4);
  if (magic !== ENVELOPE_MAGIC) throw new TicketError(`does not start with "${ENVELOPE_MAGIC}" (it starts with ${hexOf(bytes.subarray(0, 4))})`);
  const version = bytes.readUInt32LE(4);
  if (version !== ENVELOPE_VERSION) throw new TicketError(`is a ticket of version ${version}, not ${ENVELOPE_VERSION}`);
  const certLength = bytes.readUInt32LE(8);
  const payloadLength = bytes.readUInt32LE(12);
  const signedEnd = ENVELOPE_HEADER + certLength + payloadLength;
  if (signedEnd >= bytes.length) throw new TicketError('names certificates and a payload that leave no room for its signature');
  const tail = bytes.subarray(signedEnd);
  if (tail.length > MAX_SIGNATURE || tail.length % 4 !== 0) {
    throw new TicketError(`ends in ${tail.length} bytes where a signature padded to 4 bytes belongs`);
  }
  const parsed = asn1js.fromBER(tail);
  if (parsed.offset === -1 || !(parsed.result instanceof asn1js.Sequence)) throw new TicketError('signature is not a DER SEQUENCE');
  if (tail.length - parsed.offset > 3 || tail.subarray(parsed.offset).some((b) => b !== 0)) {
    throw new TicketError('signature is followed by bytes that are not padding');
  }
  const signature = tail.subarray(0, parsed.offset);
  const certificates = readCertificates(bytes.subarray(ENVELOPE_HEADER, ENVELOPE_HEADER + certLength));
  const payload = readPayload(bytes.subarray(ENVELOPE_HEADER + certLength, signedEnd));
  return { certificates, ...payload, signed: bytes.subarray(0, signedEnd), signature };
}

function readCertificates(der) {
  const parsed = asn1js.fromBER(der);
  if (parsed.offset !== der.length || !(parsed.result instanceof asn1js.Sequence)) {
    throw new TicketError('certificates are not one SEQUENCE');
  }
  const out = parsed.result.valueBlock.value.map((m) => Buffer.from(m.valueBeforeDecodeView));
  if (out.length === 0) throw new TicketError('certificates are none');
  if (out.length > MAX_CHAIN) throw new TicketError(`certificates are ${out.length}, more than ${MAX_CHAIN}`);
  return out;
}

function readPayload(p) {
  if (p.length < PAYLOAD_HEADER) throw new TicketError(`payload is ${p.length} bytes, too short`);
  const magic = p.toString('latin1', 0, 4);
  if (magic !== PAYLOAD_MAGIC) throw new TicketError(`payload does not start with "${PAYLOAD_MAGIC}"`);
  const version = p.readUInt16LE(4);
  if (version !== PAYLOAD_VERSION) throw new TicketError(`payload is of version ${version}, not ${PAYLOAD_VERSION}`);
  const hashLength = p.readUInt16LE(6);
  if (hashLength !== CDHASH_SIZE) throw new TicketError(`payload lists hashes of ${hashLength} bytes, not ${CDHASH_SIZE}`);
  const count = p.readUInt32LE(8);
  const flags = p.readUInt32LE(12);
  const issued = new Date(Number(p.readBigUInt64LE(16)) * 1000);
  if (count === 0 || PAYLOAD_HEADER + count * ENTRY_SIZE !== p.length) {
    throw new TicketError(`payload says it lists ${count} hashes but holds ${p.length} bytes`);
  }
  const hashes = [];
  for (let at = PAYLOAD_HEADER; at < p.length; at += ENTRY_SIZE) {
    hashes.push({ hashType: p[at], cdhash: p.subarray(at + 1, at + ENTRY_SIZE) });
  }
  return { flags, issued, hashes };
}

const hexOf = (bytes) => Buffer.from(bytes).toString('hex');

// Whether the certificate `der` carries the ticket signer's extension.
function isTicketSigner(der) {
  return (pkijs.Certificate.fromBER(der).extensions ?? []).some((e) => e.extnID === TICKET_SIGNER_OID);
}

const within = (cert, when) => Date.parse(cert.validFrom) <= when.getTime() && when.getTime() <= Date.parse(cert.validTo);

// Why the signer of `ticket` (as readTicket gives it) is not to be trusted,
// or null: the signature, the signer's mark and the chain, at the time the
// ticket was issued, to one of `roots` (X509Certificate).
function signerProblem(ticket, roots) {
  let chain;
  try {
    chain = ticket.certificates.map((der) => new X509Certificate(der));
  } catch (err) {
    return `holds a certificate that cannot be read: ${err.message}`;
  }
  const signer = chain[0];
  let mark;
  try {
    mark = isTicketSigner(ticket.certificates[0]);
  } catch (err) {
    return `signer's certificate cannot be read: ${err.message}`;
  }
  if (!mark) return `is signed by "${signer.subject.replace(/\n/g, ', ')}", which is no ticket signer (no extension ${TICKET_SIGNER_OID})`;
  let good;
  try {
    good = verify('sha256', ticket.signed, { key: signer.publicKey, dsaEncoding: 'der' }, ticket.signature);
  } catch (err) {
    good = false;
  }
  if (!good) return 'signature does not verify with its signer\'s key: the ticket has been altered';
  const rootPrints = new Set(roots.map((r) => r.fingerprint256));
  let current = signer;
  for (let depth = 0; depth <= MAX_CHAIN; ++depth) {
    if (!within(current, ticket.issued)) {
      return `certificate "${current.subject.replace(/\n/g, ', ')}" was not valid when the ticket was issued (${ticket.issued.toISOString()})`;
    }
    if (rootPrints.has(current.fingerprint256)) return null;
    const issuer = [...chain, ...roots].find((c) => c !== current && current.checkIssued(c) && current.verify(c.publicKey));
    if (issuer === undefined) {
      return `signer does not chain to ${roots.map((r) => `"${r.subject.replace(/\n/g, ', ')}"`).join(' or ')}`;
    }
    current = issuer;
  }
  return 'certificate chain is too long';
}

// What keeps the ticket `bytes` from notarizing the code whose CodeDirectory
// has hash type `hashType` and CDHash `cdhash` (20 bytes), as texts; empty
// when it does. `roots` are the trusted roots (Apple Root CA - G3 unless a
// test says otherwise); null leaves the signer unjudged (stapling only
// makes sure that it staples this launcher's ticket; the release check
// judges the signer).
export function ticketProblems(bytes, options) {
  return judgeTicket(bytes, options).problems;
}

// ticketProblems' verdict with the ticket it read: { problems, ticket (as
// readTicket gives it, or null when it cannot be read) }.
export function judgeTicket(bytes, { hashType, cdhash, roots = [APPLE_ROOT_CA_G3] }) {
  let ticket;
  try {
    ticket = readTicket(bytes);
  } catch (err) {
    if (err instanceof TicketError) return { problems: [err.message], ticket: null };
    throw err;
  }
  const problems = [];
  if (ticket.flags !== 0) problems.push(`has flags 0x${ticket.flags.toString(16)}: it does not notarize what it lists`);
  const named = ticket.hashes.some((h) => h.hashType === hashType && h.cdhash.equals(cdhash));
  if (!named) {
    problems.push(`does not name the main executable's CDHash ${hashType}/${hexOf(cdhash)} ` +
      `(it names ${ticket.hashes.map((h) => `${h.hashType}/${hexOf(h.cdhash)}`).join(', ')})`);
  }
  const signer = roots === null ? null : signerProblem(ticket, roots);
  if (signer !== null) problems.push(signer);
  return { problems, ticket };
}
