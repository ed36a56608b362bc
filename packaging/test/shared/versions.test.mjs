import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { compareVersions, formatVersion, parseVersion } from '../../lib/shared/versions.mjs';

describe('versions', () => {
  it('compares part by part as numbers, missing parts as 0', () => {
    const cases = [
      ['10.9', '10.11', -1], ['10.11.4', '10.11', 1], ['11', '11.0.0', 0], ['13.5', '13.5', 0],
      ['14.0', '13.99', 1], ['10.9.5', '10.10', -1],
    ];
    for (const [a, b, sign] of cases) {
      assert.equal(Math.sign(compareVersions(parseVersion(a), parseVersion(b))), sign, `${a} against ${b}`);
      assert.equal(Math.sign(compareVersions(parseVersion(b), parseVersion(a))), -sign || 0, `${b} against ${a}`);
    }
  });

  it('prints a zero patch as two parts and every other version as it is', () => {
    const cases = [[[13, 0, 0], '13.0'], [[10, 11, 4], '10.11.4'], [[11, 0], '11.0'], [[0, 0, 0], '0.0'], [[14], '14']];
    for (const [parts, text] of cases) assert.equal(formatVersion(parts), text, text);
  });
});
