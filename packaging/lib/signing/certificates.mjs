// X.509 certificates as code signing sees them: the names, extensions and
// dates a Developer ID chain is judged by, and the chain itself. node:crypto
// checks signatures and issuers; pkijs reads the fields it does not show.

import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as pkijs from 'pkijs';

// Apple Root CA (2006).
export const APPLE_ROOT_SHA256 =
  'B0:B1:73:0E:CB:C7:FF:45:05:14:2C:49:F1:29:5E:6E:DA:6B:CA:ED:7E:2C:68:C5:BE:91:B5:A1:10:01:F0:24';

export const OID = {
  codeSigning: '1.3.6.1.5.5.7.3.3',
  timeStamping: '1.3.6.1.5.5.7.3.8',
  extKeyUsage: '2.5.29.37',
  developerIdLeaf: '1.2.840.113635.100.6.1.13',
  developerIdCa: '1.2.840.113635.100.6.2.6',
  commonName: '2.5.4.3',
  organizationalUnit: '2.5.4.11',
};

// Apple's public certificates a Developer ID signature carries besides the
// developer's own: Apple Root CA and Developer ID Certification Authority.
export const APPLE_CERTS_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '../..', 'certs');

export function appleCertificates() {
  return fs.readdirSync(APPLE_CERTS_DIR).filter((n) => n.endsWith('.pem')).sort()
    .flatMap((n) => pemCertificates(fs.readFileSync(path.join(APPLE_CERTS_DIR, n), 'utf8')));
}

// The DER of each certificate in PEM text.
export function pemCertificates(text) {
  return [...String(text).matchAll(/-----BEGIN CERTIFICATE-----([\s\S]*?)-----END CERTIFICATE-----/g)]
    .map((m) => Buffer.from(m[1].replace(/\s+/g, ''), 'base64'));
}

function attribute(name, type) {
  return name.typesAndValues.find((tv) => tv.type === type)?.value.valueBlock.value ?? null;
}

// What signing and judging need to know of one certificate (DER).
export function describeCertificate(der) {
  const x509 = new X509Certificate(der);
  const cert = pkijs.Certificate.fromBER(der);
  const extensions = new Map((cert.extensions ?? []).map((e) => [e.extnID, e]));
  const eku = extensions.get(OID.extKeyUsage)?.parsedValue?.keyPurposes ?? [];
  return {
    der: Buffer.from(der),
    x509,
    cert,
    commonName: attribute(cert.subject, OID.commonName),
    organizationalUnit: attribute(cert.subject, OID.organizationalUnit),
    issuerName: attribute(cert.issuer, OID.commonName) ?? x509.issuer,
    notBefore: cert.notBefore.value,
    notAfter: cert.notAfter.value,
    extensions,
    eku,
    selfSigned: x509.checkIssued(x509) && x509.verify(x509.publicKey),
    fingerprint256: x509.fingerprint256,
  };
}

export const validAt = (c, when) => c.notBefore <= when && when <= c.notAfter;

// Apple's marks of a "Developer ID Application" certificate that `cert` (a
// description) lacks, in this order: 'name' (the common name's prefix),
// 'codeSigning' (a critical extended key usage for code signing),
// 'extension' (OID.developerIdLeaf).
export function missingDeveloperIdMarks(cert) {
  const missing = [];
  if (!String(cert.commonName).startsWith('Developer ID Application: ')) missing.push('name');
  const eku = cert.extensions.get(OID.extKeyUsage);
  if (eku === undefined || !eku.critical || !cert.eku.includes(OID.codeSigning)) missing.push('codeSigning');
  if (!cert.extensions.has(OID.developerIdLeaf)) missing.push('extension');
  return missing;
}

// The chain from `leaf` up to a self-signed certificate, each issuer found
// among `pool` (descriptions) by name and signature. Returns { chain,
// missing }: missing names the issuer that was not found, or null.
export function buildChain(leaf, pool) {
  const chain = [leaf];
  for (let cert = leaf; !cert.selfSigned;) {
    const issuer = pool.find((c) => !chain.includes(c) && cert.x509.checkIssued(c.x509) && cert.x509.verify(c.x509.publicKey));
    if (issuer === undefined) return { chain, missing: cert.issuerName };
    chain.push(issuer);
    cert = issuer;
  }
  return { chain, missing: null };
}
