// Which package manager installed the app's node_modules, and how each
// says what the builder asks a developer to do. The tree itself tells
// first (the marker each manager leaves in node_modules), then the
// lockfile, then package.json "packageManager"; npm when nothing does.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { isYarnV1 } from './lockfiles/yarn.mjs';
import { readPackage } from './package-folders.mjs';

const MARKERS = [
  ['node_modules/.modules.yaml', 'pnpm'],
  ['node_modules/.pnpm', 'pnpm'],
  ['node_modules/.yarn-state.yml', 'yarn'],
  ['node_modules/.yarn-integrity', 'yarn1'],
  ['node_modules/.package-lock.json', 'npm'],
];
const LOCKFILES = [
  ['pnpm-lock.yaml', 'pnpm'],
  ['yarn.lock', 'yarn'],
  ['package-lock.json', 'npm'],
  ['npm-shrinkwrap.json', 'npm'],
];

// What each manager calls the steps the builder's advice names.
export const MANAGERS = {
  npm: {
    name: 'npm',
    install: 'npm install',
    macBuilds: 'npm install --os=darwin --cpu=arm64 --ignore-scripts (an install script run here ' +
      'would fetch this machine\'s build again)',
  },
  pnpm: {
    name: 'pnpm',
    install: 'pnpm install',
    macBuilds: 'pnpm install --os=current --os=darwin --cpu=current --cpu=arm64 (or "supportedArchitectures" ' +
      '{os: [current, darwin], cpu: [current, arm64]} in pnpm-workspace.yaml, or before pnpm 10 in the "pnpm" ' +
      'object of package.json)',
  },
  yarn: {
    name: 'Yarn',
    install: 'yarn install',
    macBuilds: 'supportedArchitectures in .yarnrc.yml ({os: [current, darwin], cpu: [current, arm64]}), ' +
      'then yarn install',
  },
  yarn1: {
    name: 'Yarn 1',
    install: 'yarn install',
    macBuilds: 'yarn install --ignore-platform (Yarn 1 has no way to name one other platform)',
  },
};

function exists(app, rel) {
  return fs.existsSync(path.join(app, rel));
}

function yarnOfLockfile(app) {
  try {
    return isYarnV1(fs.readFileSync(path.join(app, 'yarn.lock'), 'utf8')) ? 'yarn1' : 'yarn';
  } catch {
    return 'yarn';
  }
}

// { id, by, pnp }: id a key of MANAGERS, `by` what told it (a path, or
// null), `pnp` the Plug'n'Play loader file when Yarn installed no
// node_modules at all.
export function detectPackageManager(app) {
  for (const [rel, id] of MARKERS) {
    if (exists(app, rel)) return { id, by: rel, pnp: null };
  }
  const pnp = ['.pnp.cjs', '.pnp.js'].find((rel) => exists(app, rel)) ?? null;
  if (pnp !== null) return { id: 'yarn', by: pnp, pnp };
  for (const [rel, id] of LOCKFILES) {
    if (exists(app, rel)) return { id: id === 'yarn' ? yarnOfLockfile(app) : id, by: rel, pnp: null };
  }
  // No package.json or none that parses: npm is the default below.
  const m = /^(npm|pnpm|yarn)@(\d+)/.exec(readPackage(app)?.packageManager ?? '');
  if (m !== null) {
    const id = m[1] === 'yarn' && m[2] === '1' ? 'yarn1' : m[1];
    return { id, by: 'package.json "packageManager"', pnp: null };
  }
  return { id: 'npm', by: null, pnp: null };
}

// The refusal for an app that Yarn installed Plug'n'Play: its packages
// live in zip archives that only Yarn's loader reads.
export function plugAndPlayProblem(manager) {
  if (manager.pnp === null) return null;
  return `the app was installed by Yarn Plug'n'Play (${manager.pnp}), whose packages live in zip archives ` +
    'that the bundle\'s runtime cannot read: add "nodeLinker: node-modules" to .yarnrc.yml and run yarn install, ' +
    'which writes a node_modules folder';
}
