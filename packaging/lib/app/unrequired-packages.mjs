// The packages that ship although nothing the app runs names them, with
// their weight and the settings that would leave them out. A report only:
// what ships does not change.
//
// The reading is best effort and errs towards "required", since a package
// left out that the app loads stops it on the user's Mac, while one shipped
// in vain only weighs. Required are:
//   - every package that a string of the app's own code or settings (its
//     JSON files) names, as package-mentions.mjs reads them: every file of
//     the app, not only what desktop.js reaches, since a worker, a fork or a
//     route file may be started by a path that no reading follows;
//   - every package's "dependencies" and non-optional peers, whole: a
//     package's own word that it needs one outweighs a reading that cannot
//     see a name computed at run time;
//   - of a package required, the optional dependencies that are builds for
//     one platform (named so, or with "os" or "cpu"), which its loader picks
//     by a computed name, all its optional dependencies when it depends on
//     a native loader (node-gyp-build, bindings, node-pre-gyp, ...), and
//     each optional dependency or optional peer its code names.
// A package's code is read only for what it declares as optional: reading
// every file of every package for names it never declares (counting on
// another's being hoisted beside it) would cost a large app seconds, and
// such a package already breaks under pnpm's strict layout.
// What is left are optional dependencies that no code names (an embedding
// library loaded through eval), packages the app lists but never loads, and
// what only those bring.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { formatBytes, listed } from '../shared/format.mjs';
import { counted } from './util/advice.mjs';
import {
  exactMentions, loadsComputedNames, mentionsInString, READ_AT_MOST, roughMentions,
} from './util/package-mentions.mjs';
import { isPackageFolder, packageOf } from './util/package-folders.mjs';
import { readPackageJsonIfValid } from './util/package-json.mjs';
import { namedPlatform } from './util/platforms.mjs';
import { treeOf } from './requirements.mjs';

// What the runtime runs: the app's TypeScript too (Node.js strips the
// types), but never a package's (it refuses to under node_modules).
const APP_CODE = /\.[cm]?[jt]s$/;
const DECLARATIONS = /\.d\.[cm]?ts$/;
const PACKAGE_CODE = /\.[cm]?js$/;
const NATIVE_LOADERS = new Set([
  'node-gyp-build', 'node-gyp-build-optional-packages', 'bindings', 'prebuild-install', '@mapbox/node-pre-gyp',
  'node-pre-gyp', '@neon-rs/load',
]);

const names = (field) => (field !== null && typeof field === 'object' && !Array.isArray(field) ? Object.keys(field) : []);

// Every string in a package.json "imports" map, which may name packages.
function importsStrings(value, out = []) {
  if (typeof value === 'string') out.push(value);
  else if (value !== null && typeof value === 'object') for (const v of Object.values(value)) importsStrings(v, out);
  return out;
}

// `entries` is the selection of the app folder `app` (lib/app/select.mjs).
// Returns
//   groups        [{ top, members, bytes }]: a package nothing requires and
//                 those only it brings ({ rel, name, version, bytes }),
//                 heaviest first
//   bytes         what they weigh together
//   patterns      the --exclude patterns that leave them out
//   allowMissing  those the app's package.json lists as needed, which the
//                 requirements check would then miss
//   computed      the app's own files that load a module by a computed name
export function unrequiredPackages({ app, entries }) {
  const { byRel, resolve } = treeOf(entries);
  const packages = new Map();
  for (const e of entries) {
    if (e.type !== 'dir' || e.source === undefined || !isPackageFolder(e.rel) || !byRel.has(`${e.rel}/package.json`)) continue;
    const pkg = readPackageJsonIfValid(e.source) ?? {};
    packages.set(e.rel, {
      rel: e.rel, name: typeof pkg.name === 'string' ? pkg.name : packageOf(`${e.rel}/x`).name,
      version: typeof pkg.version === 'string' ? pkg.version : null, pkg, bytes: 0, files: [],
    });
  }
  const ownCode = [];
  const ownData = [];
  for (const e of entries) {
    if (e.type !== 'file') continue;
    const p = packages.get(packageOf(e.rel)?.rel);
    if (p !== undefined) {
      p.bytes += e.size;
      if (PACKAGE_CODE.test(e.rel)) p.files.push(e);
    } else if (APP_CODE.test(e.rel) && !DECLARATIONS.test(e.rel)) {
      ownCode.push(e);
    } else if (e.rel.endsWith('.json') && e.rel !== 'package.json' && e.size <= READ_AT_MOST) {
      ownData.push(e);
    }
  }
  const bins = new Map();
  for (const p of packages.values()) {
    const { bin } = p.pkg;
    const commands = typeof bin === 'string' ? [p.name.slice(p.name.lastIndexOf('/') + 1)] : names(bin);
    for (const command of commands) bins.set(command, [...(bins.get(command) ?? []), p.rel]);
  }

  const required = new Set();
  const toFollow = [];
  const toRead = [];
  const need = (rel) => {
    if (rel === null || !packages.has(rel) || required.has(rel)) return;
    required.add(rel);
    toFollow.push(rel);
  };
  const isOpen = (rel) => rel !== null && packages.has(rel) && !required.has(rel);
  const dirOf = (rel) => (path.posix.dirname(rel) === '.' ? '' : path.posix.dirname(rel));
  const needAll = (from, found) => {
    for (const name of found.names) need(resolve(from, name));
    for (const bin of found.bins) for (const rel of bins.get(bin) ?? []) need(rel);
  };

  // A file is read token by token only when its quick pass finds a name
  // that could change the answer: for the app's own files any package not
  // yet required; for a package's, one it names as optional or as a peer.
  const computed = [];
  const read = (e, { own = false, wanted = null } = {}) => {
    let bytes;
    try {
      bytes = fs.readFileSync(e.source);
    } catch {
      // The copy names a file it cannot read; this report does not.
      return;
    }
    const text = bytes.toString('latin1');
    if (own && loadsComputedNames(text)) computed.push(e.rel);
    const from = dirOf(e.rel);
    const rough = roughMentions(text);
    const mayChange = [...rough.names].some((name) => (wanted === null || wanted.has(name)) && isOpen(resolve(from, name))) ||
      (own && [...rough.bins].some((bin) => (bins.get(bin) ?? []).some(isOpen)));
    if (mayChange) needAll(from, exactMentions(bytes.toString('utf8')) ?? rough);
  };
  // The app's own data (settings that name a plugin or a transport).
  const readData = (e) => {
    let value;
    try {
      value = JSON.parse(fs.readFileSync(e.source, 'utf8'));
    } catch {
      return;
    }
    const found = { names: new Set(), bins: new Set() };
    const visit = (v) => {
      if (typeof v === 'string') mentionsInString(v, found);
      else if (v !== null && typeof v === 'object') {
        for (const [key, inner] of Object.entries(v)) {
          mentionsInString(key, found);
          visit(inner);
        }
      }
    };
    visit(value);
    needAll(dirOf(e.rel), found);
  };
  const follow = (rel) => {
    const { pkg } = packages.get(rel);
    const optional = new Set(names(pkg.optionalDependencies));
    const optionalPeers = new Set(Object.entries(pkg.peerDependenciesMeta ?? {})
      .filter(([, meta]) => meta?.optional === true).map(([name]) => name));
    for (const name of names(pkg.dependencies)) if (!optional.has(name)) need(resolve(rel, name));
    for (const name of names(pkg.peerDependencies)) if (!optionalPeers.has(name)) need(resolve(rel, name));
    const loader = names(pkg.dependencies).some((name) => NATIVE_LOADERS.has(name));
    for (const name of optional) {
      const found = resolve(rel, name);
      const dep = packages.get(found)?.pkg;
      if (dep === undefined) continue;
      if (loader || namedPlatform(name).os !== null || dep.os !== undefined || dep.cpu !== undefined) need(found);
    }
    const imports = { names: new Set(), bins: new Set() };
    for (const text of importsStrings(pkg.imports)) mentionsInString(text, imports);
    needAll(rel, imports);
  };
  // What a package may load if it is there: its optional dependencies and
  // optional peers. Only these are looked for in its files; a package that
  // loads what it never declares (counting on another's being hoisted
  // beside it) is not looked for: reading every file of every package
  // for that would cost a large app seconds.
  const mayLoad = (p) => {
    const { pkg } = p;
    const declared = new Set([...names(pkg.optionalDependencies), ...names(pkg.peerDependencies),
      ...names(pkg.peerDependenciesMeta)]);
    return new Set([...declared].filter((name) => isOpen(resolve(p.rel, name))));
  };

  for (const e of ownData) readData(e);
  for (const e of ownCode) read(e, { own: true });
  // A package's dependencies first: what it names may be required by then.
  while (toFollow.length > 0 || toRead.length > 0) {
    if (toFollow.length > 0) {
      const rel = toFollow.shift();
      follow(rel);
      toRead.push(rel);
      continue;
    }
    const p = packages.get(toRead.shift());
    const wanted = mayLoad(p);
    // Asked again only once something more is required.
    let asked = -1;
    for (const e of p.files) {
      if (asked !== required.size) {
        asked = required.size;
        if (![...wanted].some((name) => isOpen(resolve(p.rel, name)))) break;
      }
      read(e, { wanted });
    }
  }

  const left = new Map([...packages].filter(([rel]) => !required.has(rel)));
  const appPkg = readPackageJsonIfValid(app) ?? {};
  const appOptional = new Set(names(appPkg.optionalDependencies));
  const appNeeds = [...names(appPkg.dependencies), ...names(appPkg.peerDependencies)].filter((n) => !appOptional.has(n));
  const listed = new Set([...appNeeds, ...appOptional].map((name) => resolve('', name)));
  return {
    groups: groupsOf(left, resolve, listed),
    bytes: [...left.values()].reduce((sum, p) => sum + p.bytes, 0),
    patterns: [...left.keys()].sort().map(patternOf),
    allowMissing: [...new Set(appNeeds)].filter((name) => left.has(resolve('', name))).sort(),
    computed: computed.sort(),
  };
}

// The pattern that leaves a package out: its folder, or in pnpm's and bun's
// stores the entry that holds it with the links to its dependencies.
function patternOf(rel) {
  const store = /^(.*node_modules\/\.(?:pnpm|bun)\/[^/]+)\/node_modules\/(?:@[^/]+\/)?[^/]+$/.exec(rel);
  return `${store === null ? rel : store[1]}/`;
}

// Each package that no other one left out brings, with what it brings (its
// dependencies and optional ones, not its peers, which others bring).
// Packages that only bring each other stand under the first of them the
// app lists, else the first by path.
function groupsOf(left, resolve, listed) {
  const brings = (p) => [...new Set([...names(p.pkg.dependencies), ...names(p.pkg.optionalDependencies)])]
    .map((name) => resolve(p.rel, name)).filter((rel) => left.has(rel) && rel !== p.rel);
  const brought = new Set([...left.values()].flatMap(brings));
  const placed = new Set();
  const groups = [];
  const place = (top) => {
    const members = [];
    placed.add(top.rel);
    for (const queue = [top]; queue.length > 0;) {
      for (const rel of brings(queue.shift())) {
        if (placed.has(rel)) continue;
        placed.add(rel);
        members.push(left.get(rel));
        queue.push(left.get(rel));
      }
    }
    groups.push({ top, members, bytes: members.reduce((sum, m) => sum + m.bytes, top.bytes) });
  };
  const byPath = [...left.values()].sort((a, b) => (a.rel < b.rel ? -1 : 1));
  for (const p of byPath) if (!brought.has(p.rel)) place(p);
  for (const p of [...byPath.filter((q) => listed.has(q.rel)), ...byPath]) if (!placed.has(p.rel)) place(p);
  return groups.sort((a, b) => b.bytes - a.bytes || (a.top.rel < b.top.rel ? -1 : 1));
}

const nameOf = (p) => `${p.name}${p.version === null ? '' : ` ${p.version}`}`;

// The report's lines: none when every package is required.
export function describeUnrequired({ groups, bytes, patterns, allowMissing, computed }, shown = 8) {
  if (groups.length === 0) return [];
  const count = groups.reduce((sum, g) => sum + 1 + g.members.length, 0);
  const items = groups.map(({ top, members, bytes: weight }) => {
    const own = `${nameOf(top)} (${top.rel}): ${formatBytes(weight)}`;
    if (members.length === 0) return own;
    const heavy = [...members].sort((a, b) => b.bytes - a.bytes);
    return `${own} in all, ${formatBytes(top.bytes)} its own and the rest in the ${counted(members.length, 'package')} ` +
      `it brings: ${heavy.slice(0, 3).map((m) => `${m.name} ${formatBytes(m.bytes)}`).join(', ')}` +
      `${heavy.length > 3 ? ` and ${heavy.length - 3} more` : ''}`;
  });
  const lines = [
    ...listed(`nothing the app runs names these packages, as far as a reading of its code and of the packages it loads ` +
      `can tell; they ship, ${counted(count, 'package')} and ${formatBytes(bytes)} in all`, items, shown),
    'that reading counts as required every package a required one depends on, and its builds for one platform; it ' +
      'cannot see a module whose name is computed at run time (require(name), a name inside eval), a program started ' +
      'by a path it builds, nor a package that another loads without declaring it: check before leaving one out',
  ];
  if (computed.length > 0) lines.push(...listed('the app\'s own files that load modules by computed names', computed, 3));
  lines.push(...listed('if the app does without them, these patterns leave them out (each as --exclude PATTERN, or ' +
    'in "exclude" of the "tavrin" object in package.json)', patterns));
  if (allowMissing.length > 0) {
    const them = allowMissing.length === 1 ? 'it' : 'them';
    lines.push(...listed(`the app's package.json lists ${allowMissing.length === 1 ? 'this one' : 'these'} among its ` +
      `dependencies: name ${them} in "allow-missing" of the "tavrin" object too, or remove ${them} from there`, allowMissing));
  }
  return lines;
}
