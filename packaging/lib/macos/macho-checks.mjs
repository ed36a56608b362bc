// The verdicts on the Mach-O model (macho.mjs): what keeps a file from
// running on the target's Macs (architectures, platform, minimum macOS, the
// libraries it links), whether the code signature of a slice holds page by
// page as the kernel checks it, what a bundle's main executable must bind,
// and what the notary service refuses of old code. Each is a list of
// problems, empty when there is none. Besides them, the hash types codesign
// gives a file's CodeDirectories, which the signer writes and the release
// check reads the seal by.

import { foreignBinary } from './binary-format.mjs';
import {
  codeDirectories, CS_HASHTYPE_SHA1, CS_HASHTYPE_SHA256, CS_LINKER_SIGNED, CSSLOT_CODEDIRECTORY, CSSLOT_DER_ENTITLEMENTS,
  CSSLOT_ENTITLEMENTS, CSSLOT_INFOSLOT, CSSLOT_REQUIREMENTS, CSSLOT_RESOURCEDIR, digestOf, HASH_TYPES, isCodeDirectorySlot,
  PageHasher, readCodeDirectory, readSuperBlob, SignatureError, specialSlotHash,
} from './code-signature.mjs';
import { compareVersions, formatVersion } from '../shared/versions.mjs';
import { findLibrary } from './library-paths.mjs';
import {
  binaryKind, CPU_TYPE_ARM64, headOf, MachOError, PLATFORM_IOS, PLATFORM_MACOS, PLATFORM_TVOS, PLATFORM_WATCHOS,
  readMachO, signatureBlobs, signatureBytes, sliceOf,
} from './macho.mjs';
import { pageKey, PartialFile } from './partial-file.mjs';

const PLATFORM_NAMES = ['unknown', 'macOS', 'iOS', 'tvOS', 'watchOS', 'bridgeOS', 'Mac Catalyst',
  'iOS simulator', 'tvOS simulator', 'watchOS simulator', 'DriverKit', 'visionOS'];

// Special slots whose blob sits in the same SuperBlob.
const BLOB_SLOTS = new Map([
  [CSSLOT_REQUIREMENTS, 'a requirement set'], [CSSLOT_ENTITLEMENTS, 'an entitlements'],
  [CSSLOT_DER_ENTITLEMENTS, 'a DER entitlements'],
]);
// Special slots that bind a bundle's main executable to files beside it.
const FILE_SLOTS = new Map([[CSSLOT_INFOSLOT, 'Info.plist'], [CSSLOT_RESOURCEDIR, 'Contents/_CodeSignature/CodeResources']]);

// The first macOS for arm64: no arm64 Mac runs anything older.
const FIRST_ARM64_MACOS = [11, 0];

// The oldest macOS that runs `slice` of an app whose LSMinimumSystemVersion
// is `minMacos`: for arm64 code never older than 11.0.
export function sliceMinimum(slice, minMacos) {
  if (slice.cputype !== CPU_TYPE_ARM64) return minMacos;
  return compareVersions(minMacos, FIRST_ARM64_MACOS) < 0 ? FIRST_ARM64_MACOS : minMacos;
}

export function platformName(id) {
  return PLATFORM_NAMES[id] ?? `platform ${id}`;
}

export function isSystemLibrary(name) {
  return name.startsWith('/usr/lib/') || name.startsWith('/System/');
}

// What keeps `buf` from running on the Macs whose architectures are
// `slices` ("arm64", "x86_64": the target's, or those a file's place says it
// is for) with macOS `minMacos` (a version array): a list of texts, empty
// when nothing does. Each of `slices` must be there; its libraries must be
// system ones, or @loader_path/@executable_path/@rpath names that lead to a
// file inside the bundle, found as dyld finds it (library-paths.mjs).
// Without `where`, every path-variable name fails; with it:
//   loaderDir, executableDir  this file's folder and its program's, relative
//                             to the bundle's folder
//   entryAt                   the reader of one entry of the bundle's tree
//   rootName                  the bundle as messages name it ("the bundle")
export function macosProblems(buf, { minMacos, slices, where = null }) {
  const unreadable = notMachOProblem(buf);
  if (unreadable !== null) return [unreadable];
  const macho = readMachO(buf);
  const missing = slices.filter((cpu) => sliceOf(macho, cpu) === null);
  if (missing.length > 0) {
    const have = macho.slices.map((s) => s.cpu).join(', ');
    return [`has no ${missing.join(' and no ')} code (${macho.fat ? 'fat file of ' : ''}${have})`];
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
  // The libraries of each architecture that runs; one line for a name
  // that every one of them links.
  const libraries = new Map();
  for (const cpu of slices) {
    const slice = sliceOf(macho, cpu);
    for (const name of slice.dylibs) {
      const problem = libraryProblem(name, slice, where);
      if (problem === null) continue;
      if (!libraries.has(problem)) libraries.set(problem, []);
      if (!libraries.get(problem).includes(cpu)) libraries.get(problem).push(cpu);
    }
  }
  for (const [problem, cpus] of libraries) {
    problems.push(cpus.length === slices.length || !macho.fat ? problem : `${cpus.join(' and ')} code ${problem}`);
  }
  return problems;
}

// Why `buf` is no Mach-O file to read at all (an ELF or PE file, or cut
// short), or null.
export function notMachOProblem(buf) {
  const foreign = foreignBinary(headOf(buf));
  if (foreign !== null) return `is ${foreign.text}, not a macOS Mach-O file`;
  try {
    readMachO(buf);
    return null;
  } catch (err) {
    if (err instanceof MachOError) return `is not a readable Mach-O file (${err.message})`;
    throw err;
  }
}

function libraryProblem(name, slice, where) {
  if (isSystemLibrary(name)) return null;
  if (name.startsWith('@') && where !== null) {
    const found = findLibrary(name, { ...where, rpaths: slice.rpaths }, where.entryAt);
    const bundle = where.rootName ?? 'the bundle';
    if (found.leaves !== undefined) {
      return `links ${name} through ${found.leaves}, a link to ${found.target}, which leaves ${bundle}: ` +
        'on the user\'s Mac it leads wherever that path leads there';
    }
    return found.file === null ? `links ${name}, which leads to no file inside ${bundle}` : null;
  }
  return `links ${name}, outside /usr/lib and /System`;
}

// Checks the embedded code signature of one slice the way the kernel checks
// pages: every CodeDirectory's page hashes must match the bytes they cover.
// `files` maps special slot 1 (Info.plist) and 3 (CodeResources) to the bytes
// of those files, or null when missing, for a bundle's main executable; a slot
// that binds nothing (all zero) needs no file. Returns a list of problems,
// empty when the signature holds.
export function signatureProblems(buf, slice, files = {}) {
  if (slice.codeSignature === null) {
    return [`has no code signature (${slice.cputype === CPU_TYPE_ARM64 ? 'an arm64 Mac refuses to run it'
      : 'Gatekeeper judges the signature of every architecture'})`];
  }
  const { offset, size } = slice.codeSignature;
  if (offset + size > slice.size || size < 12) return ['code signature lies outside the file'];
  let blobs;
  try {
    blobs = readSuperBlob(signatureBytes(buf, slice));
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

// What a CodeDirectory with `fields` hashes of `slice`, or null when its
// hash slots cannot be read: { hashType, pageSize, limit, count, pages }, the
// first `count` of the `pages` pages of `pageSize` bytes of the slice's
// first `limit` bytes (a page that starts past `limit` is empty).
export function codePagePlan(slice, fields, cdLength) {
  const { hashOffset, nSpecialSlots, nCodeSlots, codeLimit, hashSize, hashType, pageShift } = fields;
  const hash = HASH_TYPES.get(hashType);
  if (hash === undefined || hash.size !== hashSize) return null;
  if (hashOffset + nCodeSlots * hashSize > cdLength || hashOffset < nSpecialSlots * hashSize) return null;
  const pageSize = pageShift === 0 ? codeLimit : 2 ** pageShift;
  const pages = pageSize === 0 ? 0 : Math.ceil(codeLimit / pageSize);
  return { hashType, pageSize, limit: Math.min(codeLimit, slice.size), count: Math.min(nCodeSlots, pages), pages };
}

// The page digests `plan` names of `slice` of `file`, one after the other:
// hashed here from a Buffer, or as a PartialFile's reader hashed them while
// the pages went by.
function codePageDigests(file, slice, plan) {
  if (file instanceof PartialFile) {
    const digests = file.pages.get(pageKey(slice.base, plan));
    if (digests === undefined) throw new Error(`the page digests ${pageKey(slice.base, plan)} were not kept`);
    return digests;
  }
  const hasher = new PageHasher(plan);
  hasher.push(file.subarray(slice.base, slice.base + plan.limit));
  return hasher.finish();
}

function directoryProblems(buf, slice, cd, blobs, files) {
  const fields = readCodeDirectory(cd);
  if (fields === null) return ['not a CodeDirectory'];
  const { hashOffset, nSpecialSlots, nCodeSlots, codeLimit, hashSize, hashType } = fields;
  const hash = HASH_TYPES.get(hashType);
  if (hash === undefined) return [`unknown hash type ${hashType}`];
  if (hash.size !== hashSize) return [`hash size ${hashSize} does not fit hash type ${hashType}`];
  const plan = codePagePlan(slice, fields, cd.length);
  if (plan === null) return ['hash slots lie outside the CodeDirectory'];
  const problems = [];
  // The signature covers everything before itself.
  if (codeLimit !== slice.codeSignature.offset) {
    problems.push(`covers ${codeLimit} bytes but the signature starts at ${slice.codeSignature.offset}`);
  }
  if (nCodeSlots !== plan.pages) {
    problems.push(`has ${nCodeSlots} page hashes for ${plan.pages} pages`);
  }
  const digest = (bytes) => digestOf(hashType, bytes);
  const digests = codePageDigests(buf, slice, plan);
  let bad = 0;
  for (let i = 0; i < plan.count; ++i) {
    const start = i * plan.pageSize;
    const length = Math.max(0, Math.min(start + plan.pageSize, plan.limit) - start);
    const want = cd.subarray(hashOffset + i * hashSize, hashOffset + (i + 1) * hashSize);
    if (!digests.subarray(i * hashSize, (i + 1) * hashSize).equals(want)) {
      if (bad < 3) problems.push(`page ${i} (bytes ${start}-${start + length - 1}) does not match its ${hash.algorithm} hash`);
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

// What a bundle's main executable needs beyond signatureProblems: a
// signature of its own (not only the linker's) named `identifier`, binding
// Info.plist, a requirement set and CodeResources; of `slice`.
export function mainSignatureProblems(buf, identifier, slice) {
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

// The signature problems of every slice of `buf`, each line naming the
// architecture of a fat file: empty when every slice's signature holds, as
// macOS and the notary service demand of nested code (they judge every
// architecture, not only the one that runs). A file that is no readable
// Mach-O file gives one line.
export function everySliceSignatureProblems(buf) {
  let macho;
  try {
    macho = readMachO(buf);
  } catch (err) {
    if (err instanceof MachOError) return [`is not a readable Mach-O file (${err.message})`];
    throw err;
  }
  return macho.slices.filter((s) => s.cpu !== 'big-endian').flatMap((slice) => {
    const which = macho.fat ? `${slice.cpu}: ` : '';
    return signatureProblems(buf, slice).map((p) => `${which}${p}`);
  });
}

// The oldest SDK the notary service accepts, and the text of its refusal.
const OLDEST_NOTARY_SDK = [10, 9];
export const OLD_SDK_REASON = 'The binary uses an SDK older than the 10.9 SDK.';

// What the notary service refuses in `slice` for its age: macOS code built
// with an SDK older than 10.9. An SDK of 0 (what a linker writes when it
// was not told one) counts as older: Apple's Security framework marks any
// macOS code whose SDK is below 10.9 as not supporting library validation
// (MachORep::copyDiskRepInformation, "OS X SDK version before 10.9 does not
// support Library Validation"). Empty when nothing.
export function notaryProblems(slice, { fat = false } = {}) {
  if (slice.platform !== PLATFORM_MACOS || compareVersions(slice.sdk, OLDEST_NOTARY_SDK) >= 0) return [];
  const which = fat ? `${slice.cpu} code ` : '';
  const built = slice.sdk.every((n) => n === 0) ? 'names no SDK (0, which Apple counts as older than 10.9)'
    : `was built with the macOS ${formatVersion(slice.sdk)} SDK`;
  return [`${which}${built}, which the notary service refuses ("${OLD_SDK_REASON}"): ` +
    'rebuild it with the 10.9 SDK or a newer one'];
}

// For each platform, the first version whose code signing takes SHA-256
// CodeDirectories alone; code for an older one also gets a SHA-1
// CodeDirectory. Code of other platforms, or naming none, needs none.
const FIRST_SHA256_ONLY = new Map([
  [PLATFORM_MACOS, [10, 11, 4]], [PLATFORM_IOS, [11, 0, 0]], [PLATFORM_TVOS, [11, 0, 0]], [PLATFORM_WATCHOS, [12, 0, 0]],
]);

// The hash types of the CodeDirectories codesign gives every slice of the
// Mach-O file `macho`: SHA-1 and SHA-256 when any slice runs where SHA-1 is
// still needed, else SHA-256 alone. One choice for the whole file, as
// Apple's codesign makes it (MachORep::prepareForSigning): a universal
// add-on whose x86_64 code targets 10.9 gets both in its arm64 slice too.
export function hashTypesFor(macho) {
  const agile = macho.slices.some((s) => FIRST_SHA256_ONLY.has(s.platform) &&
    compareVersions(s.minos, FIRST_SHA256_ONLY.get(s.platform)) < 0);
  return agile ? [CS_HASHTYPE_SHA1, CS_HASHTYPE_SHA256] : [CS_HASHTYPE_SHA256];
}

// The hash types of the CodeDirectories of every slice of the Mach-O file
// `bytes`, or null when it is none or no slice has a readable signature. A
// Mac reads a bundle's seal by the hash types of the main executable's
// slice it runs, so the seal must serve every slice's.
export function signatureHashTypes(bytes) {
  if (bytes === undefined || binaryKind(bytes) === null) return null;
  try {
    const types = new Set();
    for (const slice of readMachO(bytes).slices) {
      const blobs = slice.codeSignature === null ? null : signatureBlobs(bytes, slice);
      if (blobs === null) continue;
      for (const { fields } of codeDirectories(blobs)) if (HASH_TYPES.has(fields?.hashType)) types.add(fields.hashType);
    }
    return types.size === 0 ? null : [...types];
  } catch (err) {
    if (err instanceof MachOError || err instanceof SignatureError) return null;
    throw err;
  }
}
