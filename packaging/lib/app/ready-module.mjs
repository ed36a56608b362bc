// Puts the tavrin-ready package (packaging/sdk) into the bundle, the way npm
// would install it: package.json and the files it lists.

import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

import { readPackageJson } from './util/package-json.mjs';

export const READY_MODULE = 'tavrin-ready';
export const READY_PACKAGE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..', 'sdk');

// The package's files, package.json first; throws when one is missing.
export function readyPackageFiles() {
  const manifest = path.join(READY_PACKAGE, 'package.json');
  let pkg;
  try {
    pkg = readPackageJson(READY_PACKAGE);
  } catch (err) {
    throw new Error(`status module: ${err.message}`);
  }
  if (pkg === null) throw new Error(`status module ${manifest} is missing`);
  const files = ['package.json', ...(pkg.files ?? [])];
  for (const name of files) {
    const file = path.join(READY_PACKAGE, name);
    let st;
    try {
      st = fs.statSync(file);
    } catch {
      st = undefined;
    }
    if (!st?.isFile()) throw new Error(`status module file ${file} is missing`);
  }
  return files;
}

// The version of the package the builder installs.
export function readyPackageVersion() {
  return readPackageJson(READY_PACKAGE).version;
}

// Returns false, doing nothing, when the app brings its own copy.
export async function installReadyModule(lib) {
  const dir = path.join(lib, 'node_modules', READY_MODULE);
  if (fs.lstatSync(dir, { throwIfNoEntry: false }) !== undefined) return false;
  await fsp.mkdir(dir, { recursive: true, mode: 0o755 });
  // mkdir's mode is filtered by the umask; make the result predictable.
  await fsp.chmod(path.join(lib, 'node_modules'), 0o755).catch(() => {});
  await fsp.chmod(dir, 0o755);
  for (const name of readyPackageFiles()) {
    const dest = path.join(dir, name);
    await fsp.copyFile(path.join(READY_PACKAGE, name), dest);
    await fsp.chmod(dest, 0o644);
  }
  return true;
}
