// Code signing of a bundle on macOS. Inside out and never with --deep: every
// nested Mach-O gets its own signature before what contains it is sealed, so
// each seal covers final bytes. The order is a pure function for testing.

import { spawnSync } from 'node:child_process';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CODESIGN = '/usr/bin/codesign';

// What V8 needs under the hardened runtime: it writes machine code at run
// time. Nothing else: get-task-allow (debugging) is refused by notarization.
export const RUNTIME_ENTITLEMENTS = path.join(path.dirname(fileURLToPath(import.meta.url)), '../..', 'runtime.entitlements');

const depth = (rel) => rel.split('/').length;

// The codesign argument lists, in the order they must run.
//   bundle        path of the .app
//   nativeFiles   Mach-O files inside the app folder, relative to the bundle
//   runtime, launcher   relative to the bundle
//   identity      Developer ID name, or undefined for an ad hoc signature
//   entitlements  the runtime's entitlements file, used with an identity
export function signingPlan({ bundle, nativeFiles, runtime, launcher, identity, entitlements = RUNTIME_ENTITLEMENTS }) {
  const base = identity === undefined
    ? ['--force', '--sign', '-']
    : ['--force', '--sign', identity, '--options', 'runtime', '--timestamp'];
  // Deepest first, so a library inside a folder that is itself signed comes
  // before it; then by name, for a stable order.
  const native = [...nativeFiles].sort((a, b) =>
    depth(b) - depth(a) || Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const plan = native.map((rel) => [...base, path.join(bundle, rel)]);
  const runtimeArgs = identity === undefined ? base : [...base, '--entitlements', entitlements];
  plan.push([...runtimeArgs, path.join(bundle, runtime)]);
  plan.push([...base, path.join(bundle, launcher)]);
  plan.push([...base, bundle]);
  return plan;
}

export function runCodesign(args) {
  const result = spawnSync(CODESIGN, args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (result.error) throw new Error(`codesign failed to start: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`codesign ${args.join(' ')} failed (status ${result.status})`);
}

export function signBundle({ bundle, identity, nativeFiles, runtime, launcher }) {
  for (const args of signingPlan({ bundle, nativeFiles, runtime, launcher, identity })) runCodesign(args);
}

// What a Mac checks of the signed bundle before notarization: every nested
// signature and the seal, strictly. (spctl says "rejected" until the app is
// notarized, so it belongs after notarytool; see scripts/check-on-mac.)
export const VERIFY_ARGS = ['-vvv', '--deep', '--strict'];

export function verifySigned(bundle) {
  runCodesign([...VERIFY_ARGS, bundle]);
}
