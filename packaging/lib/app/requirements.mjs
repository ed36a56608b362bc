// After selection: does the bundle hold everything the app needs? From the
// app's package.json on, every package that Node would find for a
// non-optional dependency must be in lib/, found the way Node finds it (from
// the package's real folder up through node_modules folders, links
// followed), and so on for every package reached. A requirement that the
// selection left out, or that was installed nowhere, is named with who
// requires it; the app's "allow-missing" says which may be missing on purpose.
// A package that pulls its builds in as optional dependencies named by
// platform ("@esbuild/darwin-arm64") must find one for each processor of
// the bundle's target (both, for a universal one).

import * as fs from 'node:fs';
import * as path from 'node:path';

import { findInstalled } from './util/package-folders.mjs';
import { readPackageJson, readPackageJsonIfValid } from './util/package-json.mjs';
import { namedPlatform, servedCpus } from './util/platforms.mjs';
import { READY_MODULE } from './ready-module.mjs';
import { isInside } from './walk.mjs';

// A view of the selection as the tree lib/ will be: canonical(rel) is the
// real path that `rel` names, links followed, or null when it is not there.
export function treeOf(entries) {
  const byRel = new Map(entries.map((e) => [e.rel, e]));
  const canonical = (rel) => {
    let at = '';
    for (const part of rel.split('/')) {
      at = at === '' ? part : `${at}/${part}`;
      let entry = byRel.get(at);
      for (let hops = 0; entry?.type === 'link'; ++hops) {
        if (hops > 40) return null;
        at = entry.targetRel;
        entry = at === '' ? { type: 'dir' } : byRel.get(at);
      }
      if (entry === undefined) return null;
    }
    return at;
  };
  const isDir = (rel) => rel === '' || byRel.get(rel)?.type === 'dir';
  // Where Node finds package `name` required from the real folder `from`.
  const resolve = (from, name) => {
    for (let dir = from; ; dir = path.posix.dirname(dir)) {
      if (dir === '.') dir = '';
      if (path.posix.basename(dir) !== 'node_modules') {
        const found = canonical(dir === '' ? `node_modules/${name}` : `${dir}/node_modules/${name}`);
        if (found !== null && isDir(found)) return found;
      }
      if (dir === '') return null;
    }
  };
  return { byRel, resolve };
}

// The left-out entry that took `file` (a path on disk) away: the one whose
// source holds it, or, for a link that went with its target, the target's.
function causeOf(file, leftOut) {
  const holder = (p) => leftOut.filter((e) => e.source !== undefined && isInside(p, e.source))
    .sort((a, b) => b.source.length - a.source.length)[0];
  let cause = holder(file);
  if (cause === undefined || cause.why === 'link') {
    try {
      cause = holder(fs.realpathSync(file)) ?? cause;
    } catch {
      // Dangling: the walk would have stopped on it.
    }
  }
  return cause;
}

function requirementsOf(pkg) {
  const optional = new Set(Object.keys(pkg?.optionalDependencies ?? {}));
  for (const [name, meta] of Object.entries(pkg?.peerDependenciesMeta ?? {})) if (meta?.optional) optional.add(name);
  const peers = new Set(Object.keys(pkg?.peerDependencies ?? {}));
  const names = new Set([...Object.keys(pkg?.dependencies ?? {}), ...optional, ...peers]);
  return [...names].sort().map((name) => ({
    name, optional: optional.has(name), peer: peers.has(name) && !Object.hasOwn(pkg?.dependencies ?? {}, name),
    field: Object.hasOwn(pkg?.dependencies ?? {}, name) ? 'dependencies' : 'peerDependencies',
  }));
}

// Returns { missing, allowed, platformless, required }:
//   missing      { name, who, field, cause } cause a left-out entry, or null
//                when the package was installed nowhere
//   allowed      the same, for names in allowMissing
//   platformless { who, rel, wanted, cpus, unpublished } packages that lack
//                a build for `cpus` of the target: their optional builds
//                named for them (`wanted`) are all absent, or, for
//                `unpublished` ones, the package names none
//   required     the real rels of the packages reached through
//                non-optional requirements
export function checkRequirements({ app, entries, leftOut, allowMissing = [], target = null }) {
  const root = fs.realpathSync(app);
  const { byRel, resolve } = treeOf(entries);
  const missing = [];
  const allowed = [];
  const platformless = [];
  const required = new Set();
  const seen = new Set(['']);
  const queue = [{ rel: '', pkg: readPackageJson(root), src: root, who: 'the app' }];
  while (queue.length > 0) {
    const { rel, pkg, src, who } = queue.shift();
    for (const req of requirementsOf(pkg)) {
      const found = resolve(rel, req.name);
      if (found !== null) {
        if (!req.optional) required.add(found);
        if (!seen.has(found)) {
          seen.add(found);
          const source = byRel.get(found)?.source;
          const child = source === undefined ? null : readPackageJsonIfValid(source);
          queue.push({ rel: found, pkg: child, src: source, who: child?.name ?? found });
        }
        continue;
      }
      if (req.optional || req.name === READY_MODULE) continue;
      const onDisk = src === undefined ? null : findInstalled(req.name, src, root);
      // A peer that nobody installed is the host's to bring, not ours.
      if (onDisk === null && req.peer) continue;
      const problem = { name: req.name, who, field: req.field, cause: onDisk === null ? null : (causeOf(onDisk, leftOut) ?? null) };
      (allowMissing.includes(req.name) ? allowed : missing).push(problem);
    }
    if (target !== null && rel !== '') {
      // The builds named for each processor of `target` by platform and
      // processor; a package that names builds for some of them but not
      // for another has none for that one.
      const builds = Object.keys(pkg?.optionalDependencies ?? {}).map((name) => (
        { name, cpus: servedCpus(namedPlatform(name.slice(name.lastIndexOf('/') + 1)), target) }))
        .filter((b) => b.cpus.length > 0);
      const lacking = target.cpus.map((cpu) => {
        const wanted = builds.filter((b) => b.cpus.includes(cpu)).map((b) => b.name);
        return { cpu, wanted, had: wanted.some((name) => resolve(rel, name) !== null) };
      }).filter((l) => builds.length > 0 && !l.had);
      const absent = lacking.filter((l) => l.wanted.length > 0);
      if (absent.length > 0) {
        platformless.push({ who, rel, wanted: [...new Set(absent.flatMap((l) => l.wanted))], cpus: absent.map((l) => l.cpu) });
      }
      const unpublished = lacking.filter((l) => l.wanted.length === 0);
      if (unpublished.length > 0) {
        platformless.push({ who, rel, wanted: builds.map((b) => b.name), cpus: unpublished.map((l) => l.cpu), unpublished: true });
      }
    }
  }
  return { missing, allowed, platformless, required };
}
