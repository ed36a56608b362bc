// The bundle builder as the program a build script starts: which stream gets
// what, and the exit status of each outcome. The other builder tests call
// its main in their own process, where both streams are caught as one.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const BUILDER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'make-bundle.mjs');
const BUNDLE = 'Tavrin Ruziz.app';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'make-bundle-process-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

let counter = 0;
function makeFixture() {
  const root = path.join(scratch, `case-${++counter}`);
  fs.mkdirSync(path.join(root, 'app'), { recursive: true });
  fs.writeFileSync(path.join(root, 'launcher'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  fs.writeFileSync(path.join(root, 'runtime'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  fs.writeFileSync(path.join(root, 'app', 'desktop.js'), 'console.log("hi");\n');
  return { root, out: path.join(root, 'out') };
}

const args = (fx, extra = []) => ['--platform', 'linux', '--launcher', path.join(fx.root, 'launcher'),
  '--runtime', path.join(fx.root, 'runtime'), '--app', path.join(fx.root, 'app'), '--version', '1.0.0', '--out', fx.out, ...extra];

describe('make-bundle as a program', () => {
  const cases = [
    ['builds: its report on standard output, nothing on standard error', (fx) => args(fx), 0,
      /^make-bundle: built \S.*Tavrin Ruziz\.app$/m, /^$/],
    ['refuses an input: the reason on standard error alone, status 1',
      (fx) => args(fx, ['--app', path.join(fx.root, 'app-gone')]), 1,
      /^$/, /^make-bundle: app folder \S*app-gone does not exist\n$/],
    ['refuses bad usage: the reason and where to read more on standard error, status 2',
      (fx) => args(fx, ['--colour']), 2,
      /^$/, /^make-bundle: Unknown option '--colour'[^\n]*\nTry "make-bundle\.mjs --help"\.\n$/],
  ];
  for (const [name, argv, status, stdout, stderr] of cases) {
    it(name, () => {
      const fx = makeFixture();
      const result = spawnSync(process.execPath, [BUILDER, ...argv(fx)], {
        encoding: 'utf8', env: { ...process.env, SOURCE_DATE_EPOCH: '' },
      });
      assert.equal(result.status, status, result.stderr);
      assert.match(result.stdout, stdout);
      assert.match(result.stderr, stderr);
      assert.equal(fs.existsSync(path.join(fx.out, BUNDLE)), status === 0);
    });
  }
});
