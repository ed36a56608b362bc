// Code signatures of one Mach-O file written in Node.js, on any platform:
// what `codesign --sign -` makes (ad hoc), and what `codesign --sign
// "Developer ID Application: ..." --options runtime --timestamp` makes (a
// Developer ID signature: hardened runtime, team ID, the designated
// requirement, entitlements, a CMS signature with a secure timestamp).
// The old signature is dropped, LC_CODE_SIGNATURE and __LINKEDIT are set to
// the new one's size (grown or shrunk), and the page hashes are taken over
// those final header bytes. A SHA-256 CodeDirectory; for a file with a
// slice whose minimum macOS is older than 10.11.4, in every slice a SHA-1
// one in slot 0 and the SHA-256 one in the first alternate slot, as codesign
// writes them (hashTypesFor). Thin and fat files; each slice of a fat file
// gets a signature of its own. The file is read through the one Mach-O
// model (macos/macho.mjs).
//
// An ad hoc signature is a function of the input bytes. A Developer ID one
// is not: its CMS holds the signing time and a timestamp token, whose size
// is known only once the time-stamp authority answered. Room for it is
// reserved before the pages are hashed, since the header that records the
// signature's size is hashed too; should the CMS outgrow it, the slice is
// signed again with the room it needed.

import {
  codeDirectory, codeDirectorySize, CS_ADHOC, CS_EXECSEG_MAIN_BINARY, CS_RUNTIME,
  CSMAGIC_BLOBWRAPPER, CSSLOT_ALTERNATE_CODEDIRECTORIES, CSSLOT_CODEDIRECTORY, CSSLOT_DER_ENTITLEMENTS,
  CSSLOT_ENTITLEMENTS, CSSLOT_REQUIREMENTS, CSSLOT_SIGNATURESLOT, emptyRequirements, superBlob, SignatureError,
} from '../macos/code-signature.mjs';
import { signCodeDirectories } from './cms.mjs';
import { derEntitlementsBlob, entitlementsBlob } from '../macos/entitlements.mjs';
import {
  LC_CODE_SIGNATURE, MachOError, MH_EXECUTE, MH_HEADER_64, MH_MAGIC_64, packVersion, readMachO, segmentOf, sliceBytes,
} from '../macos/macho.mjs';
import { hashTypesFor, notaryProblems } from '../macos/macho-checks.mjs';
import { designatedRequirementSet, developerIdRequirement } from '../macos/requirements.mjs';

// arm64 maps 16 KiB pages; a segment's size in memory is a whole number of them.
const VM_PAGE = 0x4000;
const PAGE = 4096;

const align = (n, to) => Math.ceil(n / to) * to;

// The model of the Mach-O file `buf`; SignatureError when it is none.
function modelOf(buf) {
  try {
    return readMachO(buf);
  } catch (err) {
    if (err instanceof MachOError) throw new SignatureError(`is not a readable Mach-O file (${err.message})`);
    throw err;
  }
}

// What signing needs of `slice`, or SignatureError.
function signable(slice) {
  if (slice.magic !== MH_MAGIC_64) throw new SignatureError('only 64-bit little-endian Mach-O slices can be signed');
  const text = segmentOf(slice, '__TEXT');
  const linkedit = segmentOf(slice, '__LINKEDIT');
  if (text === undefined) throw new SignatureError('has no __TEXT segment');
  if (linkedit === undefined) throw new SignatureError('has no __LINKEDIT segment');
  return { text, linkedit };
}

// The signature of the thin 64-bit Mach-O `buf`, read as `slice`, but for
// its CMS: { directories, assemble(cms) } where directories are the
// CodeDirectories ([{ cd, hashType }], slot 0 first) and assemble gives the
// signed slice's bytes.
//   identifier  the signature's identifier
//   bound       the files it binds: { 1: Info.plist, 3: CodeResources } (bytes)
//   blobs       [slot, blob] pairs beside the CodeDirectory: the
//               requirement set (slot 2), entitlements (5, 7)
//   developer   { teamId } for a Developer ID signature (hardened runtime),
//               or null for an ad hoc one
//   cmsRoom     bytes reserved for the CMS signature
//   hashTypes   those of its CodeDirectories, the first for slot 0: the
//               whole file's (hashTypesFor)
function planSlice(buf, slice, { identifier, bound = {}, blobs, developer = null, cmsRoom = 0, hashTypes }) {
  const { text, linkedit } = signable(slice);
  const linkeditEnd = linkedit.fileoff + linkedit.filesize;
  let codeLength;
  let cmdAt;
  if (slice.codeSignature !== null) {
    if (slice.codeSignature.offset < linkedit.fileoff || slice.codeSignature.offset > linkeditEnd) {
      throw new SignatureError('its code signature is not inside __LINKEDIT');
    }
    codeLength = slice.codeSignature.offset;
    cmdAt = slice.codeSignature.at;
  } else {
    if (linkeditEnd !== buf.length) throw new SignatureError('__LINKEDIT does not end the file');
    cmdAt = MH_HEADER_64 + slice.sizeofcmds;
    if (cmdAt + 16 > slice.firstData) throw new SignatureError('has no room for LC_CODE_SIGNATURE in its header');
    // The signature starts on a 16-byte boundary, as codesign places it.
    codeLength = align(buf.length, 16);
  }

  // Special slots 1..n: bound files and the blobs beside the CodeDirectory.
  const special = new Map(Object.entries(bound).map(([slot, bytes]) => [Number(slot), bytes]));
  for (const [slot, blob] of blobs) special.set(slot, blob);
  const slots = Array.from({ length: Math.max(...special.keys()) }, (_, i) => special.get(i + 1) ?? null);
  const teamId = developer?.teamId ?? null;
  // The hardened runtime's version is the SDK the code was built with.
  const runtime = developer === null ? null : packVersion(slice.sdk ?? [0]);
  const cdBytes = hashTypes.reduce((n, hashType) => n + codeDirectorySize({
    identifier, teamId, runtime, nSpecialSlots: slots.length, nCodeSlots: Math.ceil(codeLength / PAGE), hashType,
  }), 0);
  const blobBytes = blobs.reduce((n, [, blob]) => n + blob.length, 0);
  const count = blobs.length + hashTypes.length + 1;
  const sigSize = align(12 + count * 8 + cdBytes + blobBytes + 8 + cmsRoom, 16);

  // The signed file in one allocation (a runtime is some 150 MB: every copy
  // counts): the code, then the signature in place.
  const out = Buffer.allocUnsafe(codeLength + sigSize);
  const copied = buf.copy(out, 0, 0, codeLength);
  out.fill(0, copied, codeLength);
  const code = out.subarray(0, codeLength);
  if (slice.codeSignature === null) {
    code.writeUInt32LE(slice.ncmds + 1, 16);
    code.writeUInt32LE(slice.sizeofcmds + 16, 20);
    code.writeUInt32LE(LC_CODE_SIGNATURE, cmdAt);
    code.writeUInt32LE(16, cmdAt + 4);
  }

  // The header as it will be, before the pages are hashed.
  code.writeUInt32LE(code.length, cmdAt + 8);
  code.writeUInt32LE(sigSize, cmdAt + 12);
  const filesize = code.length + sigSize - linkedit.fileoff;
  code.writeBigUInt64LE(BigInt(filesize), linkedit.at + 48);
  code.writeBigUInt64LE(BigInt(Math.max(linkedit.vmsize, align(filesize, VM_PAGE))), linkedit.at + 32);

  const directories = hashTypes.map((hashType) => ({
    hashType,
    cd: codeDirectory({
      identifier,
      flags: developer === null ? CS_ADHOC : CS_RUNTIME,
      code,
      special: slots,
      execSeg: { base: text.fileoff, limit: text.filesize, flags: slice.filetype === MH_EXECUTE ? CS_EXECSEG_MAIN_BINARY : 0 },
      teamId,
      runtime,
      hashType,
    }),
  }));
  // The first CodeDirectory in slot 0, the others in the alternate slots.
  const [primary, ...alternates] = directories;
  const assemble = (cms) => {
    if (cms.length > cmsRoom) return null;
    const wrapper = Buffer.alloc(8);
    wrapper.writeUInt32BE(CSMAGIC_BLOBWRAPPER, 0);
    wrapper.writeUInt32BE(8 + cms.length, 4);
    const sig = superBlob([
      [CSSLOT_CODEDIRECTORY, primary.cd], ...blobs,
      ...alternates.map(({ cd }, i) => [CSSLOT_ALTERNATE_CODEDIRECTORIES + i, cd]),
      [CSSLOT_SIGNATURESLOT, Buffer.concat([wrapper, cms])],
    ]);
    sig.copy(out, codeLength);
    out.fill(0, codeLength + sig.length);
    return out;
  };
  return { directories, assemble };
}

// A copy of the thin 64-bit Mach-O `buf` (read as `slice`) with a fresh ad
// hoc signature: an empty requirement set and an empty CMS wrapper, as
// codesign writes.
function adhocSlice(buf, slice, { identifier, bound = {}, hashTypes }) {
  const plan = planSlice(buf, slice, { identifier, bound, hashTypes, blobs: [[CSSLOT_REQUIREMENTS, emptyRequirements()]] });
  return plan.assemble(Buffer.alloc(0));
}

// Room for the CMS beyond its certificates: attributes, the signature
// value and a timestamp token (Apple's, with its three certificates, takes
// about 4.5 KiB).
const CMS_ROOM = 16384;

// A copy of the thin 64-bit Mach-O `buf` (read as `slice`) with a Developer
// ID signature. Code the notary service would refuse for its age is refused
// here, before anything is uploaded.
async function developerIdSlice(buf, slice, options) {
  const { identifier, bound, identity, entitlements = null, signingTime, timestamp, hashTypes } = options;
  const old = notaryProblems(slice);
  if (old.length > 0) throw new SignatureError(old[0]);
  const blobs = [[CSSLOT_REQUIREMENTS, designatedRequirementSet(developerIdRequirement(identifier, identity.teamId))]];
  if (entitlements !== null) {
    blobs.push([CSSLOT_ENTITLEMENTS, entitlementsBlob(entitlements)], [CSSLOT_DER_ENTITLEMENTS, derEntitlementsBlob(entitlements)]);
  }
  let cmsRoom = identity.chain.reduce((n, der) => n + der.length, 0) + CMS_ROOM;
  for (;;) {
    const plan = planSlice(buf, slice, { identifier, bound, blobs, developer: { teamId: identity.teamId }, cmsRoom, hashTypes });
    const cms = await signCodeDirectories(plan.directories, identity, { signingTime, timestamp });
    const signed = plan.assemble(cms);
    if (signed !== null) return signed;
    cmsRoom = cms.length + 1024;
  }
}

// The fat file `buf` (read as `macho`) with its slices replaced by
// `signed`, each laid out again at its own alignment.
function fatOf(buf, macho, signed) {
  const entry = macho.wide ? 32 : 20;
  const header = Buffer.from(buf.subarray(0, 8 + macho.slices.length * entry));
  const parts = [header];
  let offset = header.length;
  macho.slices.forEach((slice, i) => {
    const place = align(offset, slice.align);
    parts.push(Buffer.alloc(place - offset), signed[i]);
    const at = 8 + i * entry;
    if (macho.wide) {
      header.writeBigUInt64BE(BigInt(place), at + 8);
      header.writeBigUInt64BE(BigInt(signed[i].length), at + 16);
    } else {
      header.writeUInt32BE(place, at + 8);
      header.writeUInt32BE(signed[i].length, at + 12);
    }
    offset = place + signed[i].length;
  });
  return Buffer.concat(parts);
}

// `signSlice(bytes, slice)` of one slice of a fat file: the slice's own
// bytes, read with offsets from its start; a refusal names its architecture.
function inSlice(buf, slice, signSlice) {
  const named = (err) => {
    throw err instanceof SignatureError ? new SignatureError(`(${slice.cpu} slice) ${err.message}`) : err;
  };
  try {
    const out = signSlice(sliceBytes(buf, slice), { ...slice, base: 0 });
    return out instanceof Promise ? out.catch(named) : out;
  } catch (err) {
    return named(err);
  }
}

// A copy of the Mach-O file `buf`, thin or fat, with every slice signed ad
// hoc. Throws SignatureError for a file it cannot sign.
//   identifier  the signature's identifier
//   bound       the files it binds (see planSlice)
export function adhocSign(buf, options) {
  const macho = modelOf(buf);
  const opts = { ...options, hashTypes: hashTypesFor(macho) };
  if (!macho.fat) return adhocSlice(buf, macho.slices[0], opts);
  return fatOf(buf, macho, macho.slices.map((slice) => inSlice(buf, slice, (bytes, s) => adhocSlice(bytes, s, opts))));
}

// A copy of the Mach-O file `buf`, thin or fat, with every slice signed
// with a Developer ID, hardened runtime and a secure timestamp.
//   identifier    the signature's identifier
//   bound         the files it binds (see planSlice)
//   identity      { key, chain, teamId } (identity.mjs)
//   entitlements  the XML entitlements to carry, or null
//   timestamp     async (hash) => token DER (timestamp.mjs), or null
//   signingTime   the time the CMS states (default: now)
export async function developerIdSign(buf, options) {
  const macho = modelOf(buf);
  const opts = { signingTime: new Date(), timestamp: null, bound: {}, ...options, hashTypes: hashTypesFor(macho) };
  if (!macho.fat) return developerIdSlice(buf, macho.slices[0], opts);
  // One slice after another: each is one time-stamp request, and a slice
  // is signed again should its CMS outgrow the room reserved.
  const signed = [];
  for (const slice of macho.slices) {
    signed.push(await inSlice(buf, slice, (bytes, s) => developerIdSlice(bytes, s, opts)));
  }
  return fatOf(buf, macho, signed);
}
