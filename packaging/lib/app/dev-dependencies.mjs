// Which node_modules paths only devDependencies need, from the lockfile of
// the package manager that installed the app. npm marks them in its
// lockfile; for pnpm and Yarn the builder follows the production
// dependencies through the lockfile and takes every installed package that
// the lockfile knows but that walk never reached (by name and version).
// When the lockfile cannot tell, devDependencies stay and a note says why.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { NPM_LOCKFILES, npmDevOnly } from './lockfiles/npm.mjs';
import { bunIdentities } from './lockfiles/bun.mjs';
import { pnpmIdentities } from './lockfiles/pnpm.mjs';
import { yarnIdentities } from './lockfiles/yarn.mjs';
import { listTree } from '../bundle/tree.mjs';
import { readPackageJson, readPackageJsonIfValid } from './util/package-json.mjs';
import { wordsOf } from './package-manager.mjs';

function readIfThere(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return undefined;
    throw new Error(`read ${file}: ${err.message}`);
  }
}

// The package folders installed below the app's node_modules, links not
// followed: { leave, id } with `leave` the folder that goes when the
// package does (pnpm keeps each package with links to its dependencies in
// node_modules/.pnpm/NAME@VERSION, which goes whole) and id "name@version".
function installedPackages(app) {
  // What each folder below node_modules is, from its parent's kind: a
  // modules folder holds packages, scopes and pnpm's store; a package
  // holds its own node_modules; a store entry holds the modules folder of
  // the package it keeps. Only those are entered.
  const kinds = new Map([['', { kind: 'modules', pnpmFolder: null }]]);
  const kindOf = ({ rel, name }) => {
    const slash = rel.lastIndexOf('/');
    const parent = kinds.get(slash === -1 ? '' : rel.slice(0, slash));
    const at = `node_modules/${rel}`;
    let kind = null;
    if (parent.kind === 'modules') {
      if (name === '.pnpm') kind = { kind: 'store' };
      else if (name.startsWith('@')) kind = { kind: 'scope', pnpmFolder: parent.pnpmFolder };
      else if (!name.startsWith('.')) kind = { kind: 'package', leave: parent.pnpmFolder ?? at };
    } else if (parent.kind === 'scope') {
      kind = { kind: 'package', leave: parent.pnpmFolder ?? at };
    } else if (parent.kind === 'store' && name !== 'node_modules') {
      kind = { kind: 'store entry', at };
    } else if (parent.kind === 'store entry' && name === 'node_modules') {
      kind = { kind: 'modules', pnpmFolder: parent.at };
    } else if (parent.kind === 'package' && name === 'node_modules') {
      kind = { kind: 'modules', pnpmFolder: null };
    }
    if (kind !== null) kinds.set(rel, kind);
    return kind;
  };
  const out = [];
  const enter = (entry) => {
    const found = kindOf(entry);
    if (found?.kind !== 'package') return found !== null;
    const pkg = readPackageJsonIfValid(path.join(app, 'node_modules', entry.rel));
    if (pkg !== null) out.push({ leave: found.leave, id: `${pkg.name}@${pkg.version}` });
    return true;
  };
  listTree(path.join(app, 'node_modules'), { enter, skipUnreadable: true });
  return out;
}

function byIdentity(app, found, extra = []) {
  const rels = new Set(extra);
  for (const { leave, id } of installedPackages(app)) {
    if (!found.prod.has(id) && found.known.has(id)) rels.add(leave);
  }
  return rels;
}

function npmPaths(app) {
  for (const name of NPM_LOCKFILES) {
    const text = readIfThere(path.join(app, name));
    if (text === undefined) continue;
    const { rels, note } = npmDevOnly(name, text);
    return rels !== undefined ? { rels, lockfile: name } : { rels: new Set(), lockfile: name, note };
  }
  return null;
}

// In a pnpm workspace the lockfile is the root's, with one importer per
// workspace package; the app's is its path from the root. The workspace
// packages it links to are copied into the bundle with their own
// node_modules, whose devDependencies go too.
function pnpmPaths(app, pkg, manager) {
  const home = manager.workspace ?? app;
  const importer = manager.workspace ? path.relative(manager.workspace, fs.realpathSync(app)).split(path.sep).join('/') : '.';
  for (const name of ['pnpm-lock.yaml', 'node_modules/.pnpm/lock.yaml']) {
    const file = path.join(home, name);
    const text = readIfThere(file);
    if (text === undefined) continue;
    const shown = manager.workspace ? file : name;
    const read = (at) => {
      try {
        return pnpmIdentities(text, at);
      } catch (err) {
        throw new Error(`${file} is not YAML: ${err.message}`);
      }
    };
    const found = read(importer);
    if (found.why !== undefined) return { rels: new Set(), lockfile: shown, note: `${shown}: ${found.why}` };
    const prodNames = new Set([...Object.keys(pkg?.dependencies ?? {}), ...Object.keys(pkg?.optionalDependencies ?? {})]);
    const roots = found.devRoots.filter((n) => !prodNames.has(n)).map((n) => `node_modules/${n}`);
    const seen = new Set([importer]);
    const linked = (links, prefix) => {
      for (const { name, importer: at } of links) {
        if (seen.has(at)) continue;
        seen.add(at);
        const inner = read(at);
        if (inner.why !== undefined) continue;
        const where = `${prefix}node_modules/${name}/`;
        roots.push(...inner.devRoots.map((n) => `${where}node_modules/${n}`));
        linked(inner.links, where);
      }
    };
    linked(found.links, '');
    return { rels: byIdentity(app, found, roots), lockfile: shown };
  }
  return null;
}

function bunPaths(app, pkg, manager) {
  // In a bun workspace the root's package.json names the workspaces, and
  // workspace.mjs follows the app's production dependencies instead.
  if (manager.workspace) return null;
  const text = readIfThere(path.join(app, 'bun.lock'));
  if (text === undefined) {
    if (fs.existsSync(path.join(app, 'bun.lockb'))) {
      return {
        rels: new Set(), lockfile: 'bun.lockb',
        note: 'bun.lockb is binary, which the builder does not read (bun install --save-text-lockfile writes bun.lock, ' +
          'which bun 1.2 and later write by default)',
      };
    }
    return null;
  }
  let found;
  try {
    found = bunIdentities(text);
  } catch (err) {
    throw new Error(`${path.join(app, 'bun.lock')} is not JSON with comments: ${err.message}`);
  }
  if (found.why !== undefined) return { rels: new Set(), lockfile: 'bun.lock', note: `bun.lock: ${found.why}` };
  return { rels: byIdentity(app, found), lockfile: 'bun.lock' };
}

function yarnPaths(app, pkg) {
  const text = readIfThere(path.join(app, 'yarn.lock'));
  if (text === undefined) return null;
  let found;
  try {
    found = yarnIdentities(text, pkg);
  } catch (err) {
    throw new Error(`${path.join(app, 'yarn.lock')} cannot be read: ${err.message}`);
  }
  if (found.why !== undefined) return { rels: new Set(), lockfile: 'yarn.lock', note: `yarn.lock: ${found.why}` };
  return { rels: byIdentity(app, found), lockfile: 'yarn.lock' };
}

const READERS = { npm: npmPaths, pnpm: pnpmPaths, yarn: yarnPaths, yarn1: yarnPaths, bun: bunPaths };
const LOCKFILE_NAMES = {
  npm: 'package-lock.json or node_modules/.package-lock.json', pnpm: 'pnpm-lock.yaml', yarn: 'yarn.lock', yarn1: 'yarn.lock',
  bun: 'bun.lock',
};

// Returns { rels, lockfile, note }: the paths to leave out, the lockfile
// that told them, and, when none could, why devDependencies stay.
export function devOnlyPaths(app, manager = { id: 'npm' }) {
  const pkg = readPackageJson(app);
  const found = READERS[manager.id](app, pkg, manager);
  if (found !== null) {
    if (found.note !== undefined) found.note = `${found.note}: devDependencies kept`;
    return found;
  }
  const kept = Object.keys(pkg?.devDependencies ?? {}).length > 0 && fs.existsSync(path.join(app, 'node_modules'));
  return {
    rels: new Set(), lockfile: false,
    note: kept ? `no ${LOCKFILE_NAMES[manager.id]} tells devDependencies apart: they were kept ` +
      `(run ${wordsOf(manager).install} to write one)` : undefined,
  };
}
