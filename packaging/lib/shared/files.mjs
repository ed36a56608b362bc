// Small questions to the file system that several steps ask.

import * as fs from 'node:fs';

// Whether anything, even a dangling symbolic link, is at `file`.
export function lexists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}
