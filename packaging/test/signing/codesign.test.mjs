// The order in which a bundle is signed on macOS, as the plan of codesign
// calls, and the runtime's entitlements.

import * as fs from 'node:fs';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { parsePlist } from '../../lib/bundle/plist.mjs';
import { RUNTIME_ENTITLEMENTS, signingPlan } from '../../lib/signing/codesign.mjs';

const BUNDLE = '/out/Tavrin Ruziz.app';
const common = {
  bundle: BUNDLE,
  runtime: 'Contents/Resources/runtime/node',
  launcher: 'Contents/MacOS/Tavrin Ruziz',
  nativeFiles: [
    'Contents/Resources/lib/a.node',
    'Contents/Resources/lib/node_modules/x/build/Release/x.node',
    'Contents/Resources/lib/node_modules/x/build/Release/libdep.dylib',
    'Contents/Resources/lib/node_modules/y/y.node',
  ],
};

describe('signing plan', () => {
  it('signs inside out: add-ons deepest first, then runtime, launcher, bundle', () => {
    const targets = signingPlan(common).map((args) => args.at(-1));
    assert.deepEqual(targets, [
      `${BUNDLE}/Contents/Resources/lib/node_modules/x/build/Release/libdep.dylib`,
      `${BUNDLE}/Contents/Resources/lib/node_modules/x/build/Release/x.node`,
      `${BUNDLE}/Contents/Resources/lib/node_modules/y/y.node`,
      `${BUNDLE}/Contents/Resources/lib/a.node`,
      `${BUNDLE}/Contents/Resources/runtime/node`,
      `${BUNDLE}/Contents/MacOS/Tavrin Ruziz`,
      BUNDLE,
    ]);
  });

  it('signs ad hoc without an identity, with no entitlements and never --deep', () => {
    for (const args of signingPlan(common)) {
      assert.deepEqual(args.slice(0, -1), ['--force', '--sign', '-']);
    }
  });

  it('with an identity: hardened runtime and timestamp everywhere, entitlements for the runtime only', () => {
    const plan = signingPlan({ ...common, identity: 'Developer ID Application: T (ABC)', entitlements: '/tmp/e.plist' });
    const base = ['--force', '--sign', 'Developer ID Application: T (ABC)', '--options', 'runtime', '--timestamp'];
    for (const args of plan) {
      assert.deepEqual(args.slice(0, base.length), base);
      assert.ok(!args.includes('--deep'));
      const hasEntitlements = args.includes('--entitlements');
      assert.equal(hasEntitlements, args.at(-1) === `${BUNDLE}/Contents/Resources/runtime/node`, args.at(-1));
    }
    const runtimeArgs = plan.find((args) => args.includes('--entitlements'));
    assert.equal(runtimeArgs[runtimeArgs.indexOf('--entitlements') + 1], '/tmp/e.plist');
    const byDefault = signingPlan({ ...common, identity: 'X' }).find((args) => args.includes('--entitlements'));
    assert.equal(byDefault[byDefault.indexOf('--entitlements') + 1], RUNTIME_ENTITLEMENTS);
  });

  it('gives the runtime only what V8 needs: JIT and unsigned executable memory', () => {
    assert.deepEqual(parsePlist(fs.readFileSync(RUNTIME_ENTITLEMENTS)), {
      'com.apple.security.cs.allow-jit': true,
      'com.apple.security.cs.allow-unsigned-executable-memory': true,
    });
  });
});
