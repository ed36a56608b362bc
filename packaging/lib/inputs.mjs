// Checks on the builder's inputs and the choice of what of the app folder
// ships. Everything is checked before anything is created.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { appIcon } from './icns.mjs';
import { BUNDLE_NAME, inputError } from './layout.mjs';
import { parseVersion } from './macho.mjs';
import { fileProblems } from './macos-target.mjs';
import { readyPackageFiles } from './ready-module.mjs';
import { vendorVerdict } from './vendor-signature.mjs';
import { describeSelection, devOnlyPaths, selectAppFiles } from './select.mjs';

function isExecutableFile(file) {
  let st;
  try {
    st = fs.statSync(file);
  } catch {
    return false;
  }
  if (!st.isFile() || (st.mode & 0o111) === 0) return false;
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function checkExecutable(what, file) {
  if (!fs.existsSync(file)) throw inputError(`${what} ${file} does not exist`);
  if (!isExecutableFile(file)) throw inputError(`${what} ${file} is not an executable file`);
}

function findNodeOnPath(env) {
  for (const dir of (env.PATH ?? '').split(path.delimiter)) {
    if (dir === '') continue;
    const candidate = path.join(dir, 'node');
    if (isExecutableFile(candidate)) return fs.realpathSync(candidate);
  }
  throw inputError('no --runtime given and no node found on PATH');
}

export function isInside(child, parent) {
  const rel = path.relative(parent, child);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

export function checkInputs(opts, env) {
  if (opts.signIdentity !== undefined && process.platform !== 'darwin') {
    throw inputError('--sign-identity needs a Mac: a Developer ID signature is made by codesign');
  }
  checkExecutable('launcher', opts.launcher);
  opts.runtime = opts.runtime ?? findNodeOnPath(env);
  checkExecutable('runtime', opts.runtime);

  let appStat;
  try {
    appStat = fs.statSync(opts.app);
  } catch {
    throw inputError(`app folder ${opts.app} does not exist`);
  }
  if (!appStat.isDirectory()) throw inputError(`app folder ${opts.app} is not a folder`);
  const entry = path.join(opts.app, 'desktop.js');
  let entryStat;
  try {
    entryStat = fs.statSync(entry);
  } catch {
    entryStat = undefined;
  }
  if (!entryStat?.isFile()) throw inputError(`app folder ${opts.app} has no desktop.js`);

  if (fs.existsSync(opts.out) && !fs.statSync(opts.out).isDirectory()) {
    throw inputError(`output ${opts.out} exists and is not a folder`);
  }

  const bundle = path.join(opts.out, BUNDLE_NAME);
  if (lexists(bundle) && !opts.force) {
    throw inputError(`${bundle} already exists (use --force to replace it)`);
  }
  try {
    readyPackageFiles();
  } catch (err) {
    throw inputError(err.message);
  }
  if (opts.icon !== undefined) {
    let bytes;
    try {
      bytes = fs.readFileSync(opts.icon);
    } catch (err) {
      throw inputError(`icon ${opts.icon}: ${err.code === 'ENOENT' ? 'does not exist' : err.message}`);
    }
    try {
      opts.iconBytes = appIcon(bytes);
    } catch (err) {
      throw inputError(`icon ${opts.icon} ${err.message}`);
    }
  }
  if (opts.platform === 'macos') {
    // The launcher is signed again; the runtime keeps its vendor's signature.
    const minMacos = parseVersion(opts.minMacos);
    const problems = [
      ...fileProblems(opts.launcher, `launcher ${opts.launcher}`, { minMacos }),
      ...fileProblems(opts.runtime, `runtime ${opts.runtime}`, { minMacos, needSignature: true }),
    ];
    if (problems.length === 0) {
      const { problem, signer } = vendorVerdict(fs.readFileSync(opts.runtime));
      if (problem !== null) problems.push(`runtime ${opts.runtime} ${problem}`);
      opts.runtimeSigner = signer;
    }
    if (problems.length > 0) throw inputError(problems.join('\nmake-bundle: '));
  }
}

// What of the app folder ships; decided before anything is created.
export function selectApp(opts, log) {
  const dev = devOnlyPaths(opts.app);
  // An output folder inside the app must not pull earlier bundles along;
  // when it is the app folder itself, only its bundle stays out.
  const realApp = fs.realpathSync(opts.app);
  const realOut = fs.existsSync(opts.out) ? fs.realpathSync(opts.out) : opts.out;
  const skip = realOut === realApp ? [path.join(realOut, BUNDLE_NAME)] : [realOut];
  const selection = selectAppFiles({
    app: opts.app, exclude: opts.exclude, include: opts.include, devOnly: dev.rels, skip,
  });
  for (const line of describeSelection(selection)) log(`make-bundle: ${line}`);
  if (dev.note !== undefined) log(`make-bundle: ${dev.note}`);
  return selection;
}

export function lexists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}
