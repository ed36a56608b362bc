// A Developer ID signing identity from a PKCS#12 file, as Keychain Access
// exports one (its key and certificate; maybe the issuers too), read in
// memory with node-forge: it opens the triple-DES and RC2 files of Keychain
// Access as well as the AES ones of OpenSSL 3. The key becomes a node:crypto
// KeyObject at once; nothing of it is written anywhere.
//
// Refused, naming the reason: a wrong password, no private key or several,
// a key that no certificate in the file belongs to, a certificate that is
// not "Developer ID Application" (with Apple's marks: critical codeSigning
// extended key usage, extension 1.2.840.113635.100.6.1.13, the team ID as
// OU), one not valid now, and a chain that does not reach a root.

import { createPrivateKey, createPublicKey } from 'node:crypto';

import forge from 'node-forge';

import {
  appleCertificates, buildChain, describeCertificate, missingDeveloperIdMarks, OID, validAt,
} from './certificates.mjs';

export class IdentityError extends Error {}

const LACKING = {
  name: (name) => `"${name}" is not a "Developer ID Application" certificate`,
  codeSigning: (name) => `"${name}" has no critical extended key usage for code signing`,
  extension: (name) => `"${name}" lacks Apple's Developer ID extension ${OID.developerIdLeaf}`,
};

const fromDer = (bytes) => forge.asn1.fromDer(forge.util.createBuffer(Buffer.from(bytes).toString('binary')));

// The file's integrity check (a MAC keyed by the password) fails alike for
// a wrong password and for damaged contents. Read again without it: with
// a wrong password the encrypted parts do not decrypt; with the right one
// they do, or the damage shows in their structure.
const wrongPassword = (password) =>
  new IdentityError(`the password does not open it${password === '' ? ' (the password given is empty)' : ''}`);

function macFailure(bytes, password) {
  const asn1 = fromDer(bytes);
  asn1.value = asn1.value.slice(0, 2);
  try {
    forge.pkcs12.pkcs12FromAsn1(asn1, true, password);
  } catch (err) {
    if (/decrypt/i.test(err.message)) return wrongPassword(password);
    return new IdentityError(`it is damaged (${err.message})`);
  }
  return new IdentityError('it is damaged: the password opens it, but its contents fail its integrity check');
}

function openPkcs12(bytes, password) {
  if (bytes.length === 0) throw new IdentityError('it is empty');
  let p12;
  try {
    p12 = forge.pkcs12.pkcs12FromAsn1(fromDer(bytes), true, password);
  } catch (err) {
    if (/MAC could not be verified/.test(err.message)) throw macFailure(bytes, password);
    if (/decrypt/i.test(err.message)) throw wrongPassword(password);
    throw new IdentityError(`it is not a PKCS#12 file, or a damaged one (${err.message})`);
  }
  const bags = (type) => p12.getBags({ bagType: type })[type] ?? [];
  const keys = [...bags(forge.pki.oids.pkcs8ShroudedKeyBag), ...bags(forge.pki.oids.keyBag)];
  const certs = bags(forge.pki.oids.certBag).map((bag) => Buffer.from(forge.asn1.toDer(
    bag.cert === null ? bag.asn1 : forge.pki.certificateToAsn1(bag.cert)).getBytes(), 'binary'));
  return {
    keys: keys.map((bag) => {
      const info = bag.key === null ? bag.asn1 : forge.pki.wrapRsaPrivateKey(forge.pki.privateKeyToAsn1(bag.key));
      return createPrivateKey({ key: Buffer.from(forge.asn1.toDer(info).getBytes(), 'binary'), format: 'der', type: 'pkcs8' });
    }),
    certs,
  };
}

const spki = (key) => key.export({ type: 'spki', format: 'der' });
const day = (date) => date.toISOString().slice(0, 10);

// The identity in PKCS#12 `bytes`, opened with `password`, as of `now`:
// { key, leaf, chain (DER, leaf first, root last), teamId, name }.
export function loadIdentity(bytes, password, { now = new Date(), extra = appleCertificates() } = {}) {
  const { keys, certs } = openPkcs12(bytes, password);
  if (keys.length !== 1) {
    throw new IdentityError(keys.length === 0 ? 'it holds no private key (export the identity, not only the certificate)'
      : `it holds ${keys.length} private keys; export one identity`);
  }
  const [key] = keys;
  const described = certs.map(describeCertificate);
  const mine = spki(createPublicKey(key));
  const leaf = described.find((c) => spki(c.x509.publicKey).equals(mine));
  if (leaf === undefined) {
    const names = described.map((c) => `"${c.commonName}"`).join(', ') || 'none';
    throw new IdentityError(`its private key does not match its certificate (certificates: ${names})`);
  }
  const [lacking] = missingDeveloperIdMarks(leaf);
  if (lacking !== undefined) throw new IdentityError(LACKING[lacking](leaf.commonName));
  if (!leaf.organizationalUnit) throw new IdentityError(`"${leaf.commonName}" names no team ID (subject OU)`);
  if (now > leaf.notAfter) throw new IdentityError(`"${leaf.commonName}" expired on ${day(leaf.notAfter)}`);
  if (now < leaf.notBefore) throw new IdentityError(`"${leaf.commonName}" is not valid before ${day(leaf.notBefore)}`);
  const pool = [...described, ...extra.map(describeCertificate)];
  const { chain, missing } = buildChain(leaf, pool);
  if (missing !== null) {
    throw new IdentityError(`its issuer "${missing}" is neither in the file nor among packaging/certs/ ` +
      '(export the identity with its issuer, or add the issuer\'s PEM there)');
  }
  const expired = chain.find((c) => !validAt(c, now));
  if (expired !== undefined) throw new IdentityError(`its issuer "${expired.commonName}" is not valid on ${day(now)}`);
  return {
    key, leaf, chain: chain.map((c) => c.der), teamId: leaf.organizationalUnit, name: leaf.commonName,
  };
}
