// Ad hoc code signatures written in Node.js, on any platform: what
// `codesign --sign -` makes, without the Apple tool. The old signature is
// dropped, LC_CODE_SIGNATURE and __LINKEDIT are set to the new one's size
// (grown or shrunk), and the page hashes are taken over those final header
// bytes. The same input always gives the same bytes.

import {
  codeDirectory, codeDirectorySize, CS_ADHOC, CS_EXECSEG_MAIN_BINARY, CSSLOT_CODEDIRECTORY,
  CSSLOT_REQUIREMENTS, CSSLOT_SIGNATURESLOT, emptyRequirements, emptySignatureWrapper, sha256,
  superBlob, SignatureError,
} from './code-signature.mjs';
import { FAT_MAGIC, LC_CODE_SIGNATURE, LC_SEGMENT_64, MH_MAGIC_64 } from './macho.mjs';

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
  const out = { filetype, ncmds, sizeofcmds, text: null, linkedit: null, signature: null, firstData: buf.length };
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
    } else if (cmd === LC_CODE_SIGNATURE) {
      out.signature = { at, dataoff: buf.readUInt32LE(at + 8), datasize: buf.readUInt32LE(at + 12) };
    }
    at += cmdsize;
  }
  if (out.text === null) throw new SignatureError('has no __TEXT segment');
  if (out.linkedit === null) throw new SignatureError('has no __LINKEDIT segment');
  return out;
}

// A copy of the thin 64-bit Mach-O `buf` with a fresh ad hoc signature.
//   identifier  the signature's identifier
//   special     hashes for special slots: { 1: Info.plist, 3: CodeResources }
function signSlice(buf, { identifier, special = {} }) {
  const l = layout(buf);
  const linkeditEnd = l.linkedit.fileoff + l.linkedit.filesize;
  let code;
  let cmdAt;
  if (l.signature !== null) {
    if (l.signature.dataoff < l.linkedit.fileoff || l.signature.dataoff > linkeditEnd) {
      throw new SignatureError('its code signature is not inside __LINKEDIT');
    }
    code = Buffer.from(buf.subarray(0, l.signature.dataoff));
    cmdAt = l.signature.at;
  } else {
    if (linkeditEnd !== buf.length) throw new SignatureError('__LINKEDIT does not end the file');
    const end = 32 + l.sizeofcmds;
    if (end + 16 > l.firstData) throw new SignatureError('has no room for LC_CODE_SIGNATURE in its header');
    // The signature starts on a 16-byte boundary, as codesign places it.
    code = Buffer.concat([buf, Buffer.alloc(align(buf.length, 16) - buf.length)]);
    code.writeUInt32LE(l.ncmds + 1, 16);
    code.writeUInt32LE(l.sizeofcmds + 16, 20);
    code.writeUInt32LE(LC_CODE_SIGNATURE, end);
    code.writeUInt32LE(16, end + 4);
    cmdAt = end;
  }

  const requirements = emptyRequirements();
  const slots = [special[1] ?? null, sha256(requirements)];
  if (special[3] !== undefined) slots.push(special[3]);
  const cdSize = codeDirectorySize({
    identifier, nSpecialSlots: slots.length, nCodeSlots: Math.ceil(code.length / 4096),
  });
  const sigSize = align(12 + 3 * 8 + cdSize + requirements.length + 8, 16);

  // The header as it will be, before the pages are hashed.
  code.writeUInt32LE(code.length, cmdAt + 8);
  code.writeUInt32LE(sigSize, cmdAt + 12);
  const filesize = code.length + sigSize - l.linkedit.fileoff;
  code.writeBigUInt64LE(BigInt(filesize), l.linkedit.at + 48);
  code.writeBigUInt64LE(BigInt(Math.max(l.linkedit.vmsize, align(filesize, VM_PAGE))), l.linkedit.at + 32);

  const cd = codeDirectory({
    identifier,
    flags: CS_ADHOC,
    code,
    special: slots,
    execSeg: {
      base: l.text.fileoff, limit: l.text.filesize,
      flags: l.filetype === MH_EXECUTE ? CS_EXECSEG_MAIN_BINARY : 0,
    },
  });
  const sig = superBlob([
    [CSSLOT_CODEDIRECTORY, cd], [CSSLOT_REQUIREMENTS, requirements], [CSSLOT_SIGNATURESLOT, emptySignatureWrapper()],
  ]);
  return Buffer.concat([code, sig, Buffer.alloc(sigSize - sig.length)]);
}

// A copy of the Mach-O file `buf`, thin or fat, with every slice signed ad
// hoc. Throws SignatureError for a file it cannot sign.
export function adhocSign(buf, options) {
  if (buf.length >= 8 && buf.readUInt32BE(0) === FAT_MAGIC) return signFat(buf, options);
  return signSlice(buf, options);
}

// Each slice signed and laid out again at its own alignment.
function signFat(buf, options) {
  const count = buf.readUInt32BE(4);
  const header = Buffer.from(buf.subarray(0, 8 + count * 20));
  const parts = [header];
  let offset = header.length;
  for (let i = 0; i < count; ++i) {
    const at = 8 + i * 20;
    const start = buf.readUInt32BE(at + 8);
    const size = buf.readUInt32BE(at + 12);
    const alignment = 2 ** buf.readUInt32BE(at + 16);
    const signed = signSlice(buf.subarray(start, start + size), options);
    const place = align(offset, alignment);
    parts.push(Buffer.alloc(place - offset), signed);
    header.writeUInt32BE(place, at + 8);
    header.writeUInt32BE(signed.length, at + 12);
    offset = place + signed.length;
  }
  return Buffer.concat(parts);
}
