// The one model of a Mach-O file, thin or fat (universal), that the builder's
// checks, the signer, the seal and the release check all read: for every
// slice its architecture, load commands, segments, where its first section's
// bytes begin, its minimum macOS and SDK, the libraries it links and where
// its code signature lies. Offsets inside a slice are relative to the
// slice's first byte, as the Mach-O header states them. The verdicts on
// that model live in macho-checks.mjs. A file is a Buffer, or a PartialFile
// (partial-file.mjs) of which the release check kept only what the model
// reads: every read goes through bytesAt().

import { isElf } from './binary-format.mjs';
import { readSuperBlob } from './code-signature.mjs';
import { PartialFile } from './partial-file.mjs';

const FAT_MAGIC = 0xcafebabe;
const FAT_MAGIC_64 = 0xcafebabf;
const MH_MAGIC = 0xfeedface;
export const MH_MAGIC_64 = 0xfeedfacf;
const MH_CIGAM = 0xcefaedfe;
const MH_CIGAM_64 = 0xcffaedfe;
export const MH_EXECUTE = 2;
export const MH_HEADER_64 = 32;

const CPU_NAMES = new Map([
  [0x0100000c, 'arm64'], [0x01000007, 'x86_64'], [7, 'i386'], [12, 'arm'],
  [18, 'ppc'], [0x01000012, 'ppc64'],
]);
export const CPU_TYPE_ARM64 = 0x0100000c;
const CPU_SUBTYPE_ARM64E = 2;
const CPU_TYPE_X86_64 = 0x01000007;
const CPU_SUBTYPE_X86_64_H = 8;

// Commands dyld must understand carry the top bit. JavaScript's `|` gives a
// signed 32-bit result, so `>>> 0` makes them the unsigned values that
// readUInt32LE returns.
const LC_REQ_DYLD = 0x80000000;
const LC_SYMTAB = 0x2;
const LC_LOAD_DYLIB = 0xc;
const LC_LOAD_WEAK_DYLIB = (0x18 | LC_REQ_DYLD) >>> 0;
const LC_REEXPORT_DYLIB = (0x1f | LC_REQ_DYLD) >>> 0;
const LC_LAZY_LOAD_DYLIB = 0x20;
const LC_LOAD_UPWARD_DYLIB = (0x23 | LC_REQ_DYLD) >>> 0;
const LC_RPATH = (0x1c | LC_REQ_DYLD) >>> 0;
const LC_SEGMENT_64 = 0x19;
export const LC_CODE_SIGNATURE = 0x1d;
const LC_VERSION_MIN_MACOSX = 0x24;
const LC_VERSION_MIN_IPHONEOS = 0x25;
const LC_VERSION_MIN_TVOS = 0x2f;
const LC_VERSION_MIN_WATCHOS = 0x30;
const LC_BUILD_VERSION = 0x32;
const LINKING_COMMANDS = new Set([
  LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB,
]);
export const PLATFORM_MACOS = 1;
export const PLATFORM_IOS = 2;
export const PLATFORM_TVOS = 3;
export const PLATFORM_WATCHOS = 4;
// The platform each of the older commands names.
const VERSION_MIN_PLATFORMS = new Map([
  [LC_VERSION_MIN_MACOSX, PLATFORM_MACOS], [LC_VERSION_MIN_IPHONEOS, PLATFORM_IOS],
  [LC_VERSION_MIN_TVOS, PLATFORM_TVOS], [LC_VERSION_MIN_WATCHOS, PLATFORM_WATCHOS],
]);

export class MachOError extends Error {}

// A read of a PartialFile where it kept nothing: `offset` and `length` say
// what was asked, for the reader that decides what to keep.
export class NotKeptError extends MachOError {
  constructor(what, offset, length) {
    super(`${what} (${length} bytes at ${offset}) is more than the release check keeps of a file`);
    this.offset = offset;
    this.length = length;
  }
}

// The `length` bytes at `offset` of `file` (a Buffer or a PartialFile).
// Throws MachOError when they lie beyond the file's end, NotKeptError when
// a PartialFile did not keep them.
export function bytesAt(file, offset, length, what) {
  need(file, offset, length, what);
  if (!(file instanceof PartialFile)) return file.subarray(offset, offset + length);
  const bytes = file.bytes(offset, length);
  if (bytes === null) throw new NotKeptError(what, offset, length);
  return bytes;
}

// The first bytes of `file`, as many as it has or kept: enough to tell
// what kind of binary it is (binaryKind, foreignBinary).
export const headOf = (file) => (file instanceof PartialFile ? file.prefix() : file);

// What kind of binary the first bytes announce: 'macho', 'fat', 'elf' or null.
export function binaryKind(file) {
  const head = headOf(file);
  if (head.length < 4) return null;
  if (isElf(head)) return 'elf';
  const le = head.readUInt32LE(0);
  if (le === MH_MAGIC_64 || le === MH_MAGIC || le === MH_CIGAM || le === MH_CIGAM_64) return 'macho';
  const be = head.readUInt32BE(0);
  if (be === FAT_MAGIC_64) return 'fat';
  // Java class files share the fat magic; their next word is a version >= 45.
  if (be === FAT_MAGIC && head.length >= 8) {
    const count = head.readUInt32BE(4);
    if (count > 0 && count < 45) return 'fat';
  }
  return null;
}

// Mach-O packs a version as xxxx.yy.zz in 32 bits; unpacked, it is an array
// for lib/shared/versions.mjs.
function unpackVersion(v) {
  return [v >>> 16, (v >>> 8) & 0xff, v & 0xff];
}

export function packVersion([major = 0, minor = 0, patch = 0]) {
  return ((major << 16) | (minor << 8) | patch) >>> 0;
}

export function need(buf, offset, length, what) {
  if (offset < 0 || offset + length > buf.length) throw new MachOError(`truncated ${what}`);
}

export function cString(buf, start, end) {
  const stop = buf.indexOf(0, start);
  return buf.toString('utf8', start, stop === -1 || stop > end ? end : stop);
}

function segmentName(buf, at) {
  return cString(buf, at + 8, at + 24);
}

// One architecture: its header, load commands and segments. `file` is the
// whole file; `base` where the slice begins, `align` its alignment in a fat
// file (a power of two) or null.
export function readSlice(file, base, size, align) {
  let buf = bytesAt(file, base, 28, 'Mach-O header');
  const magic = buf.readUInt32LE(0);
  const slice = {
    base, size, align, magic, cputype: null, cpusubtype: null, cpu: 'big-endian', filetype: null, is64: false,
    ncmds: 0, sizeofcmds: 0, platform: null, minos: null, sdk: null, dylibs: [], rpaths: [], symtab: null,
    codeSignature: null, segments: [], firstData: size,
  };
  if (magic === MH_CIGAM || magic === MH_CIGAM_64) return slice;
  if (magic !== MH_MAGIC_64 && magic !== MH_MAGIC) throw new MachOError('not a Mach-O slice');
  slice.is64 = magic === MH_MAGIC_64;
  slice.cputype = buf.readUInt32LE(4);
  slice.cpusubtype = buf.readUInt32LE(8) & 0x00ffffff;
  slice.filetype = buf.readUInt32LE(12);
  slice.ncmds = buf.readUInt32LE(16);
  slice.sizeofcmds = buf.readUInt32LE(20);
  slice.cpu = CPU_NAMES.get(slice.cputype) ?? `cpu ${slice.cputype}`;
  if (slice.cputype === CPU_TYPE_ARM64 && slice.cpusubtype === CPU_SUBTYPE_ARM64E) slice.cpu = 'arm64e';
  if (slice.cputype === CPU_TYPE_X86_64 && slice.cpusubtype === CPU_SUBTYPE_X86_64_H) slice.cpu = 'x86_64h';
  const first = slice.is64 ? MH_HEADER_64 : 28;
  need(file, base + first, slice.sizeofcmds, 'load commands');
  // The header and the load commands; offsets below are the slice's own.
  buf = bytesAt(file, base, first + slice.sizeofcmds, 'load commands');
  // The platform, minimum and SDK come from the first LC_BUILD_VERSION, or
  // without one from the first LC_VERSION_MIN_* command, as Apple's
  // Security framework reads them (MachOBase::version). A zippered library
  // names macOS first and Mac Catalyst second.
  let buildVersion = null;
  let versionMin = null;
  let rel = first;
  for (let i = 0; i < slice.ncmds; ++i) {
    const at = rel;
    need(buf, at, 8, 'load command');
    const cmd = buf.readUInt32LE(at);
    const cmdsize = buf.readUInt32LE(at + 4);
    if (cmdsize < 8 || rel + cmdsize > first + slice.sizeofcmds) throw new MachOError(`load command ${i} overruns the header`);
    const end = at + cmdsize;
    if (LINKING_COMMANDS.has(cmd)) {
      slice.dylibs.push(cString(buf, at + buf.readUInt32LE(at + 8), end));
    } else if (cmd === LC_RPATH) {
      slice.rpaths.push(cString(buf, at + buf.readUInt32LE(at + 8), end));
    } else if (cmd === LC_BUILD_VERSION) {
      buildVersion ??= { at, cmdsize };
    } else if (VERSION_MIN_PLATFORMS.has(cmd)) {
      versionMin ??= { at, cmdsize, cmd };
    } else if (cmd === LC_SYMTAB) {
      slice.symtab = {
        symoff: buf.readUInt32LE(at + 8), nsyms: buf.readUInt32LE(at + 12),
        stroff: buf.readUInt32LE(at + 16), strsize: buf.readUInt32LE(at + 20),
      };
    } else if (cmd === LC_CODE_SIGNATURE) {
      slice.codeSignature = { at: rel, offset: buf.readUInt32LE(at + 8), size: buf.readUInt32LE(at + 12) };
    } else if (cmd === LC_SEGMENT_64) {
      need(buf, at, 72, 'segment command');
      slice.segments.push({
        at: rel, name: segmentName(buf, at),
        vmsize: Number(buf.readBigUInt64LE(at + 32)),
        fileoff: Number(buf.readBigUInt64LE(at + 40)),
        filesize: Number(buf.readBigUInt64LE(at + 48)),
      });
      // Where the first section's bytes begin bounds the room for commands.
      const nsects = buf.readUInt32LE(at + 64);
      need(buf, at + 72, nsects * 80, 'section headers');
      for (let s = 0; s < nsects; ++s) {
        const offset = buf.readUInt32LE(at + 72 + s * 80 + 48);
        if (offset !== 0) slice.firstData = Math.min(slice.firstData, offset);
      }
    }
    rel += cmdsize;
  }
  // A command too short for its fields makes the file no Mach-O to Apple
  // (ENOEXEC).
  if (buildVersion !== null) {
    const { at, cmdsize } = buildVersion;
    if (cmdsize < 24) throw new MachOError('LC_BUILD_VERSION is cut short');
    slice.platform = buf.readUInt32LE(at + 8);
    slice.minos = unpackVersion(buf.readUInt32LE(at + 12));
    slice.sdk = unpackVersion(buf.readUInt32LE(at + 16));
  } else if (versionMin !== null) {
    const { at, cmdsize, cmd } = versionMin;
    if (cmdsize < 16) throw new MachOError('LC_VERSION_MIN command is cut short');
    slice.platform = VERSION_MIN_PLATFORMS.get(cmd);
    slice.minos = unpackVersion(buf.readUInt32LE(at + 8));
    slice.sdk = unpackVersion(buf.readUInt32LE(at + 12));
  }
  return slice;
}

// Where the slices of the Mach-O file `file` lie: { fat, wide (a fat file
// with 64-bit offsets), slices: [{ base, size, align }] }, from the fat
// header alone. Throws MachOError when the bytes are no Mach-O file or
// are cut short.
export function sliceTable(file) {
  const kind = binaryKind(file);
  if (kind === 'macho') return { fat: false, wide: false, slices: [{ base: 0, size: file.length, align: null }] };
  if (kind !== 'fat') throw new MachOError('not a Mach-O file');
  const head = bytesAt(file, 0, 8, 'fat header');
  const wide = head.readUInt32BE(0) === FAT_MAGIC_64;
  const count = head.readUInt32BE(4);
  const entry = wide ? 32 : 20;
  const buf = bytesAt(file, 8, count * entry, 'fat header');
  const slices = [];
  for (let i = 0; i < count; ++i) {
    const at = i * entry;
    const offset = wide ? Number(buf.readBigUInt64BE(at + 8)) : buf.readUInt32BE(at + 8);
    const size = wide ? Number(buf.readBigUInt64BE(at + 16)) : buf.readUInt32BE(at + 12);
    const align = 2 ** buf.readUInt32BE(at + (wide ? 24 : 16));
    need(file, offset, size, `fat slice ${i}`);
    slices.push({ base: offset, size, align });
  }
  return { fat: true, wide, slices };
}

// Reads a thin or fat Mach-O file (a Buffer or a PartialFile): { fat, wide
// (a fat file with 64-bit offsets), slices }. Throws MachOError when the
// bytes are not one or are cut short.
export function readMachO(file) {
  const { fat, wide, slices } = sliceTable(file);
  return { fat, wide, slices: slices.map(({ base, size, align }) => readSlice(file, base, size, align)) };
}

// The bytes of one slice.
export const sliceBytes = (buf, slice) => buf.subarray(slice.base, slice.base + slice.size);

// The segment of `slice` named `name`, or undefined.
export const segmentOf = (slice, name) => slice.segments.find((s) => s.name === name);

// The slice of architecture `cpu` ("arm64", "x86_64": the target's slices),
// or null. By name, so arm64e (for Apple's own code) and x86_64h (Haswell
// only) are not taken for the plain one every Mac of that kind runs.
export function sliceOf(macho, cpu) {
  return macho.slices.find((s) => s.cpu === cpu) ?? null;
}

// The bytes of the code signature of `slice` of `file`, as far as the file
// holds them (readSuperBlob judges what is cut short).
export function signatureBytes(file, slice) {
  const start = Math.min(slice.base + slice.codeSignature.offset, file.length);
  return bytesAt(file, start, Math.min(slice.codeSignature.size, file.length - start), 'code signature');
}

// The one slice of a thin file; a fat file must be asked by architecture.
function onlySlice(file) {
  const macho = readMachO(file);
  if (macho.fat) throw new MachOError('is a fat file: which slice?');
  return macho.slices[0];
}

// The SuperBlob of `slice` of `file` (by default the one slice of a thin
// file) as a Map of slot to blob, or null when it has none. Throws
// SignatureError for a broken index.
export function signatureBlobs(file, slice = onlySlice(file)) {
  if (slice === null || slice.codeSignature === null) return null;
  return readSuperBlob(signatureBytes(file, slice));
}
