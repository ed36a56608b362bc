// The release run in this process, as scripts/release runs it: what it
// writes to standard output and standard error, and its exit status. The
// runs that judge the real process (signals, the lock, a kill -9) start
// scripts/release on purpose.

import * as path from 'node:path';

import { main } from '../release.mjs';
import { ROOT } from './macos-binaries.mjs';

// A stream that keeps what is written to it.
function keeper() {
  const parts = [];
  return { write: (text) => { parts.push(String(text)); return true; }, isTTY: false, text: () => parts.join('') };
}

// Resolves to { status, stdout, stderr } as spawnSync's would read. `env`
// is the release's environment (it takes the secrets out of it); relative
// paths mean `cwd`.
export async function runRelease(argv, { env = { ...process.env }, cwd = process.cwd() } = {}) {
  const stdout = keeper();
  const stderr = keeper();
  const status = await main(argv, { env, cwd, stdout, stderr, command: [path.join(ROOT, 'scripts', 'release')] });
  return { status, stdout: stdout.text(), stderr: stderr.text() };
}
