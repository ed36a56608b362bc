#!/usr/bin/env node
// Usage: node bench/signing.mjs [ROUNDS]
// What a Developer ID signature costs a release over the ad hoc one: the
// sample release (the cross-built launcher, the pinned macOS runtime,
// packaging/sample-app) built by make-bundle both ways, ROUNDS times (5 by
// default) after one warm-up of each, in alternating order, with a warm
// file cache. The Developer ID runs use the offline test identity and a
// time-stamp authority on 127.0.0.1; the time it spent answering is taken
// out, so the row shows our signing, not a network. Prints a Markdown
// section for bench/results.md.

import { execFile } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { PASSWORD, startTimestampAuthority, testIdentity } from '../packaging/test-support/developer-id.mjs';
import { macosLauncher, macosRuntime } from '../packaging/test-support/macos-binaries.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const rounds = Number(process.argv[2] ?? 5);
const launcher = macosLauncher();
const runtime = macosRuntime();
if (launcher.reason ?? runtime.reason) throw new Error(launcher.reason ?? runtime.reason);
const id = testIdentity();
const tsa = await startTimestampAuthority();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-bench-signing-'));

// Started asynchronously: the time-stamp authority answers from this process.
async function build(developerId) {
  const args = [path.join(root, 'packaging', 'make-bundle.mjs'), '--platform', 'macos', '--launcher', launcher.file,
    '--runtime', runtime.file, '--app', path.join(root, 'packaging', 'sample-app'), '--version', '1.0.0',
    '--out', path.join(work, developerId ? 'devid' : 'adhoc'), '--force'];
  if (developerId) args.push('--developer-id', id.p12, '--timestamp-url', tsa.url);
  const before = tsa.busyMs;
  const started = process.hrtime.bigint();
  await promisify(execFile)(process.execPath, args, {
    env: { ...process.env, SOURCE_DATE_EPOCH: '1700000000', TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD },
  });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  return { ms, tsaMs: tsa.busyMs - before };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const adhoc = [];
const devid = [];
const stamps = [];
await build(false);
await build(true);
for (let i = 0; i < rounds; ++i) {
  for (const developerId of i % 2 === 0 ? [false, true] : [true, false]) {
    const { ms, tsaMs: t } = await build(developerId);
    if (developerId) {
      devid.push(ms - t);
      stamps.push(t);
    } else {
      adhoc.push(ms);
    }
  }
}
await tsa.close();
fs.rmSync(work, { recursive: true, force: true });

const s = (ms) => (ms / 1000).toFixed(2);
const extra = median(devid.map((d, i) => d - adhoc[i]));
console.log(`## Developer ID signing

\`node bench/signing.mjs ${rounds}\`: the sample release (launcher, the pinned macOS runtime of ${(fs.statSync(runtime.file).size / 1e6).toFixed(0)} MB, packaging/sample-app) built by make-bundle ad hoc and with the test Developer ID, ${rounds} rounds after a warm-up of each, alternating, warm file cache; wall time of the whole make-bundle run. The Developer ID column has the time-stamp authority's own time (openssl ts on 127.0.0.1, two stamps per build) taken out.

| | median (s) | min (s) | max (s) | goal |
|---|---:|---:|---:|---|
| ad hoc | ${s(median(adhoc))} | ${s(Math.min(...adhoc))} | ${s(Math.max(...adhoc))} | |
| Developer ID, time-stamp round trips aside | ${s(median(devid))} | ${s(Math.min(...devid))} | ${s(Math.max(...devid))} | |
| time-stamp authority, per build | ${s(median(stamps))} | ${s(Math.min(...stamps))} | ${s(Math.max(...stamps))} | |
| Developer ID − ad hoc, per round | ${s(extra)} | | | ≤ 3 s more: ${extra <= 3000 ? 'met' : '**missed**'} |
`);
