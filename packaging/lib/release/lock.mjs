// One release at a time in a checkout: two would share build/release-bundle/,
// and one could zip what the other is signing. The lock is flock(2) on
// build/release.lock, taken by flock(1) on a descriptor this process shares
// with it: such a lock belongs to the open file, so it holds while this
// process keeps the descriptor, and while any program it started with the
// descriptor (lockDescriptor) still runs. It goes with them however they
// end, a kill -9 included: nothing is left to clean.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { spawnSync } from 'node:child_process';

import { inputError } from '../shared/errors.mjs';

const FLOCK = ['/usr/bin/flock', '/bin/flock'];

// Takes the lock `file` (its folder made if needed) without waiting:
// resolves to { fd, release() }, or throws a Refusal when another release
// holds it.
export function takeLock(file) {
  const flock = FLOCK.find((candidate) => fs.existsSync(candidate));
  if (flock === undefined) throw inputError(`cannot take ${file}: flock of util-linux is missing (${FLOCK.join(' or ')})`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'a', 0o644);
  const taken = spawnSync(flock, ['--nonblock', '3'], { stdio: ['ignore', 'ignore', 'pipe', fd], encoding: 'utf8' });
  if (taken.status !== 0) {
    fs.closeSync(fd);
    if (taken.status === 1 && taken.stderr === '') {
      throw inputError('another release is running in this checkout (it holds build/release.lock): ' +
        'wait for it to end, or release from another checkout');
    }
    throw inputError(`cannot take ${file}: ${(taken.stderr || taken.error?.message || `flock exited ${taken.status}`).trim()}`);
  }
  let open = true;
  return {
    fd,
    release() {
      if (open) fs.closeSync(fd);
      open = false;
    },
  };
}
