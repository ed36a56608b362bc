// Code signatures of one Mach-O file written in Node.js, on any platform:
// what `codesign --sign -` makes (ad hoc), and what `codesign --sign
// "Developer ID Application: ..." --options runtime --timestamp` makes (a
// Developer ID signature: hardened runtime, team ID, the designated
// requirement, entitlements, a CMS signature with a secure timestamp).
// The old signature is dropped, LC_CODE_SIGNATURE and __LINKEDIT are set to
// the new one's size (grown or shrunk), and the page hashes are taken over
// those final header bytes. One SHA-256 CodeDirectory, as codesign writes
// for code that needs macOS 11 or later. Thin and fat files; each slice of
// a fat file gets a signature of its own.
//
// An ad hoc signature is a function of the input bytes. A Developer ID one
// is not: its CMS holds the signing time and a timestamp token, whose size
// is known only once the time-stamp authority answered. Room for it is
// reserved before the pages are hashed, since the header that records the
// signature's size is hashed too; should the CMS outgrow it, the slice is
// signed again with the room it needed.

import {
  codeDirectory, codeDirectorySize, CS_ADHOC, CS_EXECSEG_MAIN_BINARY, CS_RUNTIME, CSMAGIC_BLOBWRAPPER,
  CSSLOT_CODEDIRECTORY, CSSLOT_DER_ENTITLEMENTS, CSSLOT_ENTITLEMENTS, CSSLOT_REQUIREMENTS, CSSLOT_SIGNATURESLOT,
  CS_HASHTYPE_SHA256, emptyRequirements, sha256, superBlob, SignatureError,
} from '../macos/code-signature.mjs';
import { signCodeDirectories } from './cms.mjs';
import { derEntitlementsBlob, entitlementsBlob } from '../macos/entitlements.mjs';
import {
  FAT_MAGIC, LC_BUILD_VERSION, LC_CODE_SIGNATURE, LC_SEGMENT_64, LC_VERSION_MIN_MACOSX, MH_MAGIC_64,
} from '../macos/macho.mjs';
import { designatedRequirementSet, developerIdRequirement } from '../macos/requirements.mjs';

const MH_EXECUTE = 2;
// arm64 maps 16 KiB pages; a segment's size in memory is a whole number of them.
const VM_PAGE = 0x4000;

const align = (n, to) => Math.ceil(n / to) * to;

function segmentName(buf, at) {
  const raw = buf.subarray(at + 8, at + 24);
  const end = raw.indexOf(0);
  return raw.toString('latin1', 0, end === -1 ? 16 : end);
}

// The load commands that signing rewrites, of the 64-bit slice in `buf`.
function layout(buf) {
  if (buf.length < 32 || buf.readUInt32LE(0) !== MH_MAGIC_64) {
    throw new SignatureError('only 64-bit little-endian Mach-O slices can be signed');
  }
  const filetype = buf.readUInt32LE(12);
  const ncmds = buf.readUInt32LE(16);
  const sizeofcmds = buf.readUInt32LE(20);
  const first = 32;
  if (first + sizeofcmds > buf.length) throw new SignatureError('load commands overrun the file');
  const out = { filetype, ncmds, sizeofcmds, text: null, linkedit: null, signature: null, firstData: buf.length, sdk: 0 };
  let at = first;
  for (let i = 0; i < ncmds; ++i) {
    const cmd = buf.readUInt32LE(at);
    const cmdsize = buf.readUInt32LE(at + 4);
    if (cmdsize < 8 || at + cmdsize > first + sizeofcmds) throw new SignatureError(`load command ${i} overruns the header`);
    if (cmd === LC_SEGMENT_64) {
      const seg = {
        at, name: segmentName(buf, at),
        vmsize: Number(buf.readBigUInt64LE(at + 32)),
        fileoff: Number(buf.readBigUInt64LE(at + 40)),
        filesize: Number(buf.readBigUInt64LE(at + 48)),
      };
      if (seg.name === '__TEXT') out.text = seg;
      if (seg.name === '__LINKEDIT') out.linkedit = seg;
      // Where the first section's bytes begin bounds the room for commands.
      const nsects = buf.readUInt32LE(at + 64);
      for (let s = 0; s < nsects; ++s) {
        const offset = buf.readUInt32LE(at + 72 + s * 80 + 48);
        if (offset !== 0) out.firstData = Math.min(out.firstData, offset);
      }
    } else if (cmd === LC_BUILD_VERSION) {
      out.sdk = buf.readUInt32LE(at + 16);
    } else if (cmd === LC_VERSION_MIN_MACOSX) {
      out.sdk ||= buf.readUInt32LE(at + 12);
    } else if (cmd === LC_CODE_SIGNATURE) {
      out.signature = { at, dataoff: buf.readUInt32LE(at + 8), datasize: buf.readUInt32LE(at + 12) };
    }
    at += cmdsize;
  }
  if (out.text === null) throw new SignatureError('has no __TEXT segment');
  if (out.linkedit === null) throw new SignatureError('has no __LINKEDIT segment');
  return out;
}

// The signature of the thin 64-bit Mach-O `buf` but for its CMS: { cd,
// assemble(cms) } where assemble gives the signed file's bytes.
//   identifier  the signature's identifier
//   special     hashes of the files it binds: { 1: Info.plist, 3: CodeResources }
//   blobs       [slot, blob] pairs beside the CodeDirectory: the
//               requirement set (slot 2), entitlements (5, 7)
//   developer   { teamId } for a Developer ID signature (hardened runtime),
//               or null for an ad hoc one
//   cmsRoom     bytes reserved for the CMS signature
function planSlice(buf, { identifier, special = {}, blobs, developer = null, cmsRoom = 0 }) {
  const l = layout(buf);
  const linkeditEnd = l.linkedit.fileoff + l.linkedit.filesize;
  let codeLength;
  let cmdAt;
  if (l.signature !== null) {
    if (l.signature.dataoff < l.linkedit.fileoff || l.signature.dataoff > linkeditEnd) {
      throw new SignatureError('its code signature is not inside __LINKEDIT');
    }
    codeLength = l.signature.dataoff;
    cmdAt = l.signature.at;
  } else {
    if (linkeditEnd !== buf.length) throw new SignatureError('__LINKEDIT does not end the file');
    cmdAt = 32 + l.sizeofcmds;
    if (cmdAt + 16 > l.firstData) throw new SignatureError('has no room for LC_CODE_SIGNATURE in its header');
    // The signature starts on a 16-byte boundary, as codesign places it.
    codeLength = align(buf.length, 16);
  }

  // Special slots 1..n: bound files and the blobs beside the CodeDirectory.
  const bound = new Map(Object.entries(special).map(([slot, hash]) => [Number(slot), hash]));
  for (const [slot, blob] of blobs) bound.set(slot, sha256(blob));
  const slots = Array.from({ length: Math.max(...bound.keys()) }, (_, i) => bound.get(i + 1) ?? null);
  const teamId = developer?.teamId ?? null;
  const runtime = developer === null ? null : l.sdk;
  const cdSize = codeDirectorySize({
    identifier, teamId, runtime, nSpecialSlots: slots.length, nCodeSlots: Math.ceil(codeLength / 4096),
  });
  const blobBytes = blobs.reduce((n, [, blob]) => n + blob.length, 0);
  const sigSize = align(12 + (blobs.length + 2) * 8 + cdSize + blobBytes + 8 + cmsRoom, 16);

  // The signed file in one allocation (a runtime is some 150 MB: every copy
  // counts): the code, then the signature in place.
  const out = Buffer.allocUnsafe(codeLength + sigSize);
  const copied = buf.copy(out, 0, 0, codeLength);
  out.fill(0, copied, codeLength);
  const code = out.subarray(0, codeLength);
  if (l.signature === null) {
    code.writeUInt32LE(l.ncmds + 1, 16);
    code.writeUInt32LE(l.sizeofcmds + 16, 20);
    code.writeUInt32LE(LC_CODE_SIGNATURE, cmdAt);
    code.writeUInt32LE(16, cmdAt + 4);
  }

  // The header as it will be, before the pages are hashed.
  code.writeUInt32LE(code.length, cmdAt + 8);
  code.writeUInt32LE(sigSize, cmdAt + 12);
  const filesize = code.length + sigSize - l.linkedit.fileoff;
  code.writeBigUInt64LE(BigInt(filesize), l.linkedit.at + 48);
  code.writeBigUInt64LE(BigInt(Math.max(l.linkedit.vmsize, align(filesize, VM_PAGE))), l.linkedit.at + 32);

  const cd = codeDirectory({
    identifier,
    flags: developer === null ? CS_ADHOC : CS_RUNTIME,
    code,
    special: slots,
    execSeg: {
      base: l.text.fileoff, limit: l.text.filesize,
      flags: l.filetype === MH_EXECUTE ? CS_EXECSEG_MAIN_BINARY : 0,
    },
    teamId,
    runtime,
  });
  const assemble = (cms) => {
    if (cms.length > cmsRoom) return null;
    const wrapper = Buffer.alloc(8);
    wrapper.writeUInt32BE(CSMAGIC_BLOBWRAPPER, 0);
    wrapper.writeUInt32BE(8 + cms.length, 4);
    const sig = superBlob([
      [CSSLOT_CODEDIRECTORY, cd], ...blobs, [CSSLOT_SIGNATURESLOT, Buffer.concat([wrapper, cms])],
    ]);
    sig.copy(out, codeLength);
    out.fill(0, codeLength + sig.length);
    return out;
  };
  return { cd, assemble };
}

// A copy of the thin 64-bit Mach-O `buf` with a fresh ad hoc signature: an
// empty requirement set and an empty CMS wrapper, as codesign writes.
function adhocSlice(buf, { identifier, special = {} }) {
  const plan = planSlice(buf, { identifier, special, blobs: [[CSSLOT_REQUIREMENTS, emptyRequirements()]] });
  return plan.assemble(Buffer.alloc(0));
}

// Room for the CMS beyond its certificates: attributes, the signature
// value and a timestamp token (Apple's, with its three certificates, takes
// about 4.5 KiB).
const CMS_ROOM = 16384;

// A copy of the thin 64-bit Mach-O `buf` with a Developer ID signature.
async function developerIdSlice(buf, options) {
  const { identifier, special, identity, entitlements = null, signingTime, timestamp } = options;
  const blobs = [[CSSLOT_REQUIREMENTS, designatedRequirementSet(developerIdRequirement(identifier, identity.teamId))]];
  if (entitlements !== null) {
    blobs.push([CSSLOT_ENTITLEMENTS, entitlementsBlob(entitlements)], [CSSLOT_DER_ENTITLEMENTS, derEntitlementsBlob(entitlements)]);
  }
  let cmsRoom = identity.chain.reduce((n, der) => n + der.length, 0) + CMS_ROOM;
  for (;;) {
    const plan = planSlice(buf, { identifier, special, blobs, developer: { teamId: identity.teamId }, cmsRoom });
    const cms = await signCodeDirectories([{ cd: plan.cd, hashType: CS_HASHTYPE_SHA256 }], identity, { signingTime, timestamp });
    const signed = plan.assemble(cms);
    if (signed !== null) return signed;
    cmsRoom = cms.length + 1024;
  }
}

// The slices of a fat file: [{ start, size, alignment }].
function fatSlices(buf) {
  const count = buf.readUInt32BE(4);
  return Array.from({ length: count }, (_, i) => {
    const at = 8 + i * 20;
    return { start: buf.readUInt32BE(at + 8), size: buf.readUInt32BE(at + 12), alignment: 2 ** buf.readUInt32BE(at + 16) };
  });
}

// The fat file `buf` with its slices replaced by `signed`, each laid out
// again at its own alignment.
function fatOf(buf, signed) {
  const slices = fatSlices(buf);
  const header = Buffer.from(buf.subarray(0, 8 + slices.length * 20));
  const parts = [header];
  let offset = header.length;
  slices.forEach(({ alignment }, i) => {
    const place = align(offset, alignment);
    parts.push(Buffer.alloc(place - offset), signed[i]);
    header.writeUInt32BE(place, 8 + i * 20 + 8);
    header.writeUInt32BE(signed[i].length, 8 + i * 20 + 12);
    offset = place + signed[i].length;
  });
  return Buffer.concat(parts);
}

const isFat = (buf) => buf.length >= 8 && buf.readUInt32BE(0) === FAT_MAGIC;
const sliceBytes = (buf) => fatSlices(buf).map(({ start, size }) => buf.subarray(start, start + size));

// A copy of the Mach-O file `buf`, thin or fat, with every slice signed ad
// hoc. Throws SignatureError for a file it cannot sign.
export function adhocSign(buf, options) {
  if (!isFat(buf)) return adhocSlice(buf, options);
  return fatOf(buf, sliceBytes(buf).map((slice) => adhocSlice(slice, options)));
}

// A copy of the Mach-O file `buf`, thin or fat, with every slice signed
// with a Developer ID, hardened runtime and a secure timestamp.
//   identifier    the signature's identifier
//   special       hashes of the files it binds (see planSlice)
//   identity      { key, chain, teamId } (identity.mjs)
//   entitlements  the XML entitlements to carry, or null
//   timestamp     async (hash) => token DER (timestamp.mjs), or null
//   signingTime   the time the CMS states (default: now)
export async function developerIdSign(buf, options) {
  const opts = { signingTime: new Date(), timestamp: null, special: {}, ...options };
  if (!isFat(buf)) return developerIdSlice(buf, opts);
  const signed = [];
  for (const slice of sliceBytes(buf)) signed.push(await developerIdSlice(slice, opts));
  return fatOf(buf, signed);
}
