// Contents/_CodeSignature/CodeResources: the seal over every file of a
// bundle that is not the main executable, which the main executable's
// signature binds through special slot 3. Paths are relative to Contents/.
// `files` is the version 1 seal (SHA-1 of each regular file its rules
// cover); `files2`, which macOS checks, holds SHA-1 and SHA-256 of each
// file, the target of each symbolic link, and the CDHash of nested code.
//
// The same functions build the seal from the bundle being signed and
// recompute it from a release zip, so the check reads only the bytes.

import { createHash } from 'node:crypto';

import { cdHash, CSSLOT_CODEDIRECTORY } from './code-signature.mjs';
import { binaryKind, signatureBlobs } from './macho.mjs';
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

const number = (v) => (v instanceof Real ? v.value : Number(v));

// The rule that governs `rel`: the matching one of highest weight, as
// { omit, nested, optional }, or null when no rule covers it.
export function governingRule(rules, rel) {
  let best = null;
  for (const [pattern, value] of Object.entries(rules)) {
    if (value === false) continue;
    let re;
    try {
      re = new RegExp(pattern);
    } catch {
      continue;
    }
    if (!re.test(rel)) continue;
    const spec = value === true ? {} : value;
    const weight = spec.weight === undefined ? 1 : number(spec.weight);
    if (best === null || weight > best.weight) {
      best = {
        weight,
        omit: Boolean(spec.omit || spec.exclude),
        nested: Boolean(spec.nested),
        optional: Boolean(spec.optional),
      };
    }
  }
  return best;
}

const digest = (algorithm, bytes) => createHash(algorithm).update(bytes).digest();

// The CDHash of the code in `bytes` (its arm64 slice), or null when it has no
// readable signature.
function nestedCdHash(bytes) {
  try {
    const cd = signatureBlobs(bytes)?.get(CSSLOT_CODEDIRECTORY);
    return cd === undefined ? null : cdHash(cd);
  } catch {
    return null;
  }
}

// Never part of the seal: the seal itself, the code that binds it, and
// Contents/CodeResources, where a notarization ticket is stapled after
// signing (macOS leaves that name out of the seal).
function implicitlyExcluded(rel, mainExecutable) {
  return rel === mainExecutable || rel === '_CodeSignature' || rel.startsWith('_CodeSignature/') || rel === 'CodeResources';
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// The seal of `entries`, each { rel, type: 'file' | 'symlink' | 'dir', data
// (a file's bytes), target (a link's text) }, under `rules` and `rules2`.
// Data values are Buffers. `mainExecutable` is relative to Contents/.
export function sealResources(entries, { mainExecutable, rules = DEFAULT_RULES, rules2 = DEFAULT_RULES2 }) {
  const files = {};
  const files2 = {};
  const sorted = [...entries].sort((a, b) => byteOrder(a.rel, b.rel));
  for (const e of sorted) {
    if (e.type === 'dir' || implicitlyExcluded(e.rel, mainExecutable)) continue;
    const v1 = governingRule(rules, e.rel);
    if (v1 !== null && !v1.omit && e.type === 'file') {
      const hash = digest('sha1', e.data);
      files[e.rel] = v1.optional ? { hash, optional: true } : hash;
    }
    const v2 = governingRule(rules2, e.rel);
    if (v2 === null || v2.omit) continue;
    let seal;
    if (e.type === 'symlink') {
      seal = { symlink: e.target };
    } else if (v2.nested && binaryKind(e.data) !== null) {
      const hash = nestedCdHash(e.data);
      // Unsigned nested code cannot be sealed; the check names it.
      seal = hash === null
        ? { cdhash: Buffer.alloc(0), requirement: 'unsigned' }
        : { cdhash: hash, requirement: `cdhash H"${hash.toString('hex')}"` };
    } else {
      seal = { hash: digest('sha1', e.data), hash2: digest('sha256', e.data) };
    }
    if (v2.optional) seal.optional = true;
    files2[e.rel] = seal;
  }
  return { files, files2 };
}

// Dictionary keys in byte order, as Apple's property-list writer puts them.
function sortKeys(value) {
  if (value === null || typeof value !== 'object' || Buffer.isBuffer(value) || value instanceof Real) return value;
  if (Array.isArray(value)) return value.map(sortKeys);
  return Object.fromEntries(Object.keys(value).sort(byteOrder).map((k) => [k, sortKeys(value[k])]));
}

export function renderCodeResources({ files, files2 }) {
  return renderPlist(sortKeys({ files, files2, rules: DEFAULT_RULES, rules2: DEFAULT_RULES2 }));
}

// A sealed value in the form parsePlist gives: data as { data: hex }, reals
// as numbers.
function plain(value) {
  if (Buffer.isBuffer(value)) return { data: value.toString('hex') };
  if (value instanceof Real) return value.value;
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, plain(value[k])]));
  }
  return value;
}
const same = (a, b) => JSON.stringify(plain(a)) === JSON.stringify(plain(b));

// What keeps the parsed CodeResources `parsed` from sealing `entries`: its
// own rules are applied to the files present and every entry is compared.
// Returns texts naming the path (relative to Contents/).
export function codeResourcesProblems(entries, parsed, { mainExecutable }) {
  const problems = [];
  if (parsed === null || typeof parsed !== 'object') return ['is not a dictionary'];
  const rules = parsed.rules ?? {};
  const rules2 = parsed.rules2;
  if (rules2 === undefined || parsed.files2 === undefined) {
    return ['has no rules2 and files2 (a version 1 seal, which macOS no longer accepts)'];
  }
  for (const e of entries) {
    if (e.type !== 'file' || implicitlyExcluded(e.rel, mainExecutable) || binaryKind(e.data) === null) continue;
    const v2 = governingRule(rules2, e.rel);
    if (v2 === null || v2.omit) problems.push(`${e.rel} is code that the rules leave unsealed`);
  }
  const want = sealResources(entries, { mainExecutable, rules, rules2 });
  for (const key of ['files2', 'files']) {
    const have = parsed[key] ?? {};
    for (const rel of Object.keys(want[key])) {
      if (!(rel in have)) problems.push(`${key} is missing ${rel}`);
      else if (!same(want[key][rel], have[rel])) problems.push(`${key} entry ${rel} does not match ${describe(want[key][rel])}`);
    }
    for (const rel of Object.keys(have)) {
      if (!(rel in want[key])) problems.push(`${key} has ${rel}, which the bundle does not hold under its rules`);
    }
  }
  for (const [rel, seal] of Object.entries(want.files2)) {
    if (seal.requirement === 'unsigned') problems.push(`${rel} is nested code without a code signature`);
  }
  return problems;
}

function describe(seal) {
  if (seal?.symlink !== undefined) return `the link to ${seal.symlink}`;
  if (seal?.cdhash !== undefined) return 'the code';
  return 'the file';
}
