// The CMS signature of a Developer ID code signature (special slot 0x10000):
// a detached SignedData (version 1, SHA-256) over the CodeDirectory, as
// codesign writes it. Signed attributes, in DER SET OF order: contentType,
// signingTime, messageDigest (SHA-256 of the first CodeDirectory),
// 1.2.840.113635.100.9.2 (for each CodeDirectory its hash type and full
// digest) and 1.2.840.113635.100.9.1 (an XML property list {cdhashes:
// [each digest cut to 20 bytes]}); the certificates leaf to root; and, as
// an unsigned attribute, an RFC 3161 time-stamp token over the SHA-256 of
// the signature value. pkijs and asn1js lay out the structures; the order
// of the attributes and the NULL parameters are written here, as DER and
// codesign want them; node:crypto signs.
//
// Also the readers a judge needs: the SignedData, its signer's certificate,
// an attribute's values and whether a signer's signature holds.

import { createHash, sign, verify } from 'node:crypto';

import * as asn1js from 'asn1js';
import * as pkijs from 'pkijs';

import { renderPlist } from '../bundle/plist.mjs';
import { CSMAGIC_BLOBWRAPPER, CSSLOT_SIGNATURESLOT, HASH_TYPES } from '../macos/code-signature.mjs';

export const OIDS = {
  data: '1.2.840.113549.1.7.1',
  signedData: '1.2.840.113549.1.7.2',
  tstInfo: '1.2.840.113549.1.9.16.1.4',
  contentType: '1.2.840.113549.1.9.3',
  messageDigest: '1.2.840.113549.1.9.4',
  signingTime: '1.2.840.113549.1.9.5',
  timeStampToken: '1.2.840.113549.1.9.16.2.14',
  cdHashesPlist: '1.2.840.113635.100.9.1',
  cdHashes: '1.2.840.113635.100.9.2',
  rsaEncryption: '1.2.840.113549.1.1.1',
  sha256WithRsa: '1.2.840.113549.1.1.11',
  ecdsaWithSha256: '1.2.840.10045.4.3.2',
};

// Digest algorithms by OID, and CodeDirectory hash types by number.
export const DIGESTS = new Map([
  ['1.3.14.3.2.26', 'sha1'], ['2.16.840.1.101.3.4.2.1', 'sha256'],
  ['2.16.840.1.101.3.4.2.2', 'sha384'], ['2.16.840.1.101.3.4.2.3', 'sha512'],
]);
export const DIGEST_OID = new Map([...DIGESTS].map(([oid, name]) => [name, oid]));
// The digest of a whole CodeDirectory of each hash type, uncut.
export const CD_HASH_TYPES = new Map([...HASH_TYPES].map(([type, { algorithm }]) => [type, algorithm]));
const SIGNATURE_DIGESTS = new Map([
  ['1.2.840.113549.1.1.5', 'sha1'], [OIDS.sha256WithRsa, 'sha256'], ['1.2.840.113549.1.1.12', 'sha384'],
  ['1.2.840.113549.1.1.13', 'sha512'], [OIDS.ecdsaWithSha256, 'sha256'], ['1.2.840.10045.4.3.3', 'sha384'],
]);

export class CmsError extends Error {}

const digest = (name, bytes) => createHash(name).update(bytes).digest();
const der = (schema) => Buffer.from(schema.toBER(false));
const byDer = (a, b) => Buffer.compare(a.der, b.der);

function algorithm(oid, params = new asn1js.Null()) {
  return new pkijs.AlgorithmIdentifier({ algorithmId: oid, ...(params === null ? {} : { algorithmParams: params }) });
}

function attribute(type, values) {
  const attr = new pkijs.Attribute({ type, values });
  return { attr, der: der(attr.toSchema()) };
}

// The signed attributes for `directories` ([{ cd, hashType }], the first
// the one signed), in DER order: [{ attr, der }].
export function signedAttributes(directories, signingTime) {
  const [primary] = directories;
  const hashes = directories.map(({ cd, hashType }) => {
    const name = CD_HASH_TYPES.get(hashType);
    if (name === undefined) throw new CmsError(`unknown CodeDirectory hash type ${hashType}`);
    return { name, full: digest(name, cd) };
  });
  const agility = hashes.map(({ name, full }) => new asn1js.Sequence({
    value: [new asn1js.ObjectIdentifier({ value: DIGEST_OID.get(name) }), new asn1js.OctetString({ valueHex: full })],
  })).map((value) => ({ value, der: der(value) })).sort(byDer).map(({ value }) => value);
  const plist = renderPlist({ cdhashes: hashes.map(({ full }) => full.subarray(0, 20)) });
  return [
    attribute(OIDS.contentType, [new asn1js.ObjectIdentifier({ value: OIDS.data })]),
    attribute(OIDS.signingTime, [new asn1js.UTCTime({ valueDate: signingTime })]),
    attribute(OIDS.messageDigest, [new asn1js.OctetString({ valueHex: digest('sha256', primary.cd) })]),
    attribute(OIDS.cdHashes, agility),
    attribute(OIDS.cdHashesPlist, [new asn1js.OctetString({ valueHex: Buffer.from(plist, 'utf8') })]),
  ].sort(byDer);
}

// What the signer signs: the attributes as a universal SET OF.
export const signingInput = (attrs) => der(new asn1js.Set({ value: attrs.map(({ attr }) => attr.toSchema()) }));

function signatureAlgorithm(key) {
  if (key.asymmetricKeyType === 'rsa') return algorithm(OIDS.sha256WithRsa);
  if (key.asymmetricKeyType === 'ec') return algorithm(OIDS.ecdsaWithSha256, null);
  throw new CmsError(`a ${key.asymmetricKeyType} key cannot sign code`);
}

// The DER of the CMS signature over `directories` by `identity` ({ key,
// chain: DER certificates, leaf first }). `timestamp(digest)` returns the
// DER of a time-stamp token over the signature value's SHA-256, or is null
// for none.
export async function signCodeDirectories(directories, identity, { signingTime = new Date(), timestamp = null } = {}) {
  const attrs = signedAttributes(directories, signingTime);
  const signature = sign('sha256', signingInput(attrs), identity.key);
  const certs = identity.chain.map((bytes) => ({ cert: pkijs.Certificate.fromBER(bytes), der: Buffer.from(bytes) }));
  const leaf = certs[0].cert;
  const signer = new pkijs.SignerInfo({
    version: 1,
    sid: new pkijs.IssuerAndSerialNumber({ issuer: leaf.issuer, serialNumber: leaf.serialNumber }),
    digestAlgorithm: algorithm(DIGEST_OID.get('sha256')),
    signedAttrs: new pkijs.SignedAndUnsignedAttributes({ type: 0, attributes: attrs.map(({ attr }) => attr) }),
    signatureAlgorithm: signatureAlgorithm(identity.key),
    signature: new asn1js.OctetString({ valueHex: signature }),
  });
  if (timestamp !== null) {
    const token = await timestamp(digest('sha256', signature));
    const tokenSchema = asn1js.fromBER(token).result;
    signer.unsignedAttrs = new pkijs.SignedAndUnsignedAttributes({
      type: 1, attributes: [new pkijs.Attribute({ type: OIDS.timeStampToken, values: [tokenSchema] })],
    });
  }
  const signedData = new pkijs.SignedData({
    version: 1,
    digestAlgorithms: [algorithm(DIGEST_OID.get('sha256'))],
    encapContentInfo: new pkijs.EncapsulatedContentInfo({ eContentType: OIDS.data }),
    // A SET OF in DER order, as Apple's encoder writes it.
    certificates: [...certs].sort(byDer).map(({ cert }) => cert),
    signerInfos: [signer],
  });
  const info = new pkijs.ContentInfo({ contentType: OIDS.signedData, content: signedData.toSchema(true) });
  return der(info.toSchema());
}

// The CMS signature (DER) among a code signature's `blobs`, or null: an
// ad hoc signature's wrapper is empty.
export function embeddedCms(blobs) {
  const wrapper = blobs.get(CSSLOT_SIGNATURESLOT);
  if (wrapper === undefined || wrapper.readUInt32BE(0) !== CSMAGIC_BLOBWRAPPER || wrapper.length <= 8) return null;
  return wrapper.subarray(8);
}

// The SignedData in the DER (or BER) bytes of a ContentInfo.
export function readSignedData(bytes) {
  let info;
  try {
    info = pkijs.ContentInfo.fromBER(bytes);
  } catch (err) {
    throw new CmsError(`does not parse (${err.message})`);
  }
  if (info.contentType !== OIDS.signedData) throw new CmsError(`is a ${info.contentType}, not a SignedData`);
  try {
    return new pkijs.SignedData({ schema: info.content });
  } catch (err) {
    throw new CmsError(`is not a SignedData (${err.message})`);
  }
}

// The values of attribute `type` among `attrs` (SignedAndUnsignedAttributes
// or undefined), or null when it is absent.
export function attributeValues(attrs, type) {
  return attrs?.attributes.find((a) => a.type === type)?.values ?? null;
}

// The DER of the certificate among `certificates` (pkijs) that `signer` names.
export function signerCertificate(signer, certificates) {
  const { sid } = signer;
  if (!(sid instanceof pkijs.IssuerAndSerialNumber)) return null;
  const cert = (certificates ?? []).find((c) => c instanceof pkijs.Certificate &&
    c.issuer.isEqual(sid.issuer) && c.serialNumber.isEqual(sid.serialNumber));
  return cert === undefined ? null : der(cert.toSchema());
}

// Whether `signer` signed `content` with the key of `publicKey`: the
// messageDigest attribute and the signature over the signed attributes.
// Returns null when it holds, else the reason.
export function signerProblem(signer, content, publicKey) {
  const digestName = DIGESTS.get(signer.digestAlgorithm.algorithmId);
  if (digestName === undefined) return `its digest algorithm ${signer.digestAlgorithm.algorithmId} is unknown`;
  if (signer.signedAttrs === undefined) return 'it has no signed attributes';
  const md = attributeValues(signer.signedAttrs, OIDS.messageDigest);
  if (md === null || md.length !== 1) return 'it has no messageDigest attribute';
  if (!Buffer.from(md[0].valueBlock.valueHexView).equals(digest(digestName, content))) {
    return 'its messageDigest is not the digest of what it signs';
  }
  const algorithmId = signer.signatureAlgorithm.algorithmId;
  const name = algorithmId === OIDS.rsaEncryption ? digestName : SIGNATURE_DIGESTS.get(algorithmId);
  if (name === undefined) return `its signature algorithm ${algorithmId} is unknown`;
  const input = Buffer.from(signer.signedAttrs.encodedValue);
  const value = Buffer.from(signer.signature.valueBlock.valueHexView);
  return verify(name, input, publicKey, value) ? null : 'its signature does not verify with its certificate\'s key';
}
