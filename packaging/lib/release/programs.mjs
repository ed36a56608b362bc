// The steps of a release that other programs do, started through the
// release's runner (processes.mjs): the launcher's cross build, the
// runtime's fetch, the status package's tarball. Each says what it does in
// the release's name; their own output passes on, or, for the cross build,
// shows when it failed.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { inputError, Refusal } from '../shared/errors.mjs';
import { runtimeTool } from './runtime-lock.mjs';

const lastLine = (text) => text.trimEnd().split('\n').pop() ?? '';

// Each step takes the plan and `ctx`: { run (a processes() runner), say,
// write (text for standard error) }, and resolves to what it made.

// The launcher of the Mach-O architecture `slice` (one of the target's
// slices: arm64, x86_64), cross-built by scripts/build-macos.
export async function buildLauncher(plan, slice, ctx) {
  // Zig compiles its C++ runtime for x86_64 once per machine, for many
  // minutes, while the build shows nothing: the first build here says so.
  const first = !fs.existsSync(path.join(plan.root, 'build', `macos-${slice}`, 'src', 'tavrin-launcher'));
  ctx.say(`building the macOS ${slice} launcher (Release, cross-compiled with Zig)` +
    (first && slice === 'x86_64' ? '; on a machine that never built it, Zig first compiles its C++ runtime for ' +
      'x86_64, once: 12 to 18 minutes on two cores' : ''));
  const built = await ctx.run(path.join(plan.root, 'scripts', 'build-macos'), [slice], { cwd: plan.root, keep: ['stdout', 'stderr'] });
  const launcher = lastLine(built.stdout);
  let runs = false;
  try {
    fs.accessSync(launcher, fs.constants.X_OK);
    runs = path.isAbsolute(launcher) && fs.statSync(launcher).isFile();
  } catch {
    // Said below, after the build's own words.
  }
  if (built.status !== 0 || !runs) {
    ctx.write(built.stderr);
    throw inputError(`the macOS ${slice} launcher did not build`);
  }
  return launcher;
}

// The pinned runtime for npm's processor `cpu` (one of the target's cpus),
// fetched by scripts/fetch-tool: the path of its node.
export async function fetchRuntime(plan, cpu, ctx) {
  ctx.say(`fetching the pinned macOS ${cpu} Node.js runtime`);
  const fetched = await ctx.run(path.join(plan.root, 'scripts', 'fetch-tool'), [runtimeTool(cpu)], {
    cwd: plan.root, keep: ['stdout'],
  });
  // fetch-tool has said why.
  if (fetched.status !== 0) throw new Refusal([], fetched.status ?? 1);
  return path.join(lastLine(fetched.stdout), 'bin', 'node');
}

// The status package beside the zip, for apps to install from.
export async function packSdk(plan, ctx) {
  const packed = await ctx.run('npm', ['pack', '--silent', path.join(plan.root, 'packaging', 'sdk')], {
    cwd: plan.dist, keep: ['stdout'],
  });
  // npm writes the tarball's own name (tavrin-ready-VERSION.tgz) as its last line.
  const sdk = lastLine(packed.stdout);
  if (packed.status !== 0 || sdk === '') throw inputError('npm could not pack the status package packaging/sdk (see above)');
  const tgz = path.join(plan.dist, sdk);
  ctx.say(`status package for apps: ${tgz} (npm install ${tgz})`);
}

