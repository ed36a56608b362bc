// What package managers keep for themselves beside the packages, never read
// by a running app (Node.js resolves packages by their folders alone):
//   - their state: Yarn 2 and later's .yarn folder (the cache of package
//     zips for every platform, install and build state, unplugged packages,
//     editor SDKs, the Yarn release and plugins), a pnpm store put in the
//     project, the markers and lockfile copies they leave in node_modules,
//     Plug'n'Play's loader files;
//   - lockfiles, which the builder reads from the app folder, not the bundle;
//   - their settings, which may hold a registry's token (.npmrc's
//     _authToken, .yarnrc.yml's npmAuthToken), and what they write when an
//     install fails.
// A package's own store (pnpm's node_modules/.pnpm, bun's node_modules/.bun)
// holds the packages themselves and ships.

import { makeMatcher } from '../util/patterns.mjs';

const STATE = [
  '.yarn/', '.pnpm-store/',
  '.package-lock.json', '.modules.yaml', '.yarn-state.yml', '.yarn-integrity', '.pnpm-workspace-state*.json',
  'node_modules/.pnpm/lock.yaml', '.pnp.cjs', '.pnp.js', '.pnp.loader.mjs', '.pnp.data.json',
];
const LOCKFILES = ['package-lock.json', 'npm-shrinkwrap.json', 'yarn.lock', 'pnpm-lock.yaml', 'bun.lock', 'bun.lockb'];
const SETTINGS = ['.npmrc', '.npmignore', '.yarnrc', '.yarnrc.yml', '.pnpmfile.cjs', '.pnpmfile.mjs', 'pnpm-workspace.yaml',
  'bunfig.toml'];
const LOGS = ['npm-debug.log*', 'yarn-error.log', 'yarn-debug.log*', '.pnpm-debug.log*'];

export const PACKAGE_MANAGER_FILES = [...STATE, ...LOCKFILES, ...SETTINGS, ...LOGS];

export function packageManagerState() {
  const matches = makeMatcher(PACKAGE_MANAGER_FILES);
  return {
    why: 'state',
    says: 'as package managers\' own files (state, lockfiles, settings, logs), never read at run time',
    leaves: (item) => matches(item.rel, item.isDir) ?? false,
  };
}
