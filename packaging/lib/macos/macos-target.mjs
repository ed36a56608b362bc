// Whether the binaries of a bundle run on an arm64 Mac: the launcher, the
// runtime and every native file of the app (.node, .dylib, any Mach-O or ELF
// file). A library may be the system's, or one inside the bundle that the
// file names through @loader_path, @executable_path or @rpath; native add-ons
// are loaded by the runtime, so their @executable_path is the runtime's
// folder. An add-on built against the Node.js headers (not N-API) must
// carry the runtime's NODE_MODULE_VERSION.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { packageOf, readPackage } from '../app/package-folders.mjs';
import { MANAGERS } from '../app/package-manager.mjs';
import { listTree } from '../bundle/tree.mjs';
import { foreignBinary } from './binary-format.mjs';
import { arm64Slice, binaryKind, MachOError, PLATFORM_MACOS, readMachO } from './macho.mjs';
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

// The oldest macOS that `file` says it runs on (its arm64 slice's minimum,
// as a version array), or null when it is no arm64 macOS binary, which
// fileProblems then reports.
export function neededMacos(file) {
  try {
    const slice = arm64Slice(readMachO(fs.readFileSync(file)));
    return slice?.platform === PLATFORM_MACOS ? slice.minos : null;
  } catch (err) {
    if (err instanceof MachOError) return null;
    throw err;
  }
}

// The problems of one file, each a whole sentence naming `label`.
//   where          { root, rootName, loaderDir, executableDir } or null
//   needSignature  also check its embedded signature (when nobody re-signs it)
export function fileProblems(file, label, options) {
  return bufferProblems(fs.readFileSync(file), label, options);
}

function bufferProblems(buf, label, { minMacos, where = null, needSignature = false }) {
  const problems = macosProblems(buf, { minMacos, where, exists: (p) => fs.existsSync(p) });
  if (problems.length === 0 && needSignature) {
    const bad = everySliceSignatureProblems(buf);
    if (bad.length > 0) problems.push(`has a code signature that does not hold: ${bad[0]}`);
  }
  return problems.map((p) => `${label} ${p}`);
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
  return { moduleVersion: Number(m[1]), from: header };
}

// The ABI problem of one add-on, or null: N-API add-ons and files that are
// no add-on pass; the others must name the runtime's NODE_MODULE_VERSION.
function abiProblem(buf, moduleVersion) {
  let abi;
  try {
    const slice = arm64Slice(readMachO(buf));
    abi = slice === null ? null : addonAbi(buf, slice);
  } catch (err) {
    if (err instanceof MachOError) return `has a damaged symbol table (${err.message})`;
    throw err;
  }
  if (abi === null || abi.napi) return null;
  if (moduleVersion.moduleVersion === null) return { unchecked: true };
  if (abi.moduleVersion === moduleVersion.moduleVersion) return null;
  return `is built for Node.js ABI ${abi.moduleVersion} (NODE_MODULE_VERSION), but the runtime has ` +
    `${moduleVersion.moduleVersion}: rebuild it with that runtime's Node.js version, or use an N-API build`;
}

// Whether npm installs the package per platform: it names its platform
// itself ("os", "cpu"), or pulls platform packages in as optional
// dependencies (sharp, esbuild, @node-rs/...). Then npm can fetch the macOS
// build from Linux.
function publishedPerPlatform(pkg) {
  if (pkg === null) return false;
  if (pkg.os !== undefined || pkg.cpu !== undefined) return true;
  return Object.keys(pkg.optionalDependencies ?? {}).some((name) => /darwin/.test(name));
}

// What to say to a developer, in the words of the package manager that
// installed the app: { words: { install, macBuilds }, required: Set of the
// package rels that something requires }.
const NPM_ADVICE = { words: MANAGERS.npm, required: new Set() };

// One line for every package that holds binaries of other systems (ELF,
// Windows PE), with what to do.
function foreignPackageProblem(pkg, found, lib, { words, required }) {
  const files = found.map((f) => f.rel);
  const shown = files.slice(0, 3).map((rel) => rel.slice(pkg.rel.length + 1)).join(', ') +
    (files.length > 3 ? ` and ${files.length - 3} more` : '');
  const systems = [...new Set(found.map((f) => f.system))].sort().join(' and ');
  let advice;
  if (publishedPerPlatform(readPackage(path.join(lib, pkg.rel)))) {
    // Its platform's build comes as a package of its own; this one got a
    // copy from an install script (esbuild's bin/esbuild), which installing
    // again over it would keep.
    advice = `it is published per platform, and an install script put this machine's build into it: ` +
      `remove ${pkg.rel} and install the macOS one with ${words.macBuilds}`;
  } else {
    advice = `install it on an arm64 Mac (${words.install}) and build the bundle there` +
      (required.has(pkg.rel) ? '' : `, or leave it out with --exclude ${pkg.rel} (nothing requires it)`);
  }
  return `package ${pkg.name} (${pkg.rel}) holds ${systems} binaries, not macOS ones (${shown}); ${advice}`;
}

// Problems of the app's native files once copied into the bundle at
// `bundle`; `lib` is the app folder's place in it, `runtimeDir` the folder
// of the runtime, `label(rel)` names a file for the user, `moduleVersion`
// is runtimeModuleVersion's answer. `unchecked` lists the add-ons whose ABI
// could not be compared, for lack of the runtime's number.
export async function appProblems({
  bundle, lib, runtimeDir, minMacos, needSignature, label, moduleVersion, advice = NPM_ADVICE,
}) {
  const problems = [];
  const unchecked = [];
  const foreign = new Map();
  const files = await findNativeFiles(lib);
  for (const rel of files) {
    const full = path.join(lib, rel);
    const buf = fs.readFileSync(full);
    const pkg = packageOf(rel);
    const other = foreignBinary(buf);
    if (other !== null && pkg !== null) {
      if (!foreign.has(pkg.rel)) foreign.set(pkg.rel, { pkg, found: [] });
      foreign.get(pkg.rel).found.push({ rel, system: other.system });
      continue;
    }
    const own = bufferProblems(buf, label(rel), {
      minMacos,
      needSignature,
      where: { root: bundle, rootName: 'the bundle', loaderDir: path.dirname(full), executableDir: runtimeDir },
    });
    problems.push(...own);
    if (own.length > 0) continue;
    const abi = abiProblem(buf, moduleVersion);
    if (abi?.unchecked) unchecked.push(rel);
    else if (abi !== null) problems.push(`${label(rel)} ${abi}`);
  }
  for (const { pkg, found } of foreign.values()) problems.push(foreignPackageProblem(pkg, found, lib, advice));
  return { files, problems, unchecked };
}
