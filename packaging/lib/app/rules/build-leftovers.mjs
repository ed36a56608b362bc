// What only compiling native code needs, never a running program: in every
// package, C and C++ sources and headers and build files (koffi ships its
// src/ without a binding.gyp); in a package with binding.gyp, inside its
// build/, node-gyp's intermediates' folders (which hold copies of the
// add-ons, and links to the build machine's python) and every file but the
// binaries themselves. Said once per kind, with a count and the bytes.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { formatBytes } from '../../shared/format.mjs';
import { counted, someOf } from '../util/advice.mjs';
import { packageOf } from '../util/package-folders.mjs';
import { makeMatcher } from '../util/patterns.mjs';

const SOURCES = ['*.c', '*.cc', '*.cpp', '*.cxx', '*.c++', '*.h', '*.hh', '*.hpp', '*.hxx', '*.h++', '*.ipp', '*.inl',
  '*.m', '*.mm', '*.lzz'];
const BUILD_FILES = ['*.o', '*.obj', '*.a', '*.lib', '*.mk', 'Makefile', '*.gyp', '*.gypi', 'CMakeLists.txt', '*.cmake'];
const BUILD_FOLDERS = ['obj.target', 'obj', '.deps', 'node_gyp_bins'];
const LOADED_FROM_BUILD = /\.(node|dylib|so(\.\d+)*)$/;

// Files and bytes below `src` (a file, or a folder walked without following links).
function weigh(src) {
  const st = fs.lstatSync(src);
  if (!st.isDirectory()) return { files: st.isFile() ? 1 : 0, bytes: st.isFile() ? st.size : 0 };
  let files = 0;
  let bytes = 0;
  for (const name of fs.readdirSync(src)) {
    const w = weigh(path.join(src, name));
    files += w.files;
    bytes += w.bytes;
  }
  return { files, bytes };
}

export function buildLeftovers() {
  const sources = makeMatcher(SOURCES);
  const buildFiles = makeMatcher(BUILD_FILES);
  const kinds = {
    sources: { says: 'C and C++ sources and headers of packages', files: 0, bytes: 0, rels: [] },
    build: { says: 'build files of packages (makefiles, *.gyp, objects, node-gyp\'s build/ but its binaries)',
      files: 0, bytes: 0, rels: [] },
  };
  const count = (kind, item) => {
    const w = weigh(item.src);
    kinds[kind].files += w.files;
    kinds[kind].bytes += w.bytes;
    kinds[kind].rels.push(item.rel);
    return kind;
  };
  return {
    why: 'build',
    // Said by report(), a line for each kind.
    says: null,
    leaves: (item) => {
      if (item.isLink) return false;
      const pkg = packageOf(item.rel);
      if (pkg === null) return false;
      const sub = item.rel.slice(pkg.rel.length + 1);
      const addon = item.folders.findLast((f) => f.rel !== '' && f.names.includes('binding.gyp'));
      if (addon !== undefined && addon.rel === pkg.rel && sub.startsWith('build/')) {
        const away = item.isDir ? BUILD_FOLDERS.includes(path.posix.basename(sub)) : !LOADED_FROM_BUILD.test(sub);
        return away ? count('build', item) : false;
      }
      if (item.isDir) return false;
      if (sources(sub, false) !== undefined) return count('sources', item);
      if (buildFiles(sub, false) !== undefined) return count('build', item);
      return false;
    },
    report() {
      return Object.values(kinds).filter((k) => k.files > 0).map((k) =>
        `left out ${k.says}, never loaded at run time: ${counted(k.files, 'file')} (${formatBytes(k.bytes)}), ` +
        `${someOf(k.rels, 3)}`);
    },
  };
}
