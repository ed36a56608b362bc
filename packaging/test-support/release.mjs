// The release run in this process, as scripts/release runs it: what it
// writes to standard output and standard error, and its exit status. The
// runs that judge the real process (signals, the lock, a kill -9) start
// scripts/release on purpose.

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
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

// A lock file `file` for releases that ship the small programs `programs`
// ({ arm64: path, x64: path }, by npm's names of the processors) in place
// of the pinned macOS runtimes, where the real ones would add nothing but
// hundreds of megabytes to zip: the committed tools.lock.json with those
// runtimes pinned at a version of their own, each put where
// scripts/fetch-tool keeps what it fetched (build/tools/NAME-VERSION, its
// integrity beside it), so that the release's fetch finds it fetched.
// `endOfLife` is their line's. Returns { file, remove() }; remove() takes
// them out of build/tools again.
export function standInRuntimes(file, programs, { endOfLife = '2099-12-31' } = {}) {
  const lock = JSON.parse(fs.readFileSync(path.join(ROOT, 'tools.lock.json'), 'utf8'));
  const tools = path.join(ROOT, 'build', 'tools');
  // Those of test runs that were killed before they could remove theirs.
  for (const name of fs.existsSync(tools) ? fs.readdirSync(tools) : []) {
    const pid = Number(/-0\.0\.0-stand-in\.(\d+)\./.exec(name)?.[1]);
    if (pid && !running(pid)) fs.rmSync(path.join(tools, name), { recursive: true, force: true });
  }
  const version = `0.0.0-stand-in.${process.pid}.${path.basename(file).replace(/[^\w]/g, '-')}`;
  const dirs = [];
  for (const [cpu, program] of Object.entries(programs)) {
    const name = `node-darwin-${cpu}`;
    const bytes = fs.readFileSync(program);
    const integrity = `sha512-${createHash('sha512').update(bytes).digest('base64')}`;
    lock[name] = { package: 'tavrin-test-stand-in', version, integrity, endOfLife };
    const dir = path.join(tools, `${name}-${version}`);
    fs.mkdirSync(path.join(dir, 'package', 'bin'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'package', 'bin', 'node'), bytes, { mode: 0o755 });
    fs.writeFileSync(path.join(dir, '.integrity'), integrity);
    dirs.push(dir);
  }
  fs.writeFileSync(file, JSON.stringify(lock));
  return { file, remove: () => { for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true }); } };
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}
