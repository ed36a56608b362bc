// Contents/_CodeSignature/CodeResources: the seal over every file of a
// bundle that is not the main executable, which the main executable's
// signature binds through special slot 3. Paths are relative to Contents/.
// `files2`, the seal macOS checks, holds for each file its hash by every
// hash type of the main executable's signature ("hash2" for SHA-256, "hash"
// for SHA-1), for each symbolic link its text, and for nested code its
// CDHash and a requirement naming it. `files` is the version 1 seal (SHA-1
// of each regular file its own rules cover), which codesign still writes and
// macOS reads only when there is no files2.
//
// The rules, the walk over the bundle and the seal's form are here, shared
// by the writer (sealResources) and by the check (seal-check.mjs), so both
// see the same files under the same rules.

import {
  bestCodeDirectory, cdHash, codeDirectories, codeDirectoryTeamId, CS_HASHTYPE_SHA256, CSSLOT_REQUIREMENTS, digestOf,
  HASH_TYPES, SignatureError,
} from './code-signature.mjs';
import { binaryKind, MachOError, readMachO, signatureBlobs, sliceOf } from './macho.mjs';
import { compileRequirement, designatedRequirement, developerIdRequirement } from './requirements.mjs';
import { Real, renderPlist } from '../bundle/plist.mjs';

export const CODE_RESOURCES = '_CodeSignature/CodeResources';

// codesign's default rules for an application bundle.
const rule = (flags, weight) => ({ ...flags, weight: new Real(weight) });
export const DEFAULT_RULES = {
  '^Resources/': true,
  '^Resources/.*\\.lproj/': rule({ optional: true }, 1000),
  '^Resources/.*\\.lproj/locversion.plist$': rule({ omit: true }, 1100),
  '^Resources/Base\\.lproj/': rule({}, 1010),
  '^version.plist$': true,
};
export const DEFAULT_RULES2 = {
  '.*\\.dSYM($|/)': rule({}, 11),
  '^(.*/)?\\.DS_Store$': rule({ omit: true }, 2000),
  '^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/(Automator|Spotlight|LoginItems))/':
    rule({ nested: true }, 10),
  '^.*': true,
  '^Info\\.plist$': rule({ omit: true }, 20),
  '^PkgInfo$': rule({ omit: true }, 20),
  '^Resources/': rule({}, 20),
  '^Resources/.*\\.lproj/': rule({ optional: true }, 1000),
  '^Resources/.*\\.lproj/locversion.plist$': rule({ omit: true }, 1100),
  '^Resources/Base\\.lproj/': rule({}, 1010),
  '^[^/]+$': rule({ nested: true }, 10),
  '^embedded\\.provisionprofile$': rule({}, 20),
  '^version\\.plist$': rule({}, 20),
};

// The rule that seals everything, without which macOS calls the rules weak,
// and the only omissions it accepts in an app's rules2.
export const CATCH_ALL = '^.*';
export const ALLOWED_OMISSIONS = [
  '^(.*/)?\\.DS_Store$', '^Info\\.plist$', '^PkgInfo$', '^Resources/.*\\.lproj/locversion.plist$',
];

export class RulesError extends Error {}
export class SealError extends Error {}

const number = (v) => (v instanceof Real ? v.value : Number(v));

// One rule as macOS reads it: `true` seals with weight 1, `false` omits, a
// dictionary says weight, omit, optional and nested. Nothing else counts.
function readRule(pattern, value) {
  let re;
  try {
    re = new RegExp(pattern);
  } catch (err) {
    throw new RulesError(`rule ${pattern} is not a regular expression (${err.message})`);
  }
  if (value === true || value === false) {
    return { pattern, re, weight: 1, omit: !value, optional: false, nested: false };
  }
  if (value === null || typeof value !== 'object' || Buffer.isBuffer(value)) {
    throw new RulesError(`rule ${pattern} is neither true, false nor a dictionary`);
  }
  return {
    pattern, re,
    weight: value.weight === undefined ? 1 : Math.trunc(number(value.weight)),
    omit: value.omit === true, optional: value.optional === true, nested: value.nested === true,
  };
}

// Places the signature itself keeps out of the seal, relative to Contents/:
// its own folder, a stapled ticket or the old link to CodeResources, an App
// Store receipt; the main executable too, though a link may still point to it.
const EXCLUDED = new Set(['_CodeSignature', 'CodeResources', '_MASReceipt']);

// `rules` with the bundle's exclusions: findRule(rel) gives the rule that
// governs `rel` ({ omit, optional, nested, exclusion, softTarget }, or null
// when none covers it), includes(rel) whether the seal takes it in.
// Throws RulesError for rules macOS cannot read.
export function resourceScope(rules, { mainExecutable }) {
  if (rules === null || typeof rules !== 'object') throw new RulesError('the rules are not a dictionary');
  const compiled = Object.entries(rules).map(([pattern, value]) => readRule(pattern, value));
  const findRule = (rel) => {
    if (EXCLUDED.has(rel)) return { exclusion: true, softTarget: false };
    if (rel === mainExecutable) return { exclusion: true, softTarget: true };
    let best = null;
    for (const r of compiled) {
      // The first of equal weight wins.
      if (r.re.test(rel) && (best === null || r.weight > best.weight)) best = r;
    }
    return best;
  };
  const includes = (rel) => {
    const slash = rel.indexOf('/');
    if (slash !== -1) {
      const first = findRule(rel.slice(0, slash));
      if (first?.exclusion) return first.softTarget;
    }
    const r = findRule(rel);
    return r !== null && ((!r.omit && !r.exclusion) || r.softTarget === true);
  };
  return { findRule, includes };
}

const ancestors = (rel) => {
  const out = [];
  for (let i = rel.indexOf('/'); i !== -1; i = rel.indexOf('/', i + 1)) out.push(rel.slice(0, i));
  return out;
};

// What the seal covers of `entries` ({ rel, type: 'file' | 'symlink' |
// 'dir', ... }) under `scope`, in path order: { entry, nested, optional },
// where a nested folder whose name has a dot is a nested bundle (entry.type
// 'dir'), sealed whole. Excluded folders and nested bundles are not entered.
export function scanResources(entries, scope) {
  // Folders that only the paths inside them name are walked all the same.
  const folders = new Set(entries.filter((e) => e.type === 'dir').map((e) => e.rel));
  const implied = [...new Set(entries.flatMap((e) => ancestors(e.rel)))]
    .filter((dir) => !folders.has(dir)).map((rel) => ({ rel, type: 'dir' }));
  const sorted = [...entries, ...implied].sort((a, b) => byteOrder(a.rel, b.rel));
  const skipped = new Set();
  const items = [];
  for (const entry of sorted) {
    if (ancestors(entry.rel).some((dir) => skipped.has(dir))) continue;
    const r = scope.findRule(entry.rel);
    if (r === null) continue;
    if (entry.type === 'dir') {
      if (r.nested && entry.rel.slice(entry.rel.lastIndexOf('/') + 1).includes('.')) {
        items.push({ entry, nested: true, optional: r.optional });
        skipped.add(entry.rel);
      } else if (r.exclusion) {
        skipped.add(entry.rel);
      }
      continue;
    }
    if (r.omit || r.exclusion) continue;
    // A link is never nested code.
    items.push({ entry, nested: entry.type === 'file' && r.nested, optional: r.optional });
  }
  return items;
}

// The key of each hash type in a files2 entry: "hash" for SHA-1,
// "hash2" for SHA-256 and so on.
export const hashName = (type) => (type === 1 ? 'hash' : `hash${type}`);

// Slices in the order codesign on an arm64 Mac (the signing Mac's, whatever
// the Macs the app is for) lists them: the one it runs first, then the
// others by CPU type and subtype.
function slicesInOrder(macho) {
  const first = sliceOf(macho, 'arm64') ?? macho.slices[0];
  const rest = macho.slices.filter((s) => s !== first)
    .sort((a, b) => ((a.cputype | 0) - (b.cputype | 0)) || ((a.cpusubtype | 0) - (b.cpusubtype | 0)));
  return [first, ...rest];
}

// The CDHashes of a slice's `blobs`, one per CodeDirectory, by hash type.
function allCdHashes(blobs) {
  return codeDirectories(blobs).filter(({ fields }) => fields !== null)
    .sort((a, b) => a.fields.hashType - b.fields.hashType).map(({ cd }) => cdHash(cd));
}

// The CDHashes of the code in `bytes`: for each slice in codesign's order,
// { cpu, best (the CDHash macOS names it by), all (one per CodeDirectory, by
// hash type) }. Null when a slice has no readable signature.
export function nestedCdHashes(bytes) {
  return perSignedSlice(bytes, (slice, blobs, best) => ({ cpu: slice.cpu, best: cdHash(best.cd), all: allCdHashes(blobs) }));
}

// For each slice of the code in `bytes`, in codesign's order, { cpu,
// identifier, teamId } of its strongest CodeDirectory; null when a slice
// has no readable signature.
export function nestedIdentities(bytes) {
  return perSignedSlice(bytes, (slice, blobs, best) => (
    { cpu: slice.cpu, identifier: best.fields.identifier, teamId: codeDirectoryTeamId(best.cd, best.fields) }));
}

// `fn(slice, blobs, strongest CodeDirectory)` for each slice of the code in
// `bytes`, in codesign's order; null when any slice has no readable
// signature.
function perSignedSlice(bytes, fn) {
  try {
    const out = [];
    for (const slice of slicesInOrder(readMachO(bytes))) {
      const blobs = signatureBlobs(bytes, slice);
      const best = blobs === null ? null : bestCodeDirectory(blobs);
      if (best === null) return null;
      out.push(fn(slice, blobs, best));
    }
    return out;
  } catch (err) {
    if (err instanceof MachOError || err instanceof SignatureError) return null;
    throw err;
  }
}

// The Developer ID requirement for the identifier and team of `best`, the
// strongest CodeDirectory of a slice's `blobs`, when that is the slice's
// designated requirement; else null.
function developerIdDesignation(blobs, best) {
  const set = blobs.get(CSSLOT_REQUIREMENTS);
  const teamId = codeDirectoryTeamId(best.cd, best.fields);
  if (set === undefined || teamId === null) return null;
  const text = developerIdRequirement(best.fields.identifier, teamId);
  const designated = designatedRequirement(set);
  return designated !== null && designated.equals(compileRequirement(text)) ? text : null;
}

// What codesign records for nested code: its CDHash and its designated
// requirement; for code signed ad hoc, whose designated requirement is its
// CDHash, one that names every CodeDirectory of every architecture. Code
// with a Developer ID is named by the Developer ID requirement, so that it
// may be signed again without sealing the bundle again. The first slice in
// codesign's order speaks for the file.
export function nestedSeal(bytes) {
  const slices = perSignedSlice(bytes, (slice, blobs, best) => ({ blobs, best }));
  if (slices === null) return null;
  const [{ blobs, best }] = slices;
  return {
    cdhash: cdHash(best.cd),
    requirement: developerIdDesignation(blobs, best)
      ?? slices.flatMap((s) => allCdHashes(s.blobs)).map((h) => `cdhash H"${h.toString('hex')}"`).join(' or '),
  };
}

// The CDHashes (hex) a requirement of the form nestedSeal writes admits, or
// null for any other requirement.
export function requirementCdHashes(text) {
  const terms = String(text).split(' or ');
  const hashes = terms.map((t) => /^cdhash H"([0-9a-fA-F]{40})"$/.exec(t.trim())?.[1].toLowerCase());
  return hashes.includes(undefined) ? null : new Set(hashes);
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// The seal of `entries`, each { rel, type: 'file' | 'symlink' | 'dir', data
// (a file's bytes), target (a link's text) }, under `rules` and `rules2`, for
// a main executable (relative to Contents/) whose signature has CodeDirectories
// of `hashTypes`. Data values are Buffers. Throws SealError for what codesign
// would refuse to seal.
export function sealResources(entries, {
  mainExecutable, rules = DEFAULT_RULES, rules2 = DEFAULT_RULES2, hashTypes = [CS_HASHTYPE_SHA256],
}) {
  for (const type of hashTypes) if (!HASH_TYPES.has(type)) throw new SealError(`unknown hash type ${type}`);
  const files2 = {};
  for (const { entry, nested, optional } of scanResources(entries, resourceScope(rules2, { mainExecutable }))) {
    let seal;
    if (entry.type === 'dir') {
      throw new SealError(`${entry.rel} is a nested bundle, which this sealer cannot sign`);
    } else if (entry.type === 'symlink') {
      seal = { symlink: entry.target };
    } else if (nested && binaryKind(entry.data) !== null) {
      seal = nestedSeal(entry.data);
      if (seal === null) throw new SealError(`${entry.rel} is nested code without a code signature`);
    } else {
      // Files in the nested-code places that are not code are sealed by
      // content; macOS checks them that way.
      seal = Object.fromEntries([...hashTypes].sort((a, b) => a - b)
        .map((type) => [hashName(type), digestOf(type, entry.data)]));
    }
    if (optional) seal.optional = true;
    // SHA-1 alone is written in the short form: the hash itself.
    const keys = Object.keys(seal);
    files2[entry.rel] = keys.length === 1 && keys[0] === 'hash' ? seal.hash : seal;
  }
  const files = {};
  for (const { entry, nested, optional } of scanResources(entries, resourceScope(rules, { mainExecutable }))) {
    if (entry.type !== 'file') continue;
    const v2 = files2[entry.rel];
    const hash = Buffer.isBuffer(v2) ? v2 : v2?.hash ?? digestOf(1, entry.data);
    files[entry.rel] = nested || optional ? { hash, optional } : hash;
  }
  return { files, files2 };
}

// Dictionary keys in byte order, as Apple's property-list writer puts them.
function sortKeys(value) {
  if (value === null || typeof value !== 'object' || Buffer.isBuffer(value) || value instanceof Real) return value;
  if (Array.isArray(value)) return value.map(sortKeys);
  return Object.fromEntries(Object.keys(value).sort(byteOrder).map((k) => [k, sortKeys(value[k])]));
}

export function renderCodeResources({ files, files2 }, { rules = DEFAULT_RULES, rules2 = DEFAULT_RULES2 } = {}) {
  return renderPlist(sortKeys({ files, files2, rules, rules2 }));
}
