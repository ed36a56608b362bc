// Every script in scripts/ and every command-line front of packaging/ says
// what it does with --help, on standard output, and exits 0 without doing
// anything else.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { ROOT } from '../../test-support/macos-binaries.mjs';

const scripts = fs.readdirSync(path.join(ROOT, 'scripts')).sort();

describe('scripts --help', () => {
  for (const name of scripts) {
    it(name, () => {
      const result = spawnSync(path.join(ROOT, 'scripts', name), ['--help'], {
        encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 60_000,
      });
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stdout, new RegExp(`^Usage: scripts/${name}\\b`));
    });
  }
});

// The fronts: each owns its usage, its exit codes and its signals.
const FRONTS = ['make-bundle.mjs', 'verify-release.mjs', 'notarize-app.mjs', 'zip-app.mjs'];

describe('packaging fronts --help', () => {
  for (const name of FRONTS) {
    for (const flag of ['--help', '-h']) {
      it(`${name} ${flag}`, () => {
        // An empty environment: a front that went on to read a key or an
        // identity would fail, not answer.
        const result = spawnSync(process.execPath, [path.join(ROOT, 'packaging', name), flag], {
          encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 60_000, env: {},
        });
        assert.equal(result.status, 0, result.stderr);
        assert.equal(result.stderr, '');
        assert.match(result.stdout, new RegExp(`^usage: ${name.replace('.', '\\.')} `, 'i'));
        assert.ok(result.stdout.split('\n').length > 3, 'says more than its usage line');
      });
    }
  }
});
