// Which package manager installed the app's node_modules, and how each
// says what the builder asks a developer to do. The tree itself tells
// first (the marker each manager leaves in node_modules), then a pnpm
// workspace around the app, then the lockfile, then package.json
// "packageManager"; npm when nothing does.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { parse } from 'yaml';

import { isYarnV1 } from './lockfiles/yarn.mjs';
import { readPackageJsonIfValid } from './util/package-json.mjs';
import { findWorkspaceRoot } from './workspace.mjs';

const MARKERS = [
  ['node_modules/.modules.yaml', 'pnpm'],
  ['node_modules/.pnpm', 'pnpm'],
  ['node_modules/.yarn-state.yml', 'yarn'],
  ['node_modules/.yarn-integrity', 'yarn1'],
  ['node_modules/.package-lock.json', 'npm'],
  ['node_modules/.bun', 'bun'],
];
const LOCKFILES = [
  ['pnpm-lock.yaml', 'pnpm'],
  ['yarn.lock', 'yarn'],
  ['package-lock.json', 'npm'],
  ['npm-shrinkwrap.json', 'npm'],
  ['bun.lock', 'bun'],
  ['bun.lockb', 'bun'],
];

// The processors as the install commands name them: "--cpu=arm64 --cpu=x64".
const cpuFlags = (cpus) => cpus.map((cpu) => `--cpu=${cpu}`).join(' ');
// The supportedArchitectures setting (pnpm's and Yarn's) that installs the macOS
// builds of `cpus` beside this machine's.
const supportedArchitectures = (cpus) => `{os: [current, darwin], cpu: [current, ${cpus.join(', ')}]}`;

// What each manager calls the steps the builder's advice names. `macBuilds`
// takes the processors the bundle is for (npm's names, lib/shared/target.mjs)
// and says how to install their macOS builds beside this machine's.
export const MANAGERS = {
  npm: {
    name: 'npm',
    install: 'npm install',
    rebuild: 'npm rebuild',
    macBuilds: (cpus) => (cpus.length === 1
      ? `npm install --os=darwin --cpu=${cpus[0]} --ignore-scripts (an install script run here ` +
        'would fetch this machine\'s build again)'
      // npm's --cpu takes one processor, and installing for another replaces
      // what the first brought.
      : 'pnpm, Yarn or bun, which keep both (npm installs the builds of one processor per node_modules: its ' +
        '--cpu takes one, and an install for another replaces them), or make one release per processor: ' +
        `${cpus.map((cpu) => `--arch ${cpu} after npm install --os=darwin --cpu=${cpu} --ignore-scripts`).join(', and ')}`),
  },
  pnpm: {
    name: 'pnpm',
    install: 'pnpm install',
    rebuild: 'pnpm rebuild',
    macBuilds: (cpus) => `pnpm install --os=current --os=darwin --cpu=current ${cpuFlags(cpus)} (or ` +
      `"supportedArchitectures" ${supportedArchitectures(cpus)} in pnpm-workspace.yaml, ` +
      'or before pnpm 10 in the "pnpm" object of package.json)',
  },
  // In a pnpm workspace the settings and the install are the root's.
  pnpmWorkspace: (root) => ({
    name: 'pnpm',
    install: `pnpm install (in ${root})`,
    rebuild: 'pnpm rebuild',
    macBuilds: (cpus) => `pnpm install --os=current --os=darwin --cpu=current ${cpuFlags(cpus)} in ${root}, the ` +
      `workspace root (or "supportedArchitectures" ${supportedArchitectures(cpus)} in its ` +
      'pnpm-workspace.yaml, then pnpm install there)',
  }),
  yarn: {
    name: 'Yarn',
    install: 'yarn install',
    rebuild: 'yarn rebuild',
    macBuilds: (cpus) => `supportedArchitectures in .yarnrc.yml (${supportedArchitectures(cpus)}), then yarn install`,
  },
  yarn1: {
    name: 'Yarn 1',
    install: 'yarn install',
    rebuild: 'npm rebuild',
    macBuilds: () => 'yarn install --ignore-platform (Yarn 1 has no way to name one other platform)',
  },
  bun: {
    name: 'bun',
    install: 'bun install',
    rebuild: 'npm rebuild',
    // Run over an installed tree it adds the macOS builds beside this
    // machine's; into an empty node_modules it installs the macOS ones only.
    macBuilds: (cpus) => `bun install --os=darwin ${cpuFlags(cpus)} after bun install (it adds the macOS builds ` +
      'beside this machine\'s)',
  },
};

// The words for a detected manager (detectPackageManager's answer), with
// its advice on the macOS builds for `cpus`, the processors of the bundle's
// target (none for a caller that never advises on them).
export function wordsOf(manager, cpus = null) {
  const own = manager.workspace && manager.id === 'pnpm' ? MANAGERS.pnpmWorkspace(manager.workspace) : MANAGERS[manager.id];
  const words = { ...own, macBuilds: cpus === null ? undefined : own.macBuilds(cpus) };
  if (!manager.workspace || manager.id === 'pnpm') return words;
  return {
    ...words,
    install: `${words.install} (in ${manager.workspace})`,
    macBuilds: cpus === null ? undefined : `${words.macBuilds}, in ${manager.workspace}, the workspace root`,
  };
}

// The workspace root above the app whose manager keeps the packages in a
// store of its own there (pnpm's node_modules/.pnpm, bun's isolated
// node_modules/.bun): { id, root, marker }, or null.
export function workspaceAround(app) {
  const real = fs.realpathSync(app);
  for (let dir = path.dirname(real); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    if (fs.existsSync(path.join(dir, 'pnpm-workspace.yaml'))) return { id: 'pnpm', root: dir, marker: 'pnpm-workspace.yaml' };
    if (fs.existsSync(path.join(dir, 'node_modules', '.bun'))) return { id: 'bun', root: dir, marker: 'node_modules/.bun' };
  }
  return null;
}

// The store of a workspace's manager, where the app's links lead.
export const STORE_FOLDERS = { pnpm: 'node_modules/.pnpm', bun: 'node_modules/.bun' };

// Where pnpm 10 keeps the global virtual store (enableGlobalVirtualStore)
// that the node_modules folder at `modules` links into, as that folder's
// .modules.yaml records it, or null: its own .pnpm, or no pnpm there.
function globalVirtualStore(modules) {
  let state;
  try {
    state = parse(fs.readFileSync(path.join(modules, '.modules.yaml'), 'utf8'));
  } catch {
    return null;
  }
  if (typeof state?.virtualStoreDir !== 'string') return null;
  const store = path.resolve(modules, state.virtualStoreDir);
  const rel = path.relative(modules, store);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel)) ? null : store;
}

// The package stores outside the app that its links may lead into, for the
// walk: { src, at, label }, `at` where their entries land in lib/.
export function packageStores(app, manager) {
  const stores = [];
  if (manager.workspace && STORE_FOLDERS[manager.id]) {
    const src = path.join(manager.workspace, STORE_FOLDERS[manager.id]);
    stores.push({ src, at: STORE_FOLDERS[manager.id], label: "the workspace's package store" });
  }
  if (manager.id === 'pnpm') {
    const homes = new Set([app, manager.workspace].filter(Boolean).map((dir) => path.join(dir, 'node_modules')));
    for (const store of new Set([...homes].map(globalVirtualStore).filter((s) => s !== null))) {
      stores.push({ src: store, at: 'node_modules/.pnpm/links', label: `pnpm's global virtual store (${store})` });
    }
  }
  return stores;
}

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

// { id, by, pnp, workspace }: id a key of MANAGERS, `by` what told it (a
// path, or null), `pnp` the Plug'n'Play loader file when Yarn installed no
// node_modules at all, `workspace` the root of the workspace around the app,
// else absent: for pnpm and bun's isolated installs the manager keeps its
// store and lockfile there; for any manager (npm's "workspaces" too), its
// install and settings are the root's, so the advice names it.
export function detectPackageManager(app) {
  const found = detectOwnManager(app);
  if (found.workspace !== undefined) return found;
  const root = findWorkspaceRoot(app);
  return root === null ? found : { ...found, workspace: root };
}

function detectOwnManager(app) {
  const around = workspaceAround(app);
  for (const [rel, id] of MARKERS) {
    if (exists(app, rel)) return { id, by: rel, pnp: null, ...(around?.id === id ? { workspace: around.root } : {}) };
  }
  if (around !== null) return { id: around.id, by: path.join(around.root, around.marker), pnp: null, workspace: around.root };
  const pnp = ['.pnp.cjs', '.pnp.js'].find((rel) => exists(app, rel)) ?? null;
  if (pnp !== null) return { id: 'yarn', by: pnp, pnp };
  for (const [rel, id] of LOCKFILES) {
    if (exists(app, rel)) return { id: id === 'yarn' ? yarnOfLockfile(app) : id, by: rel, pnp: null };
  }
  // No package.json or none that parses: npm is the default below.
  const m = /^(npm|pnpm|yarn)@(\d+)/.exec(readPackageJsonIfValid(app)?.packageManager ?? '');
  if (m !== null) {
    const id = m[1] === 'yarn' && m[2] === '1' ? 'yarn1' : m[1];
    return { id, by: 'package.json "packageManager"', pnp: null };
  }
  return { id: 'npm', by: null, pnp: null };
}

// The refusal for an app that Yarn installed Plug'n'Play: its packages
// live in zip archives that only Yarn's loader reads. The install that
// writes node_modules is also the one that brings the macOS builds of
// packages published per platform, so the message gives both settings at
// once, unless .yarnrc.yml has the second already or yarn.lock shows no
// package built for one platform. Lines, or null.
export function plugAndPlayProblem(manager, { app, target }) {
  if (manager.pnp === null) return null;
  const read = (rel) => {
    try {
      return fs.readFileSync(path.join(app, rel), 'utf8');
    } catch {
      return null;
    }
  };
  const settings = ['nodeLinker: node-modules'];
  const lock = read('yarn.lock');
  // Yarn 3 and later write "conditions: os=darwin & cpu=arm64" for them.
  const perPlatform = lock === null || !/^__metadata:/m.test(lock) || /^\s+conditions: /m.test(lock);
  if (target.os === 'darwin' && perPlatform && !/^supportedArchitectures:/m.test(read('.yarnrc.yml') ?? '')) {
    settings.push(`supportedArchitectures: ${supportedArchitectures(target.cpus)}`);
  }
  return [
    `the app was installed by Yarn Plug'n'Play (${manager.pnp}), whose packages live in zip archives that the ` +
      `bundle's runtime cannot read; put ${settings.length === 1 ? 'this line' : 'these lines'} in .yarnrc.yml:`,
    ...settings.map((line) => `  ${line}`),
    `then run yarn install, which writes a node_modules folder${settings.length === 1 ? ''
      : ' with the macOS builds of the packages published per platform beside this machine\'s'}`,
  ];
}
