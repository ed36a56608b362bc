// Where packages sit in an app folder: node_modules/NAME or
// node_modules/@SCOPE/NAME at any depth (npm nests them, pnpm keeps them in
// node_modules/.pnpm/NAME@VERSION/node_modules/NAME).

import * as fs from 'node:fs';
import * as path from 'node:path';

// A package's folder, not .bin or .pnpm.
export const isPackageFolder = (rel) => /(^|\/)node_modules\/(@[^/]+\/)?[^/@.][^/]*$/.test(rel);

// The package folder that holds a file of the app, or null for the app's
// own files: { name, rel }.
export function packageOf(rel) {
  const parts = rel.split('/');
  const at = parts.lastIndexOf('node_modules', parts.length - 2);
  if (at === -1 || at + 1 >= parts.length) return null;
  const length = parts[at + 1].startsWith('@') ? 2 : 1;
  if (at + 1 + length >= parts.length) return null;
  return {
    name: parts.slice(at + 1, at + 1 + length).join('/'),
    rel: parts.slice(0, at + 1 + length).join('/'),
  };
}

// Where Node finds package `name` required from the real folder `from`: the
// first node_modules/NAME on the way up, not above `root`; or null.
export function findInstalled(name, from, root) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    if (path.basename(dir) !== 'node_modules') {
      const candidate = path.join(dir, 'node_modules', name);
      if (fs.existsSync(candidate)) return candidate;
    }
    if (dir === root || dir === path.dirname(dir)) return null;
  }
}
