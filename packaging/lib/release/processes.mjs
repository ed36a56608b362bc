// The programs a release starts (scripts/ensure-deps, the launcher's cross
// build, the runtime fetch, npm), each by its path, in a process group of
// its own and with the release's lock as descriptor 3 (lock.mjs): a signal
// to the release reaches every process of every group (cmake, ninja and
// the compilers under a build script too), and none of them outlives the
// release holding the lock without saying so to the next one.

import { spawn } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

// How long the processes get to end after the signal before they are
// killed outright.
const GRACE_MS = 10_000;

const groupAlive = (pgid) => {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
};

// `env`: the environment every program gets (never a secret); `lockFd`
// the lock's descriptor, or null; `write(text)` where their output goes
// when it is not kept.
export function processes({ env, lockFd = null, write }) {
  // The groups whose first process has not ended; stop() keeps those it
  // signalled until each has no process left.
  const groups = new Set();
  let pending = [];
  let stopping = false;
  const send = (pgids, signal) => {
    for (const pgid of pgids) {
      try { process.kill(-pgid, signal); } catch { /* ended meanwhile */ }
    }
  };
  return {
    // Runs `file` with `args` in `cwd`; resolves to { status, signal,
    // stdout, stderr }. Standard output is kept when `keep` includes
    // 'stdout', else written through `write`; so is standard error. Once
    // stop() has begun, it never resolves: the release is ending.
    run(file, args, { cwd, keep = [] } = {}) {
      const child = spawn(file, args, {
        cwd, env, detached: true,
        stdio: ['ignore', 'pipe', 'pipe', ...(lockFd === null ? [] : [lockFd])],
      });
      const kept = { stdout: '', stderr: '' };
      for (const stream of ['stdout', 'stderr']) {
        child[stream].setEncoding('utf8');
        child[stream].on('data', (text) => {
          if (keep.includes(stream)) kept[stream] += text;
          else write(text);
        });
      }
      if (child.pid !== undefined) groups.add(child.pid);
      return new Promise((resolve) => {
        child.on('error', (err) => {
          groups.delete(child.pid);
          if (!stopping) resolve({ status: null, signal: null, error: err, ...kept });
        });
        child.on('close', (status, signal) => {
          groups.delete(child.pid);
          if (!stopping) resolve({ status, signal, error: null, ...kept });
        });
      });
    },
    get running() {
      return groups.size;
    },
    // Sends `signal` to every group started and not yet ended, waits for
    // them all to end, and kills what is left after the grace time.
    async stop(signal) {
      stopping = true;
      pending = [...groups];
      send(pending, signal);
      for (let waited = 0; pending.some(groupAlive); waited += 50) {
        if (waited >= GRACE_MS) {
          send(pending, 'SIGKILL');
          break;
        }
        await delay(50);
      }
    },
    // After a second signal: no more waiting.
    kill() {
      stopping = true;
      send(new Set([...pending, ...groups]), 'SIGKILL');
    },
  };
}
