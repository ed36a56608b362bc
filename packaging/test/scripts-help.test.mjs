// Every script in scripts/ says what it does with --help, on standard output,
// and exits 0 without doing anything else.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { ROOT } from '../test-support/macos-binaries.mjs';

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
