// Small questions to the file system that several steps ask, and the
// removal of what a step leaves behind.

import * as fs from 'node:fs';
import * as path from 'node:path';

// Whether anything, even a dangling symbolic link, is at `file`.
export function lexists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

// Removes a tree even when it holds read-only folders (copied from the app).
export function removeTree(target) {
  let st;
  try {
    st = fs.lstatSync(target);
  } catch {
    return;
  }
  if (st.isDirectory()) {
    try { fs.chmodSync(target, 0o700); } catch { /* rmSync reports it */ }
    for (const name of fs.readdirSync(target)) removeTree(path.join(target, name));
  }
  fs.rmSync(target, { recursive: true, force: true, maxRetries: 3 });
}

// Runs the cleanups in `leftovers` (a Set of functions), newest first.
// Synchronous, for a signal handler that exits next.
export function removeLeftovers(leftovers) {
  for (const undo of [...leftovers].reverse()) {
    leftovers.delete(undo);
    try { undo(); } catch { /* the rest still goes */ }
  }
}
