// An app that is one workspace of an npm monorepo finds most of its packages
// where npm hoisted them: in node_modules folders above it, up to the
// workspace root. A bundle has nothing above lib/, so the builder follows the
// app's production dependencies the way Node resolves them and brings what
// lies above the app into lib/node_modules.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { findInstalled } from './util/package-folders.mjs';
import { readPackageJson, readPackageJsonIfValid } from './util/package-json.mjs';
import { globToRegExp } from './util/patterns.mjs';

function workspacePatterns(pkg) {
  const list = Array.isArray(pkg?.workspaces) ? pkg.workspaces : pkg?.workspaces?.packages;
  return Array.isArray(list) ? list.filter((p) => typeof p === 'string' && !p.startsWith('!')) : [];
}

// The folder whose package.json names the app folder among its
// "workspaces", or null.
export function findWorkspaceRoot(app) {
  const real = fs.realpathSync(app);
  for (let dir = path.dirname(real); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    const rel = path.relative(dir, real).split(path.sep).join('/');
    // A broken package.json above the app is no workspace root of it.
    const pkg = readPackageJsonIfValid(dir);
    const matches = workspacePatterns(pkg)
      .some((p) => globToRegExp(p.replace(/^\.\//, '').replace(/\/+$/, '')).test(rel));
    if (matches) return dir;
  }
  return null;
}

// Follows `dependencies`, `optionalDependencies` and `peerDependencies` (never
// devDependencies) from the app folder. Returns
//   needed   the real folders of every package reached
//   hoisted  { rel: 'node_modules/NAME', src } for those found above the app
//   missing  'NAME (needed by WHO)' for required packages found nowhere
//   clashes  texts for packages needed in lib/node_modules in two versions
export function workspaceDependencies({ app, root }) {
  const realApp = fs.realpathSync(app);
  const needed = new Set();
  const hoisted = new Map();
  const missing = [];
  const clashes = [];
  const ancestors = new Set();
  for (let dir = path.dirname(realApp); ; dir = path.dirname(dir)) {
    ancestors.add(path.join(dir, 'node_modules'));
    if (dir === root || dir === path.dirname(dir)) break;
  }
  const queue = [realApp];
  while (queue.length > 0) {
    const dir = queue.shift();
    const pkg = readPackageJson(dir) ?? {};
    const who = dir === realApp ? 'the app' : (pkg.name ?? dir);
    const optional = new Set([
      ...Object.keys(pkg.optionalDependencies ?? {}),
      ...Object.keys(pkg.peerDependencies ?? {}),
    ]);
    const names = new Set([...Object.keys(pkg.dependencies ?? {}), ...optional]);
    for (const name of [...names].sort()) {
      const found = findInstalled(name, dir, root);
      if (found === null) {
        if (!optional.has(name)) missing.push(`${name} (needed by ${who})`);
        continue;
      }
      const real = fs.realpathSync(found);
      if (real === realApp || needed.has(real)) continue;
      needed.add(real);
      queue.push(real);
      const home = name.startsWith('@') ? path.dirname(path.dirname(found)) : path.dirname(found);
      if (!ancestors.has(home)) continue;
      const rel = `node_modules/${name}`;
      const mine = path.join(realApp, rel);
      if (fs.existsSync(mine) || (hoisted.has(rel) && hoisted.get(rel) !== found)) {
        clashes.push(`${name} (${hoisted.get(rel) ?? mine} and ${found})`);
      } else {
        hoisted.set(rel, found);
      }
    }
  }
  return {
    needed,
    hoisted: [...hoisted].map(([rel, src]) => ({ rel, src })).sort((a, b) => (a.rel < b.rel ? -1 : 1)),
    missing,
    clashes,
  };
}
