// What a killed release leaves behind (kill -9, a lost machine), found and
// removed by the next release. In this checkout's build/ (the release's work
// folders, the builder's staging folders, a half-written submission record
// or ticket) everything is a release's of this checkout, and the release
// that looks holds the lock (lock.mjs): none of their owners still runs.
// --dist may be shared with releases of other checkouts, so a file there is
// a leftover only when every process whose ID its name carries is gone.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { BUNDLE_NAME, STAGING_PREFIX } from '../bundle/layout.mjs';
import { removeTree } from '../shared/files.mjs';

// The release's work folders under build/.
export const WORK_PREFIX = '.release-';
// A zip the release wrote and has not yet checked, and the zip writer's
// part of one: .Tavrin-Ruziz-1.2.3-macos-arm64.zip.unchecked-PID[.partial-PID].
const UNCHECKED = /^\.Tavrin-Ruziz-.+\.zip\.unchecked-(\d+)(?:\.partial-(\d+))?$/;
// The probe of whether --dist takes a file.
const PROBE = /^\.release-probe-(\d+)$/;
// A submission record or a ticket written beside its place before its rename.
const PENDING = /^(?:notary-submission\.json|CodeResources)\.(\d+)\.tmp$/;

// Whether the process `pid` runs. This process's own ID counts as gone: what
// it is about to write does not exist yet, so a file of that name is an
// earlier process's that had the same ID.
export function processAlive(pid) {
  if (pid === process.pid) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

const names = (dir) => {
  try {
    return fs.readdirSync(dir);
  } catch {
    return [];
  }
};

// The bytes under `file`, links not followed.
function weight(file) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch {
    return 0;
  }
  if (!st.isDirectory()) return st.size;
  return names(file).reduce((sum, name) => sum + weight(path.join(file, name)), 0);
}

// The leftovers of killed releases: paths, with the bytes they hold.
// `build` is the checkout's build folder, `bundleDir` the release's bundle
// folder in it, `dist` the output folder; `alive(pid)` tells a running
// process.
export function findLeftovers({ build, bundleDir, dist, alive = processAlive }) {
  const found = [];
  const add = (file) => found.push({ file, bytes: weight(file) });
  const gone = (...pids) => pids.filter(Boolean).every((pid) => !alive(Number(pid)));
  for (const name of names(build)) {
    if (name.startsWith(WORK_PREFIX)) add(path.join(build, name));
  }
  for (const name of names(bundleDir)) {
    if (name.startsWith(STAGING_PREFIX)) add(path.join(bundleDir, name));
    if (PENDING.test(name)) add(path.join(bundleDir, name));
  }
  const contents = path.join(bundleDir, BUNDLE_NAME, 'Contents');
  for (const name of names(contents)) {
    if (PENDING.test(name)) add(path.join(contents, name));
  }
  for (const name of names(dist)) {
    const m = UNCHECKED.exec(name) ?? PROBE.exec(name);
    if (m !== null && gone(m[1], m[2])) add(path.join(dist, name));
  }
  return found;
}

// Removes what findLeftovers found: { removed, kept }, each of those
// found, the kept ones with the reason (a file of another user's, say).
export function removeFound(found) {
  const removed = [];
  const kept = [];
  for (const leftover of found) {
    try {
      removeTree(leftover.file);
      removed.push(leftover);
    } catch (err) {
      kept.push({ ...leftover, why: err.code ?? err.message });
    }
  }
  return { removed, kept };
}
