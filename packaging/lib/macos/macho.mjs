// Reads what macOS looks at before it runs a Mach-O file: the architecture,
// the oldest macOS it was built for, the libraries it links, its embedded
// code signature and, for a Node.js add-on, the exported symbol that names
// its ABI. Thin and fat (universal) files; no library needed.

import * as path from 'node:path';

import { foreignBinary, isElf } from './binary-format.mjs';
import {
  CS_LINKER_SIGNED, CSSLOT_CODEDIRECTORY, CSSLOT_DER_ENTITLEMENTS, CSSLOT_ENTITLEMENTS, CSSLOT_INFOSLOT,
  CSSLOT_REQUIREMENTS, CSSLOT_RESOURCEDIR, digestOf, HASH_TYPES, isCodeDirectorySlot, readCodeDirectory, readSuperBlob,
  SignatureError, specialSlotHash,
} from './code-signature.mjs';

export const FAT_MAGIC = 0xcafebabe;
const FAT_MAGIC_64 = 0xcafebabf;
const MH_MAGIC = 0xfeedface;
export const MH_MAGIC_64 = 0xfeedfacf;
const MH_CIGAM = 0xcefaedfe;
const MH_CIGAM_64 = 0xcffaedfe;

const CPU_NAMES = new Map([
  [0x0100000c, 'arm64'], [0x01000007, 'x86_64'], [7, 'i386'], [12, 'arm'],
  [18, 'ppc'], [0x01000012, 'ppc64'],
]);
const CPU_TYPE_ARM64 = 0x0100000c;
const CPU_SUBTYPE_ARM64E = 2;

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
export const LC_SEGMENT_64 = 0x19;
export const LC_CODE_SIGNATURE = 0x1d;
export const LC_VERSION_MIN_MACOSX = 0x24;
export const LC_BUILD_VERSION = 0x32;
const LINKING_COMMANDS = new Set([
  LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB,
]);
export const PLATFORM_MACOS = 1;
// nlist n_type bits: debugger entries, private (hidden) external, external,
// and "defined in a section".
const N_STAB = 0xe0;
const N_PEXT = 0x10;
const N_TYPE = 0x0e;
const N_EXT = 0x01;
const N_SECT = 0x0e;
const PLATFORM_NAMES = ['unknown', 'macOS', 'iOS', 'tvOS', 'watchOS', 'bridgeOS', 'Mac Catalyst',
  'iOS simulator', 'tvOS simulator', 'watchOS simulator', 'DriverKit', 'visionOS'];

// Special slots whose blob sits in the same SuperBlob.
const BLOB_SLOTS = new Map([
  [CSSLOT_REQUIREMENTS, 'a requirement set'], [CSSLOT_ENTITLEMENTS, 'an entitlements'],
  [CSSLOT_DER_ENTITLEMENTS, 'a DER entitlements'],
]);
// Special slots that bind a bundle's main executable to files beside it.
const FILE_SLOTS = new Map([[CSSLOT_INFOSLOT, 'Info.plist'], [CSSLOT_RESOURCEDIR, 'Contents/_CodeSignature/CodeResources']]);

export class MachOError extends Error {}

// What kind of binary the first bytes announce: 'macho', 'fat', 'elf' or null.
export function binaryKind(head) {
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

// 13.0.0 reads 13.0, 13.1.2 stays as it is.
export function formatVersion(parts) {
  const shown = parts.length > 2 && parts[2] === 0 ? parts.slice(0, 2) : parts;
  return shown.join('.');
}

function unpackVersion(v) {
  return [v >>> 16, (v >>> 8) & 0xff, v & 0xff];
}

export function parseVersion(text) {
  return String(text).split('.').map(Number);
}

export function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); ++i) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

function need(buf, offset, length, what) {
  if (offset < 0 || offset + length > buf.length) throw new MachOError(`truncated ${what}`);
}

function cString(buf, start, end) {
  const stop = buf.indexOf(0, start);
  return buf.toString('utf8', start, stop === -1 || stop > end ? end : stop);
}

// One architecture's header and load commands. `buf` is the whole file;
// `base` where the slice begins.
function readSlice(buf, base, size) {
  need(buf, base, 28, 'Mach-O header');
  const magic = buf.readUInt32LE(base);
  if (magic === MH_CIGAM || magic === MH_CIGAM_64) {
    return { base, size, cpu: 'big-endian', cputype: null, commands: [], dylibs: [], rpaths: [], symtab: null };
  }
  if (magic !== MH_MAGIC_64 && magic !== MH_MAGIC) throw new MachOError('not a Mach-O slice');
  const is64 = magic === MH_MAGIC_64;
  const cputype = buf.readUInt32LE(base + 4);
  const cpusubtype = buf.readUInt32LE(base + 8) & 0x00ffffff;
  const filetype = buf.readUInt32LE(base + 12);
  const ncmds = buf.readUInt32LE(base + 16);
  const sizeofcmds = buf.readUInt32LE(base + 20);
  const first = base + (is64 ? 32 : 28);
  need(buf, first, sizeofcmds, 'load commands');
  const slice = {
    base, size, cputype, cpusubtype, filetype, is64,
    cpu: CPU_NAMES.get(cputype) ?? `cpu ${cputype}`,
    platform: null, minos: null, dylibs: [], rpaths: [], codeSignature: null, symtab: null,
  };
  if (cputype === CPU_TYPE_ARM64 && cpusubtype === CPU_SUBTYPE_ARM64E) slice.cpu = 'arm64e';
  let at = first;
  for (let i = 0; i < ncmds; ++i) {
    need(buf, at, 8, 'load command');
    const cmd = buf.readUInt32LE(at);
    const cmdsize = buf.readUInt32LE(at + 4);
    if (cmdsize < 8 || at + cmdsize > first + sizeofcmds) throw new MachOError(`load command ${i} overruns the header`);
    const end = at + cmdsize;
    if (LINKING_COMMANDS.has(cmd)) {
      slice.dylibs.push(cString(buf, at + buf.readUInt32LE(at + 8), end));
    } else if (cmd === LC_RPATH) {
      slice.rpaths.push(cString(buf, at + buf.readUInt32LE(at + 8), end));
    } else if (cmd === LC_BUILD_VERSION) {
      slice.platform = buf.readUInt32LE(at + 8);
      slice.minos = unpackVersion(buf.readUInt32LE(at + 12));
    } else if (cmd === LC_VERSION_MIN_MACOSX && slice.minos === null) {
      slice.platform = PLATFORM_MACOS;
      slice.minos = unpackVersion(buf.readUInt32LE(at + 8));
    } else if (cmd === LC_SYMTAB) {
      slice.symtab = {
        symoff: buf.readUInt32LE(at + 8), nsyms: buf.readUInt32LE(at + 12),
        stroff: buf.readUInt32LE(at + 16), strsize: buf.readUInt32LE(at + 20),
      };
    } else if (cmd === LC_CODE_SIGNATURE) {
      slice.codeSignature = { offset: buf.readUInt32LE(at + 8), size: buf.readUInt32LE(at + 12) };
    }
    at = end;
  }
  return slice;
}

// Reads a thin or fat Mach-O file held in `buf`. Throws MachOError when the
// bytes are not one or are cut short.
export function readMachO(buf) {
  const kind = binaryKind(buf);
  if (kind === 'macho') return { fat: false, slices: [readSlice(buf, 0, buf.length)] };
  if (kind !== 'fat') throw new MachOError('not a Mach-O file');
  const wide = buf.readUInt32BE(0) === FAT_MAGIC_64;
  const count = buf.readUInt32BE(4);
  const entry = wide ? 32 : 20;
  need(buf, 8, count * entry, 'fat header');
  const slices = [];
  for (let i = 0; i < count; ++i) {
    const at = 8 + i * entry;
    const offset = wide ? Number(buf.readBigUInt64BE(at + 8)) : buf.readUInt32BE(at + 8);
    const size = wide ? Number(buf.readBigUInt64BE(at + 16)) : buf.readUInt32BE(at + 12);
    need(buf, offset, size, `fat slice ${i}`);
    slices.push(readSlice(buf, offset, size));
  }
  return { fat: true, slices };
}

// The slice an arm64 Mac runs: plain arm64 (arm64e is for Apple's own code).
export function arm64Slice(macho) {
  return macho.slices.find((s) => s.cputype === CPU_TYPE_ARM64 && s.cpu === 'arm64') ?? null;
}

// The first macOS for arm64: no arm64 Mac runs anything older.
const FIRST_ARM64_MACOS = [11, 0];

// The oldest macOS that runs `slice` of an app whose LSMinimumSystemVersion
// is `minMacos`: for arm64 code never older than 11.0.
export function sliceMinimum(slice, minMacos) {
  if (slice.cputype !== CPU_TYPE_ARM64) return minMacos;
  return compareVersions(minMacos, FIRST_ARM64_MACOS) < 0 ? FIRST_ARM64_MACOS : minMacos;
}

// Names of the symbols the slice defines and exports, as the symbol table
// holds them (C names with their leading "_"); hidden ones stay private.
export function definedSymbols(buf, slice) {
  if (slice.symtab === null) return [];
  const { symoff, nsyms, stroff, strsize } = slice.symtab;
  const entry = slice.is64 ? 16 : 12;
  need(buf, slice.base + symoff, nsyms * entry, 'symbol table');
  need(buf, slice.base + stroff, strsize, 'string table');
  const strings = slice.base + stroff;
  const names = [];
  for (let i = 0; i < nsyms; ++i) {
    const at = slice.base + symoff + i * entry;
    const type = buf[at + 4];
    if ((type & (N_STAB | N_PEXT)) !== 0 || (type & N_EXT) === 0 || (type & N_TYPE) !== N_SECT) continue;
    const strx = buf.readUInt32LE(at);
    if (strx >= strsize) throw new MachOError(`symbol ${i} names a string outside the string table`);
    names.push(cString(buf, strings + strx, strings + strsize));
  }
  return names;
}

// The Node.js ABI an add-on slice was built for: { napi: true } for N-API
// (any runtime that has N-API loads it), { napi: false, moduleVersion: N }
// for one that exports node_register_module_vN and loads only into a runtime
// whose NODE_MODULE_VERSION is N, or null when it exports neither (not an
// add-on, or one that registers itself some other way).
export function addonAbi(buf, slice) {
  let moduleVersion = null;
  for (const name of definedSymbols(buf, slice)) {
    if (name === '_napi_register_module_v1') return { napi: true };
    const m = /^_node_register_module_v(\d+)$/.exec(name);
    if (m !== null) moduleVersion = Number(m[1]);
  }
  return moduleVersion === null ? null : { napi: false, moduleVersion };
}

export function platformName(id) {
  return PLATFORM_NAMES[id] ?? `platform ${id}`;
}

// Where a library name that dyld would search through a path variable leads,
// or null. Candidate paths are absolute paths on this machine.
//   loaderDir      folder of the file that holds the load command
//   executableDir  folder of the program that loads it
export function resolveLibrary(name, { loaderDir, executableDir, rpaths }) {
  const expand = (text) => {
    if (text.startsWith('@loader_path/')) return path.join(loaderDir, text.slice(13));
    if (text.startsWith('@executable_path/')) return path.join(executableDir, text.slice(17));
    return null;
  };
  if (name.startsWith('@rpath/')) {
    return rpaths.map((r) => expand(`${r.replace(/\/$/, '')}/${name.slice(7)}`)).filter(Boolean);
  }
  const one = expand(name);
  return one === null ? [] : [one];
}

export function isSystemLibrary(name) {
  return name.startsWith('/usr/lib/') || name.startsWith('/System/');
}

function isInside(child, parent) {
  const rel = path.relative(parent, child);
  return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel);
}

// What keeps `buf` from running on an arm64 Mac with macOS `minMacos` (a
// version array): a list of texts, empty when nothing does. Libraries must be
// system ones, or @loader_path/@executable_path/@rpath names that lead to an
// existing file inside `root` (`exists` tells; `where` places this file and
// its program in the tree). Without `where`, every path-variable name fails.
export function macosProblems(buf, { minMacos, where = null, exists = () => false }) {
  const foreign = foreignBinary(buf);
  if (foreign !== null) return [`is ${foreign.text}, not a macOS Mach-O file`];
  let macho;
  try {
    macho = readMachO(buf);
  } catch (err) {
    return [err instanceof MachOError ? `is not a readable Mach-O file (${err.message})` : String(err)];
  }
  const slice = arm64Slice(macho);
  if (slice === null) {
    const have = macho.slices.map((s) => s.cpu).join(', ');
    return [`has no arm64 code (${macho.fat ? 'fat file of ' : ''}${have})`];
  }
  const problems = [];
  // A universal file: each architecture's code runs where the app does, and
  // Gatekeeper checks them all.
  for (const s of macho.slices) {
    if (s.cpu === 'big-endian') continue;
    const which = macho.fat ? `${s.cpu} code ` : '';
    const floor = sliceMinimum(s, minMacos);
    if (s.platform === null) {
      problems.push(`${which}names no macOS version (no LC_BUILD_VERSION or LC_VERSION_MIN_MACOSX)`);
    } else if (s.platform !== PLATFORM_MACOS) {
      problems.push(`${which}is built for ${platformName(s.platform)}, not macOS`);
    } else if (compareVersions(s.minos, floor) > 0) {
      const why = floor === minMacos ? ''
        : ` (LSMinimumSystemVersion ${formatVersion(minMacos)}, and no arm64 Mac runs an older macOS than 11.0)`;
      problems.push(`${which}needs macOS ${formatVersion(s.minos)}, newer than the bundle's minimum ` +
        `${formatVersion(floor)}${why}`);
    }
  }
  for (const name of slice.dylibs) {
    if (isSystemLibrary(name)) continue;
    if (name.startsWith('@') && where !== null) {
      const hits = resolveLibrary(name, { ...where, rpaths: slice.rpaths })
        .filter((p) => isInside(p, where.root) && exists(p));
      if (hits.length > 0) continue;
      problems.push(`links ${name}, which leads to no file inside ${where.rootName ?? where.root}`);
      continue;
    }
    problems.push(`links ${name}, outside /usr/lib and /System`);
  }
  return problems;
}

// Checks the embedded code signature of one slice the way the kernel checks
// pages: every CodeDirectory's page hashes must match the bytes they cover.
// `files` maps special slot 1 (Info.plist) and 3 (CodeResources) to the bytes
// of those files, or null when missing, for a bundle's main executable; a slot
// that binds nothing (all zero) needs no file. Returns a list of problems,
// empty when the signature holds.
export function signatureProblems(buf, slice, files = {}) {
  if (slice.codeSignature === null) return ['has no code signature (an arm64 Mac refuses to run it)'];
  const { offset, size } = slice.codeSignature;
  const sig = slice.base + offset;
  if (offset + size > slice.size || size < 12) return ['code signature lies outside the file'];
  let blobs;
  try {
    blobs = readSuperBlob(buf.subarray(sig, sig + size));
  } catch (err) {
    if (err instanceof SignatureError) return [err.message];
    throw err;
  }
  const directories = [...blobs].filter(([type]) => isCodeDirectorySlot(type));
  if (directories.length === 0) return ['code signature has no CodeDirectory'];
  const problems = [];
  for (const [type, cd] of directories) {
    problems.push(...directoryProblems(buf, slice, cd, blobs, files).map((p) => `CodeDirectory ${type}: ${p}`));
  }
  return problems;
}

function directoryProblems(buf, slice, cd, blobs, files) {
  const fields = readCodeDirectory(cd);
  if (fields === null) return ['not a CodeDirectory'];
  const { hashOffset, nSpecialSlots, nCodeSlots, codeLimit, hashSize, hashType, pageShift } = fields;
  const hash = HASH_TYPES.get(hashType);
  if (hash === undefined) return [`unknown hash type ${hashType}`];
  if (hash.size !== hashSize) return [`hash size ${hashSize} does not fit hash type ${hashType}`];
  if (hashOffset + nCodeSlots * hashSize > cd.length || hashOffset < nSpecialSlots * hashSize) {
    return ['hash slots lie outside the CodeDirectory'];
  }
  const problems = [];
  // The signature covers everything before itself.
  if (codeLimit !== slice.codeSignature.offset) {
    problems.push(`covers ${codeLimit} bytes but the signature starts at ${slice.codeSignature.offset}`);
  }
  const pageSize = pageShift === 0 ? codeLimit : 2 ** pageShift;
  const expectedSlots = pageSize === 0 ? 0 : Math.ceil(codeLimit / pageSize);
  if (nCodeSlots !== expectedSlots) {
    problems.push(`has ${nCodeSlots} page hashes for ${expectedSlots} pages`);
  }
  const digest = (bytes) => digestOf(hashType, bytes);
  const limit = Math.min(codeLimit, slice.size);
  let bad = 0;
  for (let i = 0; i < Math.min(nCodeSlots, expectedSlots); ++i) {
    const start = i * pageSize;
    const page = buf.subarray(slice.base + start, slice.base + Math.min(start + pageSize, limit));
    const want = cd.subarray(hashOffset + i * hashSize, hashOffset + (i + 1) * hashSize);
    if (!digest(page).equals(want)) {
      if (bad < 3) problems.push(`page ${i} (bytes ${start}-${start + page.length - 1}) does not match its ${hash.algorithm} hash`);
      ++bad;
    }
  }
  if (bad > 3) problems.push(`${bad - 3} more pages do not match`);
  for (const [slot, name] of BLOB_SLOTS) {
    const want = specialSlotHash(cd, fields, slot);
    const bound = want !== null && !want.every((byte) => byte === 0);
    if (!blobs.has(slot)) {
      if (bound) problems.push(`special slot ${slot} binds ${name} blob that is missing`);
    } else if (!bound) {
      problems.push(`has ${name} blob without its special slot ${slot}`);
    } else if (!digest(blobs.get(slot)).equals(want)) {
      problems.push(`special slot ${slot} does not match ${name.replace(/^an? /, 'its ')} blob`);
    }
  }
  for (const [slot, name] of FILE_SLOTS) {
    if (slot > nSpecialSlots || !(slot in files)) continue;
    const want = specialSlotHash(cd, fields, slot);
    if (want.every((byte) => byte === 0)) continue;
    if (files[slot] === null) problems.push(`binds ${name}, which is missing`);
    else if (!digest(files[slot]).equals(want)) problems.push(`binds ${name}, which has changed since signing`);
  }
  return problems;
}

// The SuperBlob of `slice` of `buf` (by default its arm64 slice) as a Map of
// slot to blob, or null when it has none. Throws SignatureError for a broken
// index.
export function signatureBlobs(buf, slice = arm64Slice(readMachO(buf))) {
  if (slice === null || slice.codeSignature === null) return null;
  const start = slice.base + slice.codeSignature.offset;
  return readSuperBlob(buf.subarray(start, start + slice.codeSignature.size));
}

// What a bundle's main executable needs beyond signatureProblems: a
// signature of its own (not only the linker's) named `identifier`, binding
// Info.plist, a requirement set and CodeResources; of `slice`, by default
// the arm64 one.
export function mainSignatureProblems(buf, identifier, slice = arm64Slice(readMachO(buf))) {
  let blobs;
  try {
    blobs = signatureBlobs(buf, slice);
  } catch (err) {
    if (err instanceof SignatureError) return [];
    throw err;
  }
  const cd = blobs?.get(CSSLOT_CODEDIRECTORY);
  const fields = cd === undefined ? null : readCodeDirectory(cd);
  if (fields === null) return [];
  const problems = [];
  if ((fields.flags & CS_LINKER_SIGNED) !== 0) {
    problems.push(`is only linker-signed (flags 0x${fields.flags.toString(16)}): nothing binds Info.plist or the bundle's files`);
  }
  if (fields.identifier !== identifier) {
    problems.push(`is signed as "${fields.identifier}", not as CFBundleIdentifier "${identifier}"`);
  }
  for (const [slot, name] of [[CSSLOT_INFOSLOT, 'Info.plist'], [CSSLOT_REQUIREMENTS, 'a requirement set'],
    [CSSLOT_RESOURCEDIR, 'CodeResources']]) {
    const hash = specialSlotHash(cd, fields, slot);
    if (hash === null || hash.every((byte) => byte === 0)) problems.push(`does not bind ${name} (special slot ${slot})`);
  }
  return problems;
}
