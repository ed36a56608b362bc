// Whether the binaries of a bundle run on the target's Macs: the launcher,
// the runtime and every native file of the app (.node, .dylib, any Mach-O or
// ELF file), each with the architectures it must carry. A library may be
// the system's, or one inside the bundle that the file names through
// @loader_path, @executable_path or @rpath, looked up in the staging bundle
// through its links as dyld would (library-paths.mjs, which the release
// check shares); native add-ons are loaded by the runtime, so their
// @executable_path is the runtime's folder. An add-on built against the
// Node.js headers (not N-API) must
// carry the runtime's NODE_MODULE_VERSION.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { listTree } from '../bundle/tree.mjs';
import { foreignBinary } from './binary-format.mjs';
import { compareVersions } from '../shared/versions.mjs';
import { binaryKind, MachOError, PLATFORM_MACOS, readMachO, sliceOf } from './macho.mjs';
import { everySliceSignatureProblems, macosProblems } from './macho-checks.mjs';
import { addonAbi } from './symbols.mjs';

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
  return listTree(root).filter(({ rel, name, type }) => type === 'file' &&
    (NATIVE_SUFFIXES.some((s) => name.endsWith(s)) || binaryKind(head(path.join(root, rel))) !== null))
    .map(({ rel }) => rel).sort();
}

// The oldest macOS that the Mach-O bytes `buf` say they run on (the highest
// minimum among their slices named in `slices`, as a version array), or null
// when they hold none of them as macOS code, which binaryProblems then
// reports.
export function neededMacos(buf, slices) {
  let macho;
  try {
    macho = readMachO(buf);
  } catch (err) {
    if (err instanceof MachOError) return null;
    throw err;
  }
  let needs = null;
  for (const cpu of slices) {
    const slice = sliceOf(macho, cpu);
    if (slice?.platform !== PLATFORM_MACOS) continue;
    if (needs === null || compareVersions(slice.minos, needs) > 0) needs = slice.minos;
  }
  return needs;
}

// The reader of one entry of the tree under `root` that library-paths.mjs
// looks paths up with: what lstat sees, and a link's text, never followed.
export function entriesOnDisk(root) {
  return (rel) => {
    const full = path.join(root, ...rel.split('/'));
    let st;
    try {
      st = fs.lstatSync(full);
    } catch {
      return undefined;
    }
    if (st.isSymbolicLink()) return { type: 'symlink', target: fs.readlinkSync(full) };
    return { type: st.isDirectory() ? 'dir' : st.isFile() ? 'file' : 'other' };
  };
}

// The problems of the binary `buf`, each a whole sentence naming `label`.
//   slices         the architectures it must carry (see macosProblems)
//   where          { root, rootName, loaderDir, executableDir } (absolute
//                  paths) or null
//   needSignature  also check its embedded signature (when nobody re-signs it)
export function binaryProblems(buf, label, { minMacos, slices, where = null, needSignature = false }) {
  const inRoot = (dir) => path.relative(where.root, dir).split(path.sep).join('/');
  const place = where === null ? null : {
    rootName: where.rootName, loaderDir: inRoot(where.loaderDir), executableDir: inRoot(where.executableDir),
    entryAt: entriesOnDisk(where.root),
  };
  const problems = macosProblems(buf, { minMacos, slices, where: place });
  if (problems.length === 0 && needSignature) {
    const bad = everySliceSignatureProblems(buf);
    if (bad.length > 0) problems.push(`has a code signature that does not hold: ${bad[0]}`);
  }
  return problems.map((p) => `${label} ${p}`);
}

// Whether the Mach-O bytes `buf` lack code for `cpu`; false for bytes that
// are no Mach-O file (binaryProblems says what they are).
function lacksSlice(buf, cpu) {
  try {
    return sliceOf(readMachO(buf), cpu) === null;
  } catch (err) {
    if (err instanceof MachOError) return false;
    throw err;
  }
}

// The NODE_MODULE_VERSION of a Node.js runtime, from the node_version.h that
// every Node.js distribution keeps beside its bin/ folder, so the number
// follows whichever runtime is pinned: { moduleVersion, from } or
// { moduleVersion: null, why }.
export function runtimeModuleVersion(runtime) {
  let header;
  try {
    header = path.join(path.dirname(path.dirname(fs.realpathSync(runtime))), 'include', 'node', 'node_version.h');
  } catch (err) {
    return { moduleVersion: null, why: err.message };
  }
  let text;
  try {
    text = fs.readFileSync(header, 'utf8');
  } catch {
    return { moduleVersion: null, why: `${header} does not exist` };
  }
  const m = /^#define NODE_MODULE_VERSION (\d+)\b/m.exec(text);
  if (m === null) return { moduleVersion: null, why: `${header} defines no NODE_MODULE_VERSION` };
  const part = (name) => new RegExp(`^#define NODE_${name}_VERSION (\\d+)\\b`, 'm').exec(text)?.[1];
  const parts = ['MAJOR', 'MINOR', 'PATCH'].map(part);
  return { moduleVersion: Number(m[1]), from: header, version: parts.every((p) => p !== undefined) ? parts.join('.') : null };
}

// The ABI problem of one add-on, or null: N-API add-ons and files that are
// no add-on pass; the others must name the runtime's NODE_MODULE_VERSION,
// in each of its architectures in `slices`.
function abiProblem(buf, moduleVersion, slices) {
  const macho = readMachO(buf);
  for (const cpu of slices) {
    let abi;
    try {
      abi = addonAbi(buf, sliceOf(macho, cpu));
    } catch (err) {
      if (err instanceof MachOError) return `has a damaged symbol table (${err.message})`;
      throw err;
    }
    if (abi === null || abi.napi) continue;
    if (moduleVersion.moduleVersion === null) return { unchecked: true };
    if (abi.moduleVersion === moduleVersion.moduleVersion) continue;
    const which = macho.fat ? `its ${cpu} code ` : '';
    return `is built ${which}for Node.js ABI ${abi.moduleVersion} (NODE_MODULE_VERSION), but the runtime has ` +
      `${moduleVersion.moduleVersion}: rebuild it with that runtime's Node.js version, or use an N-API build`;
  }
  return null;
}

// Problems of the app's native files once copied into the bundle at
// `bundle`; `lib` is the app folder's place in it, `runtimeDir` the folder
// of the runtime, `label(rel)` names a file for the user, `slicesOf(rel)`
// the architectures it must carry, `moduleVersion` is runtimeModuleVersion's
// answer. Returns
//   problems   sentences naming the file
//   foreign    { rel, system, text } ELF and PE files, which no Mac runs:
//              the caller says what to do about them, in the words of the
//              package manager that installed them
//   tooNew     the highest minimum macOS among files that need more than
//              minMacos (a version array), or null
//   unchecked  the add-ons whose ABI could not be compared, for lack of the
//              runtime's number
//   lacking    the files without code for one of their architectures
export async function appProblems({ bundle, lib, runtimeDir, minMacos, needSignature, label, slicesOf, moduleVersion }) {
  const problems = [];
  const unchecked = [];
  const foreign = [];
  const lacking = [];
  let tooNew = null;
  const files = await findNativeFiles(lib);
  for (const rel of files) {
    const full = path.join(lib, rel);
    const buf = fs.readFileSync(full);
    const other = foreignBinary(buf);
    if (other !== null) {
      foreign.push({ rel, system: other.system, text: other.text });
      continue;
    }
    const slices = slicesOf(rel);
    if (slices.some((cpu) => lacksSlice(buf, cpu))) lacking.push(rel);
    const needs = neededMacos(buf, slices);
    if (needs !== null && compareVersions(needs, minMacos) > 0 && (tooNew === null || compareVersions(needs, tooNew) > 0)) {
      tooNew = needs;
    }
    const own = binaryProblems(buf, label(rel), {
      minMacos,
      slices,
      needSignature,
      where: { root: bundle, rootName: 'the bundle', loaderDir: path.dirname(full), executableDir: runtimeDir },
    });
    problems.push(...own);
    if (own.length > 0) continue;
    const abi = abiProblem(buf, moduleVersion, slices);
    if (abi?.unchecked) unchecked.push(rel);
    else if (abi !== null) problems.push(`${label(rel)} ${abi}`);
  }
  return { files, problems, foreign, tooNew, unchecked, lacking };
}
