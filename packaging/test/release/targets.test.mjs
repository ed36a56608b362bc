// Bundles for Intel Macs and for both kinds, as they ship: the sample app
// built for x64 and universal from the cross-built launchers and the pinned
// vendor runtimes, zipped and accepted by the release check with each
// runtime's vendor signature intact. The releases of those targets, a
// universal Developer ID one notarized and stapled among them, are in
// release.test.mjs, whose releases never run beside each other.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { parsePlist } from '../../lib/bundle/plist.mjs';
import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { readMachO, sliceBytes } from '../../lib/macos/macho.mjs';
import { macTarget } from '../../lib/shared/target.mjs';
import { vendorVerdict } from '../../lib/signing/vendor-signature.mjs';
import { macosLauncher, macosRuntime, ROOT, scratchDir } from '../../test-support/macos-binaries.mjs';
import { runMain } from '../../test-support/builder.mjs';

const BUNDLE = 'Tavrin Ruziz.app';
const SAMPLE = path.join(ROOT, 'packaging', 'sample-app');
const launchers = { arm64: macosLauncher('arm64'), x86_64: macosLauncher('x86_64') };
const runtimes = { arm64: macosRuntime('arm64'), x86_64: macosRuntime('x86_64') };
const missing = [...Object.values(launchers), ...Object.values(runtimes)].find((b) => b.reason !== null)?.reason ?? false;
const scratch = scratchDir('release-targets-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The zip of a bundle, stored: the check reads stored and deflated entries
// alike, and deflating the runtimes would only cost time here.
async function zipOf(bundle, name) {
  const zip = path.join(scratch, name);
  await zipFolder(bundle, zip, { seconds: 1700000000, level: 0 });
  return zip;
}

describe('the sample app for Intel Macs and for both kinds', { skip: missing }, () => {
  const cases = [
    ['x64', ['x86_64']],
    ['universal', ['x86_64', 'arm64']],
  ];
  for (const [arch, slices] of cases) {
    it(`--arch ${arch}: the vendor runtime in each slice, and a zip that verify-release accepts`, async () => {
      const out = path.join(scratch, arch);
      const args = ['--arch', arch, '--app', SAMPLE, '--version', '1.2.3', '--out', out,
        '--icon', path.join(ROOT, 'packaging', 'sample-icon.png')];
      for (const cpu of slices) args.push('--launcher', launchers[cpu].file, '--runtime', runtimes[cpu].file);
      const built = await runMain(args, { ...process.env, SOURCE_DATE_EPOCH: '1700000000' });
      assert.equal(built.status, 0, built.stderr);
      assert.match(built.stdout, /^make-bundle: LSMinimumSystemVersion 13\.5, what the runtime needs$/m);
      assert.match(built.stdout, /the runtime keeps the signature of Developer ID Application: Node\.js Foundation/);

      const bundle = path.join(out, BUNDLE);
      const node = fs.readFileSync(path.join(bundle, 'Contents/Resources/runtime/node'));
      const macho = readMachO(node);
      assert.deepEqual(macho.slices.map((s) => s.cpu), slices);
      for (const slice of macho.slices) {
        assert.ok(sliceBytes(node, slice).equals(fs.readFileSync(runtimes[slice.cpu].file)), `${slice.cpu} runtime changed`);
        assert.equal(vendorVerdict(node, slice).problem, null, slice.cpu);
      }
      const plist = parsePlist(fs.readFileSync(path.join(bundle, 'Contents/Info.plist')));
      assert.deepEqual(plist.LSArchitecturePriority, macTarget(arch).slices);

      const zip = await zipOf(bundle, `${arch}.zip`);
      const tool = path.join(ROOT, 'packaging', 'verify-release.mjs');
      const checked = spawnSync(process.execPath, [tool, '--arch', arch, zip], { encoding: 'utf8' });
      assert.equal(checked.status, 0, checked.stderr);
      assert.match(checked.stdout, new RegExp(`^verify-release: judged for ${macTarget(arch).macs} \\(${arch}\\)$`, 'm'));
      assert.match(checked.stdout, new RegExp(`runtime/node: ${slices.join(' \\+ ')}, macOS 13\\.5, system libraries, ` +
        'Developer ID Application: Node\\.js Foundation \\(HX7739G8FX\\) signature holds'));
    });
  }
});
