// Entitlements in a code signature: special slot 5 holds the property list
// as XML, as it was given; special slot 7 the same dictionary in DER, which
// macOS 12 and later read: [APPLICATION 16] { INTEGER 1, [16] { SEQUENCE {
// UTF8String key, value } ... } }, keys in byte order, values BOOLEAN,
// INTEGER, UTF8String, SEQUENCE (an array) or [16] again (a dictionary).

import * as asn1js from 'asn1js';

import { parsePlist } from '../bundle/plist.mjs';

export const CSMAGIC_EMBEDDED_ENTITLEMENTS = 0xfade7171;
export const CSMAGIC_EMBEDDED_DER_ENTITLEMENTS = 0xfade7172;

export class EntitlementsError extends Error {}

function blob(magic, body) {
  const header = Buffer.alloc(8);
  header.writeUInt32BE(magic, 0);
  header.writeUInt32BE(8 + body.length, 4);
  return Buffer.concat([header, body]);
}

// A dictionary as DER: [16] of key-value SEQUENCEs in byte order of the keys.
function derDictionary(dict) {
  const keys = Object.keys(dict).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return new asn1js.Constructed({
    idBlock: { tagClass: 3, tagNumber: 16 },
    value: keys.map((key) => new asn1js.Sequence({
      value: [new asn1js.Utf8String({ value: key }), derValue(dict[key], key)],
    })),
  });
}

function derValue(value, key) {
  if (typeof value === 'boolean') return new asn1js.Boolean({ value });
  if (typeof value === 'string') return new asn1js.Utf8String({ value });
  if (typeof value === 'number' && Number.isSafeInteger(value)) return new asn1js.Integer({ value });
  if (Array.isArray(value)) return new asn1js.Sequence({ value: value.map((v) => derValue(v, key)) });
  if (value !== null && typeof value === 'object' && !('data' in value) && !('date' in value)) return derDictionary(value);
  throw new EntitlementsError(`entitlement ${key} holds a value that entitlements cannot carry`);
}

// The parsed dictionary of an entitlements property list (XML bytes).
export function parseEntitlements(xml) {
  let dict;
  try {
    dict = parsePlist(xml);
  } catch (err) {
    throw new EntitlementsError(`the entitlements are ${err.message}`);
  }
  if (dict === null || typeof dict !== 'object' || Array.isArray(dict)) {
    throw new EntitlementsError('the entitlements are not a dictionary');
  }
  return dict;
}

// The slot 5 blob: the XML as given.
export function entitlementsBlob(xml) {
  parseEntitlements(xml);
  return blob(CSMAGIC_EMBEDDED_ENTITLEMENTS, Buffer.from(xml));
}

// The slot 7 blob of the same entitlements.
export function derEntitlementsBlob(xml) {
  const der = new asn1js.Constructed({
    idBlock: { tagClass: 2, tagNumber: 16 },
    value: [new asn1js.Integer({ value: 1 }), derDictionary(parseEntitlements(xml))],
  });
  return blob(CSMAGIC_EMBEDDED_DER_ENTITLEMENTS, Buffer.from(der.toBER(false)));
}

// The entitlements of a slot 5 blob as a dictionary, or null when `bytes`
// is no such blob.
export function readEntitlementsBlob(bytes) {
  if (bytes.length < 8 || bytes.readUInt32BE(0) !== CSMAGIC_EMBEDDED_ENTITLEMENTS) return null;
  return parseEntitlements(bytes.subarray(8, bytes.readUInt32BE(4)));
}
