// In a workspace of a monorepo, the packages of the app's own node_modules
// that its production dependencies do not reach (lib/app/workspace.mjs
// follows them): `needed(real)` tells of a package folder's real path.

import * as fs from 'node:fs';

import { isPackageFolder } from '../util/package-folders.mjs';

export function unreachedPackages(needed) {
  return {
    why: 'unneeded',
    says: 'as packages the app\'s dependencies do not reach',
    leaves: (item) => item.isDir && isPackageFolder(item.rel) && !needed(fs.realpathSync(item.src)),
  };
}
