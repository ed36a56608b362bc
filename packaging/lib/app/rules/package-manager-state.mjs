// What package managers keep for themselves beside node_modules, never read
// by a running app: Yarn 2 and later's .yarn folder (the cache of package
// zips for every platform, install and build state, unplugged packages,
// editor SDKs, the Yarn release and plugins) and a pnpm store put in the
// project (.pnpm-store).

import { makeMatcher } from '../util/patterns.mjs';

const STATE = ['.yarn/', '.pnpm-store/'];

export function packageManagerState() {
  const matches = makeMatcher(STATE);
  return {
    why: 'state',
    says: 'as the package manager\'s own state',
    leaves: (item) => matches(item.rel, item.isDir) ?? false,
  };
}
