// Decides what of the app folder goes into the bundle's lib/, as a pipeline:
// every entry of the app folder meets the rules in order (credentials,
// clutter, Finder's icon files, the package manager's state, --exclude,
// devDependencies, earlier bundles, packages a workspace app does not reach,
// add-on build leftovers, builds for other platforms), and the first that
// claims it leaves it out, unless an --include pattern keeps it; the walk
// follows links out of the folder only to the app's packages; then links to
// what was left out go, and so do folders left empty.

import * as path from 'node:path';

import { listed } from '../shared/format.mjs';
import { printable } from '../shared/mac-names.mjs';
import { makeMatcher } from './util/patterns.mjs';
import { buildLeftovers } from './rules/build-leftovers.mjs';
import { devDependencies } from './rules/dev-dependencies.mjs';
import { earlierBundles } from './rules/earlier-bundles.mjs';
import { excludedBy } from './rules/excluded.mjs';
import { otherPlatforms } from './rules/other-platforms.mjs';
import { packageManagerState } from './rules/package-manager-state.mjs';
import { clutter } from './rules/clutter.mjs';
import { credentials } from './rules/credentials.mjs';
import { finderIcons } from './names.mjs';
import { unreachedPackages } from './rules/unreached-packages.mjs';
import { walkApp } from './walk.mjs';

// The rules, in the order they are asked.
//   dev     { rels, lockfile } from lib/app/dev-dependencies.mjs
//   needed  (real) => whether a workspace app reaches this package, or null
//   target  the platform the bundle is for (lib/app/platforms.mjs), or null
export function selectionRules({ exclude = [], dev = { rels: new Set() }, needed = null, target = null }) {
  return [
    credentials(),
    clutter(),
    finderIcons(),
    packageManagerState(),
    excludedBy(exclude),
    devDependencies(dev),
    earlierBundles(),
    ...(needed === null ? [] : [unreachedPackages(needed)]),
    buildLeftovers(),
    ...(target === null ? [] : [otherPlatforms(target)]),
  ];
}

// Links that stay links must not point at something left out (npm's
// node_modules/.bin links to devDependencies, say): they go too.
function withoutLinksToLeftOut(entries, leftOut) {
  const gone = new Set(leftOut.map((e) => e.rel));
  const isLeftOut = (rel) => {
    for (let r = rel; r !== '.' && r !== ''; r = path.posix.dirname(r)) {
      if (gone.has(r)) return true;
    }
    return false;
  };
  return entries.filter((e) => {
    if (e.type !== 'link' || !isLeftOut(e.targetRel)) return true;
    leftOut.push({ rel: e.rel, why: 'link' });
    return false;
  });
}

// Drops the folders that had content but keep none of it, deepest first,
// so that leaving out devDependencies leaves no empty node_modules/@types.
function withoutEmptiedFolders(entries) {
  const count = new Map();
  for (const e of entries) count.set(path.posix.dirname(e.rel), (count.get(path.posix.dirname(e.rel)) ?? 0) + 1);
  const dropped = new Set();
  for (const e of [...entries].reverse()) {
    if (e.type !== 'dir' || !e.hadContent || (count.get(e.rel) ?? 0) > 0) continue;
    dropped.add(e);
    const parent = path.posix.dirname(e.rel);
    count.set(parent, count.get(parent) - 1);
  }
  return entries.filter((e) => !dropped.has(e));
}

// Returns { entries, leftOut, followed, refused, unnamable, brought, says,
// rules } (see walkApp); `says` maps each reason to its text. `extra` comes
// from a workspace plan, `follows` judges links out of the app folder
// (outside-links.mjs).
export function selectAppFiles({ app, include = [], extra = [], stores = [], follows, rules = selectionRules({}) }) {
  const kept = makeMatcher(include);
  const leaveOut = (item) => {
    if (kept(item.rel, item.isDir)) return null;
    for (const rule of rules) {
      const detail = rule.leaves(item);
      if (detail) return { why: rule.why, detail };
    }
    return null;
  };
  const walked = walkApp({ app, extra, stores, follows, leaveOut });
  const leftOut = [...walked.leftOut];
  const entries = withoutEmptiedFolders(withoutLinksToLeftOut(walked.entries, leftOut));
  const says = Object.fromEntries([...rules.map((r) => [r.why, r.says]), ['link', 'as links to what was left out']]);
  return {
    entries, leftOut, followed: walked.followed, refused: walked.refused, unnamable: walked.unnamable,
    brought: walked.brought, says, rules,
  };
}

// Lines that tell the developer what the bundle does not hold, in the order
// of the rules: a few names each, one a line, since paths into package
// stores and links' targets can be long.
export function describeSelection({ leftOut, followed, brought = [], unnamable = [], says, rules = [] }, shown = 8) {
  const lines = [];
  // Names are the app folder's, whatever bytes they hold: shown escaped.
  const list = (head, rels) => listed(head, rels.map(printable), shown);
  for (const [why, text] of Object.entries(says)) {
    const rels = leftOut.filter((e) => e.why === why).map((e) => e.rel);
    if (rels.length > 0 && text !== null) lines.push(...list(`left out ${text}`, rels));
  }
  for (const rule of rules) lines.push(...(rule.report?.() ?? []));
  for (const rel of unnamable) lines.push(`left out ${rel}: its name is not UTF-8, which no Mac can hold`);
  for (const label of new Set(brought.map((b) => b.label))) {
    const rels = brought.filter((b) => b.label === label).map((b) => b.rel);
    lines.push(...list(`brought ${rels.length} entries of ${label} into node_modules, with the links between them`, rels));
  }
  if (followed.length > 0) {
    lines.push(...list('copied the local packages that links lead to out of the app folder',
      followed.map((f) => `${f.rel} (${f.why})`)));
  }
  return lines;
}
