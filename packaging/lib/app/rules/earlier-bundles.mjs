// App bundles that earlier builds left in the app folder: any NAME.app
// holding Contents. A Linux bundle in there would stop a macOS build, a
// macOS one would ship inside the new one.

import * as fs from 'node:fs';
import * as path from 'node:path';

export function isBundle(src) {
  try {
    return src.endsWith('.app') && fs.statSync(path.join(src, 'Contents')).isDirectory();
  } catch {
    return false;
  }
}

export function earlierBundles() {
  return {
    why: 'bundle',
    says: 'as app bundles of earlier builds',
    leaves: (item) => item.isDir && isBundle(item.src),
  };
}
