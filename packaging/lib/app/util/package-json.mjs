// The one reader of package.json files: the app's, its packages', a
// workspace root's. A folder without one gives null; one that cannot be read
// or is no JSON object is an error naming the file, for the caller to
// tolerate (a package folder npm would never have installed so) or to report.

import * as fs from 'node:fs';
import * as path from 'node:path';

export class PackageJsonError extends Error {
  constructor(file, message) {
    super(`${file} ${message}`);
    this.name = 'PackageJsonError';
    this.file = file;
  }
}

export function readPackageJson(dir) {
  const file = path.join(dir, 'package.json');
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return null;
    throw new PackageJsonError(file, `cannot be read: ${err.message}`);
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw new PackageJsonError(file, `is not JSON: ${err.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new PackageJsonError(file, 'is not a JSON object');
  }
  return value;
}

// For folders that merely might be packages (node_modules entries, folders
// above the app): what a broken file holds is no package.
export function readPackageJsonIfValid(dir) {
  try {
    return readPackageJson(dir);
  } catch (err) {
    if (err instanceof PackageJsonError) return null;
    throw err;
  }
}
