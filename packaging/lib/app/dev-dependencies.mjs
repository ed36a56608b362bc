// Which node_modules paths only devDependencies need, from the lockfile of
// the package manager that installed the app.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { NPM_LOCKFILES, npmDevOnly } from './lockfiles/npm.mjs';

function readIfThere(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return undefined;
    throw new Error(`read ${file}: ${err.message}`);
  }
}

function hasDevDependencies(app) {
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
    return Object.keys(pkg?.devDependencies ?? {}).length > 0;
  } catch {
    return false;
  }
}

// Returns { rels, lockfile, note }: the paths to leave out, the lockfile
// that told them, and, when none could, why devDependencies stay.
export function devOnlyPaths(app) {
  for (const name of NPM_LOCKFILES) {
    const text = readIfThere(path.join(app, name));
    if (text === undefined) continue;
    const { rels, note } = npmDevOnly(name, text);
    if (rels !== undefined) return { rels, lockfile: name };
    return { rels: new Set(), lockfile: name, note: `${note}: devDependencies kept` };
  }
  const kept = hasDevDependencies(app) && fs.existsSync(path.join(app, 'node_modules'));
  return {
    rels: new Set(), lockfile: false,
    note: kept ? 'no package-lock.json or node_modules/.package-lock.json tells devDependencies apart: ' +
      'they were kept (run npm install to write one)' : undefined,
  };
}
