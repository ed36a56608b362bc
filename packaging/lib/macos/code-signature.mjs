// The embedded code signature of a Mach-O file, as Apple documents it in
// TN2206 and the code-signing technotes: a SuperBlob behind
// LC_CODE_SIGNATURE that indexes a CodeDirectory (the hashes of every page
// and of the special slots), a requirement set and, for a vendor signature,
// a CMS blob. This module reads and writes those blobs; macho.mjs reads the
// file around them. All fields are big-endian.

import { createHash } from 'node:crypto';

export const CSMAGIC_REQUIREMENTS = 0xfade0c01;
export const CSMAGIC_CODEDIRECTORY = 0xfade0c02;
export const CSMAGIC_EMBEDDED_SIGNATURE = 0xfade0cc0;
export const CSMAGIC_BLOBWRAPPER = 0xfade0b01;

export const CSSLOT_CODEDIRECTORY = 0;
export const CSSLOT_INFOSLOT = 1;
export const CSSLOT_REQUIREMENTS = 2;
export const CSSLOT_RESOURCEDIR = 3;
export const CSSLOT_ENTITLEMENTS = 5;
export const CSSLOT_DER_ENTITLEMENTS = 7;
export const CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000;
export const CSSLOT_SIGNATURESLOT = 0x10000;

export const CS_ADHOC = 0x2;
export const CS_RUNTIME = 0x10000;
export const CS_LINKER_SIGNED = 0x20000;
export const CS_EXECSEG_MAIN_BINARY = 0x1;
export const CS_HASHTYPE_SHA1 = 1;
export const CS_HASHTYPE_SHA256 = 2;

// CodeDirectory versions: 0x20400 carries the executable segment fields
// (ad hoc signatures), 0x20500 also the hardened runtime's version, which
// codesign writes with a Developer ID.
const CD_VERSION = 0x20400;
const CD_VERSION_RUNTIME = 0x20500;
const CD_HEADER_SIZE = 88;
const CD_HEADER_SIZE_RUNTIME = 96;
export const PAGE_SHIFT = 12;

export class SignatureError extends Error {}

// The blobs of the SuperBlob at the start of `sig`: a Map from slot type to
// the blob's bytes. Throws SignatureError when the index does not fit.
export function readSuperBlob(sig) {
  if (sig.length < 12 || sig.readUInt32BE(0) !== CSMAGIC_EMBEDDED_SIGNATURE) {
    throw new SignatureError('code signature is not an embedded signature');
  }
  const count = sig.readUInt32BE(8);
  if (12 + count * 8 > sig.length) throw new SignatureError('code signature index is cut short');
  const blobs = new Map();
  for (let i = 0; i < count; ++i) {
    const type = sig.readUInt32BE(12 + i * 8);
    const offset = sig.readUInt32BE(16 + i * 8);
    if (offset + 8 > sig.length) throw new SignatureError(`code signature blob ${type} lies outside the signature`);
    const length = sig.readUInt32BE(offset + 4);
    if (length < 8 || offset + length > sig.length) throw new SignatureError(`code signature blob ${type} is cut short`);
    blobs.set(type, sig.subarray(offset, offset + length));
  }
  return blobs;
}

export function isCodeDirectorySlot(type) {
  return type === CSSLOT_CODEDIRECTORY ||
    (type >= CSSLOT_ALTERNATE_CODEDIRECTORIES && type < CSSLOT_ALTERNATE_CODEDIRECTORIES + 5);
}

// The fields of a CodeDirectory blob, or null when it is none.
export function readCodeDirectory(cd) {
  if (cd.length < 44 || cd.readUInt32BE(0) !== CSMAGIC_CODEDIRECTORY) return null;
  const version = cd.readUInt32BE(8);
  const fields = {
    version,
    flags: cd.readUInt32BE(12),
    hashOffset: cd.readUInt32BE(16),
    identOffset: cd.readUInt32BE(20),
    nSpecialSlots: cd.readUInt32BE(24),
    nCodeSlots: cd.readUInt32BE(28),
    codeLimit: cd.readUInt32BE(32),
    hashSize: cd[36],
    hashType: cd[37],
    pageShift: cd[39],
    identifier: null,
  };
  if (version >= 0x20300 && cd.length >= 64) {
    const limit64 = Number(cd.readBigUInt64BE(56));
    if (limit64 !== 0) fields.codeLimit = limit64;
  }
  if (fields.identOffset < cd.length) {
    const end = cd.indexOf(0, fields.identOffset);
    fields.identifier = cd.toString('utf8', fields.identOffset, end === -1 ? cd.length : end);
  }
  return fields;
}

// The hash a CodeDirectory holds for special slot `slot` (1, 2, ...), or
// null when the directory has no such slot.
export function specialSlotHash(cd, fields, slot) {
  if (slot > fields.nSpecialSlots) return null;
  const start = fields.hashOffset - slot * fields.hashSize;
  if (start < 0) return null;
  return cd.subarray(start, start + fields.hashSize);
}

// A CodeDirectory's hashType: the digest it hashes pages with, and the size
// of each hash.
export const HASH_TYPES = new Map([
  [1, { algorithm: 'sha1', size: 20 }],
  [2, { algorithm: 'sha256', size: 32 }],
  [3, { algorithm: 'sha256', size: 20 }], // sha256, truncated
  [4, { algorithm: 'sha384', size: 48 }],
]);
// Which CodeDirectory macOS takes when a signature carries several: the
// strongest hash first.
const HASH_PRIORITY = [4, 2, 3, 1];

export function digestOf(hashType, bytes) {
  const hash = HASH_TYPES.get(hashType);
  return createHash(hash.algorithm).update(bytes).digest().subarray(0, hash.size);
}

// The digests of a slice's code pages as its bytes come, from its first
// byte on: `count` pages of `pageSize` bytes of its first `limit` bytes, by
// `hashType` (a page that starts past `limit` is empty), as a
// CodeDirectory's hash slots hold them.
export class PageHasher {
  constructor({ hashType, pageSize, limit, count }) {
    this.hash = HASH_TYPES.get(hashType);
    this.hashType = hashType;
    this.pageSize = pageSize;
    this.limit = limit;
    this.count = count;
    this.digests = Buffer.alloc(count * this.hash.size);
    this.done = 0;
    this.at = 0;
    this.page = null;
  }

  // The next bytes of the slice.
  push(bytes) {
    let i = 0;
    while (i < bytes.length && this.done < this.count && this.at < this.limit) {
      const end = Math.min((this.done + 1) * this.pageSize, this.limit);
      const take = Math.min(bytes.length - i, end - this.at);
      this.page ??= createHash(this.hash.algorithm);
      this.page.update(bytes.subarray(i, i + take));
      i += take;
      this.at += take;
      if (this.at === end) this.#close();
    }
  }

  #close() {
    const page = this.page ?? createHash(this.hash.algorithm);
    page.digest().copy(this.digests, this.done * this.hash.size, 0, this.hash.size);
    this.page = null;
    ++this.done;
  }

  // The digests, once the slice's first `limit` bytes have come.
  finish() {
    if (this.at < this.limit && this.done < this.count) throw new Error(`the code pages end at ${this.at}, before ${this.limit}`);
    while (this.done < this.count) this.#close();
    return this.digests;
  }
}

const CODE_DIRECTORY_SLOTS = [CSSLOT_CODEDIRECTORY,
  ...Array.from({ length: 5 }, (_, i) => CSSLOT_ALTERNATE_CODEDIRECTORIES + i)];

// The CodeDirectories of a SuperBlob's `blobs` (slot 0, then the alternates
// up to the first gap, as macOS reads them) as [{ cd, fields }], skipping
// none: a blob that is no CodeDirectory gives fields null.
export function codeDirectories(blobs) {
  const found = [];
  for (const slot of CODE_DIRECTORY_SLOTS) {
    const cd = blobs.get(slot);
    if (cd === undefined) break;
    found.push({ cd, fields: readCodeDirectory(cd) });
  }
  return found;
}

// The strongest of the hash types `types`, or undefined.
export function bestHashType(types) {
  return HASH_PRIORITY.find((type) => types.includes(type));
}

// The CodeDirectory that names the code: the one of strongest known hash
// type, { cd, fields }, or null.
export function bestCodeDirectory(blobs) {
  const known = codeDirectories(blobs).filter(({ fields }) => fields !== null);
  const type = bestHashType(known.map(({ fields }) => fields.hashType));
  return known.find(({ fields }) => fields.hashType === type) ?? null;
}

// The CDHash of a CodeDirectory: its hash by its own hash type, cut to 20
// bytes.
export function cdHash(cd) {
  const fields = readCodeDirectory(cd);
  const type = fields !== null && HASH_TYPES.has(fields.hashType) ? fields.hashType : CS_HASHTYPE_SHA256;
  return digestOf(type, cd).subarray(0, 20);
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest();

// A requirement set with no requirements: what an ad hoc signature binds.
export function emptyRequirements() {
  const blob = Buffer.alloc(12);
  blob.writeUInt32BE(CSMAGIC_REQUIREMENTS, 0);
  blob.writeUInt32BE(12, 4);
  blob.writeUInt32BE(0, 8);
  return blob;
}

// The length of the CodeDirectory that codeDirectory() writes.
export function codeDirectorySize({
  identifier, teamId = null, runtime = null, nSpecialSlots, nCodeSlots, hashType = CS_HASHTYPE_SHA256,
}) {
  return (runtime === null ? CD_HEADER_SIZE : CD_HEADER_SIZE_RUNTIME) + Buffer.byteLength(identifier) + 1 +
    (teamId === null ? 0 : Buffer.byteLength(teamId) + 1) + (nSpecialSlots + nCodeSlots) * HASH_TYPES.get(hashType).size;
}

// A CodeDirectory with 4 KiB pages, SHA-256 unless `hashType` says SHA-1
// (CS_HASHTYPE_SHA1), which codesign adds for code older systems run.
//   code           the bytes it covers: everything before the signature
//   special        the bytes each special slot 1..n binds (a file beside
//                  the code or a blob of the signature), null for an
//                  unbound slot; hashed here by the directory's own type
//   execSeg        { base, limit, flags } of the __TEXT segment
//   teamId         the team ID of a Developer ID signature, or null
//   runtime        the hardened runtime's version (the SDK the code was
//                  built with), or null for version 0x20400
export function codeDirectory({
  identifier, flags, code, special, execSeg, teamId = null, runtime = null, hashType = CS_HASHTYPE_SHA256,
}) {
  const hashSize = HASH_TYPES.get(hashType).size;
  const pageSize = 2 ** PAGE_SHIFT;
  const nCodeSlots = Math.ceil(code.length / pageSize);
  const nSpecialSlots = special.length;
  const size = codeDirectorySize({ identifier, teamId, runtime, nSpecialSlots, nCodeSlots, hashType });
  const cd = Buffer.alloc(size);
  const identOffset = runtime === null ? CD_HEADER_SIZE : CD_HEADER_SIZE_RUNTIME;
  const teamOffset = identOffset + Buffer.byteLength(identifier) + 1;
  const hashOffset = teamOffset + (teamId === null ? 0 : Buffer.byteLength(teamId) + 1) + nSpecialSlots * hashSize;
  cd.writeUInt32BE(CSMAGIC_CODEDIRECTORY, 0);
  cd.writeUInt32BE(size, 4);
  cd.writeUInt32BE(runtime === null ? CD_VERSION : CD_VERSION_RUNTIME, 8);
  cd.writeUInt32BE(flags >>> 0, 12);
  cd.writeUInt32BE(hashOffset, 16);
  cd.writeUInt32BE(identOffset, 20);
  cd.writeUInt32BE(nSpecialSlots, 24);
  cd.writeUInt32BE(nCodeSlots, 28);
  cd.writeUInt32BE(code.length, 32);
  cd[36] = hashSize;
  cd[37] = hashType;
  cd[38] = 0; // platform: not Apple's own
  cd[39] = PAGE_SHIFT;
  // spare2, scatterOffset, spare3 and codeLimit64 stay zero.
  if (teamId !== null) cd.writeUInt32BE(teamOffset, 48);
  cd.writeBigUInt64BE(BigInt(execSeg.base), 64);
  cd.writeBigUInt64BE(BigInt(execSeg.limit), 72);
  cd.writeBigUInt64BE(BigInt(execSeg.flags), 80);
  // preEncryptOffset stays zero.
  if (runtime !== null) cd.writeUInt32BE(runtime >>> 0, 88);
  cd.write(identifier, identOffset, 'utf8');
  if (teamId !== null) cd.write(teamId, teamOffset, 'utf8');
  special.forEach((bytes, i) => {
    if (bytes !== null) digestOf(hashType, bytes).copy(cd, hashOffset - (i + 1) * hashSize);
  });
  for (let i = 0; i < nCodeSlots; ++i) {
    digestOf(hashType, code.subarray(i * pageSize, (i + 1) * pageSize)).copy(cd, hashOffset + i * hashSize);
  }
  return cd;
}

// The team ID a CodeDirectory names, or null.
export function codeDirectoryTeamId(cd, fields) {
  if (fields.version < 0x20200 || cd.length < 52) return null;
  const at = cd.readUInt32BE(48);
  if (at === 0 || at >= cd.length) return null;
  const end = cd.indexOf(0, at);
  return cd.toString('utf8', at, end === -1 ? cd.length : end);
}

// The SuperBlob of `entries`, [type, blob] pairs in slot order: an embedded
// signature, or under `magic` another blob of the same index form (a
// requirement set).
export function superBlob(entries, magic = CSMAGIC_EMBEDDED_SIGNATURE) {
  const header = Buffer.alloc(12 + entries.length * 8);
  header.writeUInt32BE(magic, 0);
  header.writeUInt32BE(entries.length, 8);
  let offset = header.length;
  entries.forEach(([type, blob], i) => {
    header.writeUInt32BE(type >>> 0, 12 + i * 8);
    header.writeUInt32BE(offset, 16 + i * 8);
    offset += blob.length;
  });
  header.writeUInt32BE(offset, 4);
  return Buffer.concat([header, ...entries.map(([, blob]) => blob)]);
}
