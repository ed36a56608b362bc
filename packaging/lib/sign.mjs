// Code signing of a bundle on macOS. Inside out and never with --deep: every
// nested Mach-O gets its own signature before what contains it is sealed, so
// each seal covers final bytes. The order is a pure function for testing.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';

export const CODESIGN = '/usr/bin/codesign';

// What V8 needs under the hardened runtime: it writes machine code at run
// time. Nothing else: get-task-allow (debugging) is refused by notarization.
export const RUNTIME_ENTITLEMENTS = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>com.apple.security.cs.allow-jit</key>
\t<true/>
\t<key>com.apple.security.cs.allow-unsigned-executable-memory</key>
\t<true/>
</dict>
</plist>
`;

const depth = (rel) => rel.split('/').length;

// The codesign argument lists, in the order they must run.
//   bundle        path of the .app
//   nativeFiles   Mach-O files inside the app folder, relative to the bundle
//   runtime, launcher   relative to the bundle
//   identity      Developer ID name, or undefined for an ad hoc signature
//   entitlements  path of the runtime's entitlements file (with an identity)
export function signingPlan({ bundle, nativeFiles, runtime, launcher, identity, entitlements }) {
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

// Signs `bundle` by the plan; the entitlements file is written into
// `scratch`, a folder outside the bundle.
export function signBundle({ bundle, scratch, identity, nativeFiles, runtime, launcher }) {
  let entitlements;
  if (identity !== undefined) {
    entitlements = path.join(scratch, 'runtime.entitlements');
    fs.writeFileSync(entitlements, RUNTIME_ENTITLEMENTS);
  }
  for (const args of signingPlan({ bundle, nativeFiles, runtime, launcher, identity, entitlements })) {
    runCodesign(args);
  }
}
