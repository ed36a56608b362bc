// Whether the binaries of a bundle run on an arm64 Mac: the launcher, the
// runtime and every native file of the app (.node, .dylib, any Mach-O or ELF
// file). A library may be the system's, or one inside the bundle that the
// file names through @loader_path, @executable_path or @rpath; native add-ons
// are loaded by the runtime, so their @executable_path is the runtime's
// folder.

import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as path from 'node:path';

import { arm64Slice, binaryKind, macosProblems, readMachO, signatureProblems } from './macho.mjs';

const NATIVE_SUFFIXES = ['.node', '.dylib'];

function head(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.alloc(8);
    return buf.subarray(0, fs.readSync(fd, buf, 0, 8, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// Whether `file` begins as a thin or fat Mach-O file does.
export function isMachOFile(file) {
  return ['macho', 'fat'].includes(binaryKind(head(file)));
}

// Regular files below `root` that are binaries or carry a native suffix, as
// paths relative to `root`, sorted. Symlinks are skipped: their targets are
// files of the tree (checked there) or outside it.
export async function findNativeFiles(root) {
  const out = [];
  const walk = async (rel) => {
    for (const entry of await fsp.readdir(path.join(root, rel), { withFileTypes: true })) {
      const childRel = rel === '' ? entry.name : `${rel}/${entry.name}`;
      if (entry.isDirectory()) await walk(childRel);
      else if (entry.isFile()) {
        const full = path.join(root, childRel);
        if (NATIVE_SUFFIXES.some((s) => entry.name.endsWith(s)) || binaryKind(head(full)) !== null) {
          out.push(childRel);
        }
      }
    }
  };
  await walk('');
  return out.sort();
}

// The problems of one file, each a whole sentence naming `label`.
//   where          { root, rootName, loaderDir, executableDir } or null
//   needSignature  also check its embedded signature (when nobody re-signs it)
export function fileProblems(file, label, { minMacos, where = null, needSignature = false }) {
  const buf = fs.readFileSync(file);
  const problems = macosProblems(buf, { minMacos, where, exists: (p) => fs.existsSync(p) });
  if (problems.length === 0 && needSignature) {
    const slice = arm64Slice(readMachO(buf));
    const bad = signatureProblems(buf, slice);
    if (bad.length > 0) problems.push(`has a code signature that does not hold: ${bad[0]}`);
  }
  return problems.map((p) => `${label} ${p}`);
}

// Problems of the app's native files once copied into the bundle at
// `bundle`; `lib` is the app folder's place in it, `runtimeDir` the folder
// of the runtime, `label(rel)` names a file for the user.
export async function appProblems({ bundle, lib, runtimeDir, minMacos, needSignature, label }) {
  const problems = [];
  const files = await findNativeFiles(lib);
  for (const rel of files) {
    const full = path.join(lib, rel);
    problems.push(...fileProblems(full, label(rel), {
      minMacos,
      needSignature,
      where: { root: bundle, rootName: 'the bundle', loaderDir: path.dirname(full), executableDir: runtimeDir },
    }));
  }
  return { files, problems };
}
