// What compiling an add-on leaves in its package (a folder with binding.gyp)
// that no running program loads: outside build/, sources and build files by
// name; inside build/, the intermediates' folders (node-gyp keeps copies of
// the add-ons there too, and links to the build machine's python) and every
// file but the binaries themselves.

import * as path from 'node:path';

import { makeMatcher } from '../patterns.mjs';

const BUILD_LEFTOVERS = [
  '*.c', '*.cc', '*.cpp', '*.cxx', '*.h', '*.hh', '*.hpp', '*.hxx', '*.lzz', '*.o', '*.obj', '*.a', '*.lib',
  '*.mk', 'Makefile', '*.gyp', '*.gypi',
];
const BUILD_FOLDERS = ['obj.target', 'obj', '.deps', 'node_gyp_bins'];
const LOADED_FROM_BUILD = /\.(node|dylib|so(\.\d+)*)$/;

export function buildLeftovers() {
  const leftovers = makeMatcher(BUILD_LEFTOVERS);
  return {
    why: 'build',
    says: 'as what compiling add-ons left behind (never loaded at run time)',
    leaves: (item) => {
      // The app folder itself is no package.
      const addon = item.folders.findLast((f) => f.rel !== '' && f.names.includes('binding.gyp'));
      if (addon === undefined) return false;
      const sub = item.rel.slice(addon.rel.length + 1);
      if (sub.startsWith('build/')) {
        return item.isDir ? BUILD_FOLDERS.includes(path.posix.basename(sub)) : !LOADED_FROM_BUILD.test(sub);
      }
      return leftovers(sub, item.isDir) !== undefined;
    },
  };
}
