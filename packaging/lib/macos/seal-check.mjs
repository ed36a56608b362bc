// What macOS checks of an app bundle's seal before it opens a downloaded
// copy (the strict validation Gatekeeper asks for), recomputed from the
// bundle's files:
//   - nothing at the top of the .app but Contents and a few Finder files;
//   - nothing in Contents/_CodeSignature but the seal;
//   - a CodeResources whose files2 matches every file, link and piece of
//     nested code that its rules2 cover, compared by the hash types of the
//     main executable's signature; rules2 that seal everything; sealed links
//     that stay inside what the seal covers.
// Every problem names the file and says what macOS does about it.

import * as path from 'node:path';

import { parsePlist } from '../bundle/plist.mjs';
import {
  ALLOWED_OMISSIONS, CATCH_ALL, CODE_RESOURCES, hashName, nestedCdHashes, nestedIdentities, requirementCdHashes,
  resourceScope, RulesError, scanResources,
} from './code-resources.mjs';
import { bestHashType, CS_HASHTYPE_SHA256, digestOf, HASH_TYPES } from './code-signature.mjs';
import { readDeveloperIdRequirement } from './requirements.mjs';

export const DAMAGED = 'macOS calls the app damaged and will not open it';

// Besides Contents, the top of an app may hold only these, as files without
// execute bits: Finder's and the launch services' own.
const ROOT_EXTRAS = /^(\.LSOverride|\.DS_Store|Icon\r|\.SoftwareDepot\.tracking)$/;
// Absolute links may lead only into the system's own folders.
const SYSTEM_PLACES = ['/System/', '/Library/'];
const MAX_LINKS = 32;

// Problems with the bundle in `tree`, a Map from paths relative to the .app
// folder to { type: 'file' | 'dir' | 'symlink', data, mode, target, size,
// digests }: data a file's bytes, or for a file the release check streamed
// a PartialFile, with its digests (a Map from hash type) made as it went by.
//   app             the .app folder's name, to name files by
//   mainExecutable  its path relative to Contents/, or null
//   hashTypes       the hash types of its CodeDirectories (SHA-256 when unknown)
//   anchorProblem   (bytes, { teamId }) => why nested code does not meet the
//                   certificate part of a Developer ID requirement, or null;
//                   without it such requirements are not evaluated
export function sealProblems(tree, { app, mainExecutable, hashTypes = null, anchorProblem = null }) {
  return [
    ...appRootProblems(tree, app),
    ...metaDirectoryProblems(tree, app),
    ...resourceProblems(tree, { app, mainExecutable, hashTypes: hashTypes ?? [CS_HASHTYPE_SHA256], anchorProblem }),
  ];
}

function appRootProblems(tree, app) {
  const problems = [];
  for (const [rel, e] of tree) {
    if (rel.includes('/')) continue;
    if (rel === 'Contents' ? e.type === 'dir' : e.type === 'file' && ROOT_EXTRAS.test(rel) && (e.mode & 0o111) === 0) continue;
    problems.push(`${app}/${rel}: macOS refuses an app with unsealed files at the top of its folder`);
  }
  return problems;
}

// For an embedded signature _CodeSignature holds the seal and at most an
// empty CodeSignature, which codesign leaves behind.
function metaDirectoryProblems(tree, app) {
  const dir = 'Contents/_CodeSignature';
  const problems = [];
  const meta = tree.get(dir);
  if (meta !== undefined && meta.type !== 'dir') {
    problems.push(`${app}/${dir} is not a folder: macOS refuses an app whose signature folder is anything else`);
  }
  for (const [rel, e] of tree) {
    if (path.posix.dirname(rel) !== dir) continue;
    const name = path.posix.basename(rel);
    if (e.type === 'file' && (name === 'CodeResources' || (name === 'CodeSignature' && (e.size ?? e.data.length) === 0))) continue;
    problems.push(`${app}/${rel}: macOS refuses an app with unsealed files in Contents/_CodeSignature`);
  }
  return problems;
}

const hex = (v) => (v !== null && typeof v === 'object' && typeof v.data === 'string' ? v.data : null);

// The parsed CodeResources against the files under Contents/.
function resourceProblems(tree, { app, mainExecutable, hashTypes, anchorProblem }) {
  const sealName = `${app}/Contents/${CODE_RESOURCES}`;
  const sealEntry = tree.get(`Contents/${CODE_RESOURCES}`);
  if (sealEntry?.type !== 'file') {
    return [`${sealName} is missing: the bundle is not sealed, and ${DAMAGED}`];
  }
  let parsed;
  try {
    parsed = parsePlist(sealEntry.data);
  } catch (err) {
    return [`${sealName}: ${err.message}: ${DAMAGED}`];
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    return [`${sealName} is not a dictionary: ${DAMAGED}`];
  }
  if (parsed.files2 === undefined) {
    return [`${sealName} has no files2 (a version 1 seal): macOS refuses such weak seals`];
  }
  if (parsed.files2 === null || typeof parsed.files2 !== 'object' || hex(parsed.files2) !== null) {
    return [`${sealName}: files2 is not a dictionary: ${DAMAGED}`];
  }
  let scope;
  try {
    scope = resourceScope(parsed.rules2, { mainExecutable });
  } catch (err) {
    if (err instanceof RulesError) return [`${sealName}: rules2: ${err.message}: ${DAMAGED}`];
    throw err;
  }
  const problems = weakRules(parsed.rules2).map((p) => `${sealName}: rules2 ${p}: macOS refuses weak resource rules`);

  const entries = [];
  for (const [rel, e] of tree) {
    if (rel.startsWith('Contents/')) entries.push({ ...e, rel: rel.slice('Contents/'.length) });
  }
  const named = (rel) => `${app}/Contents/${rel}`;
  const files = parsed.files2;
  const best = bestHashType(hashTypes);
  const seen = new Set();
  for (const { entry } of scanResources(entries, scope)) {
    const rel = entry.rel;
    seen.add(rel);
    const found = sealedItemProblem(entry, files[rel], {
      named: named(rel), hashTypes, best, scope, tree, sealName, anchorProblem,
    });
    if (found !== null) problems.push(found);
  }
  for (const e of entries) {
    if (e.type === 'symlink' && path.posix.basename(e.rel) === '.DS_Store') {
      problems.push(`${named(e.rel)} is a symbolic link named .DS_Store: macOS refuses to check the app, and ${DAMAGED}`);
    }
  }
  for (const [rel, value] of Object.entries(files)) {
    if (seen.has(rel)) continue;
    if (value !== null && typeof value === 'object' && value.optional === true) continue;
    problems.push(`${named(rel)} is missing: the seal lists it, and ${DAMAGED}`);
  }
  return problems;
}

// What macOS calls weak in rules2: no catch-all rule, or an omission it does
// not allow.
function weakRules(rules) {
  const problems = [];
  if (rules[CATCH_ALL] !== true) problems.push(`has no rule "${CATCH_ALL}" that seals everything`);
  for (const [pattern, value] of Object.entries(rules)) {
    const omits = value === false || (value !== null && typeof value === 'object' && value.omit === true);
    if (omits && !ALLOWED_OMISSIONS.includes(pattern)) problems.push(`omit "${pattern}"`);
  }
  return problems;
}

// A file's digest by `type`: as the reader made it, or of its bytes.
const fileDigest = (entry, type) => entry.digests?.get(type) ?? digestOf(type, entry.data);

const describeSeal = (seal) => (seal.requirement !== undefined ? 'nested code'
  : seal.symlink !== undefined ? `a link to ${seal.symlink}` : 'a file');
const describeEntry = (e) => ({ file: 'a file', symlink: 'a symbolic link', dir: 'a folder' })[e.type];

// The problem with one item the rules seal, or null.
function sealedItemProblem(entry, value, { named, hashTypes, best, scope, tree, sealName, anchorProblem }) {
  if (value === undefined) return `${named} was added after signing: the seal does not list it, and ${DAMAGED}`;
  const seal = hex(value) !== null ? { hash: value } : value;
  if (seal === null || typeof seal !== 'object') return `${sealName}: the entry for ${named} is malformed: ${DAMAGED}`;
  const mismatch = `${named} is ${describeEntry(entry)} where the seal holds ${describeSeal(seal)}: ${DAMAGED}`;
  if (seal.requirement !== undefined) {
    if (entry.type === 'symlink') return mismatch;
    return nestedProblem(entry, seal.requirement, named, anchorProblem);
  }
  if (seal.symlink !== undefined) {
    if (entry.type !== 'symlink') return mismatch;
    if (entry.target !== seal.symlink) {
      return `${named} links to ${entry.target}, where the seal says ${seal.symlink}: ${DAMAGED}`;
    }
    return linkProblem(entry, named, scope, tree);
  }
  // A file: the hash of each type the signature uses, under its own key or
  // under "hash", as older seals wrote it.
  const sealed = (type) => hex(seal[hashName(type)]) ?? hex(seal.hash);
  if (best === undefined || sealed(best) === null || entry.type !== 'file') return mismatch;
  for (const type of hashTypes) {
    const want = sealed(type);
    if (want === null) return `${sealName}: the entry for ${named} has no ${hashName(type)}: ${DAMAGED}`;
    if (fileDigest(entry, type).toString('hex') !== want.toLowerCase()) {
      const algorithm = HASH_TYPES.get(type).algorithm;
      return `${named} has changed since signing (its ${algorithm} hash does not match the seal): ${DAMAGED}`;
    }
  }
  return null;
}

// Nested code must satisfy the requirement the seal records, in every
// architecture (Gatekeeper checks them all): the CDHashes of code signed ad
// hoc, or the Developer ID requirement codesign writes for code signed so.
function nestedProblem(entry, requirement, named, anchorProblem) {
  if (entry.type === 'dir') {
    return `${named} is a nested bundle: macOS checks it as code of its own, which this check does not do`;
  }
  if (entry.data.incomplete) return `${named} ${entry.data.incomplete}`;
  const developerId = readDeveloperIdRequirement(requirement);
  if (developerId !== null && anchorProblem !== null) return developerIdNestedProblem(entry, developerId, named, anchorProblem);
  const admitted = requirementCdHashes(requirement);
  if (admitted === null) {
    return `${named} is nested code sealed with the requirement ${JSON.stringify(requirement)}, which this check cannot evaluate`;
  }
  const hashes = nestedCdHashes(entry.data);
  if (hashes === null) return `${named} is nested code without a code signature: ${DAMAGED}`;
  const missed = hashes.filter((h) => !admitted.has(h.best.toString('hex')));
  if (missed.length === 0) return null;
  return `${named} is nested code whose ${missed.map((h) => `${h.cpu} CDHash ${h.best.toString('hex')}`).join(' and ')} ` +
    `the seal's requirement does not name (signed again after sealing?): ${DAMAGED}`;
}

// Nested code under a Developer ID requirement: its identifier and team in
// every architecture, and its certificates as `anchorProblem` judges them.
function developerIdNestedProblem(entry, { identifier, teamId }, named, anchorProblem) {
  const slices = nestedIdentities(entry.data);
  if (slices === null) return `${named} is nested code without a code signature: ${DAMAGED}`;
  const other = slices.find((s) => s.identifier !== identifier || s.teamId !== teamId);
  if (other !== undefined) {
    const which = slices.length > 1 ? `${other.cpu} code ` : '';
    const team = other.teamId === null ? 'no team' : `team ${other.teamId}`;
    return `${named} is nested code whose ${which}is signed as "${other.identifier}" of ${team}, where the ` +
      `seal's requirement names "${identifier}" of team ${teamId}: ${DAMAGED}`;
  }
  const problem = anchorProblem(entry.data, { teamId });
  if (problem === null) return null;
  return `${named} is nested code that does not meet the seal's Developer ID requirement (${problem}): ${DAMAGED}`;
}

// A sealed link must resolve: an absolute one under /System/ or /Library/,
// a relative one inside Contents/ to something the seal includes.
function linkProblem(entry, named, scope, tree) {
  const target = entry.target;
  const refuse = (why) => `${named} links to ${target}, ${why}: macOS refuses an app whose sealed links lead out of it`;
  if (target.startsWith('/')) {
    const resolved = path.posix.normalize(target);
    if (SYSTEM_PLACES.some((p) => resolved.startsWith(p) && resolved.length > p.length)) return null;
    return refuse('outside /System/ and /Library/');
  }
  const resolved = resolveLink(tree, `Contents/${entry.rel}`, target);
  if (resolved === OUTSIDE) return refuse('which leads out of the app');
  if (resolved === null) return refuse('which leads to nothing in the app');
  if (!resolved.startsWith('Contents/')) return refuse('which leads out of Contents');
  if (!scope.includes(resolved.slice('Contents/'.length))) return refuse(`which leads to ${resolved}, outside the seal`);
  return null;
}

const OUTSIDE = Symbol('outside the app');

// Where the relative link at `rel` (in the app folder) with text `target`
// ends, following further links as realpath would: a path relative to the
// app folder, OUTSIDE when it leaves the app (where this check cannot
// follow), or null when it leads to nothing.
function resolveLink(tree, rel, target) {
  const parts = path.posix.dirname(rel).split('/');
  const queue = target.split('/');
  let hops = 0;
  while (queue.length > 0) {
    const part = queue.shift();
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length === 0) return OUTSIDE;
      parts.pop();
      continue;
    }
    parts.push(part);
    const e = tree.get(parts.join('/'));
    if (e === undefined) return null;
    if (e.type === 'symlink') {
      if (++hops > MAX_LINKS) return null;
      if (e.target.startsWith('/')) return OUTSIDE;
      parts.pop();
      queue.unshift(...e.target.split('/'));
    } else if (e.type === 'file' && queue.some((p) => p !== '' && p !== '.')) {
      return null;
    }
  }
  return parts.join('/');
}
