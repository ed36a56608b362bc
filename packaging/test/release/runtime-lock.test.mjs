// The pinned runtime's end-of-life arithmetic and the choice of the version
// to pin for a line.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { endOfLifeState, newestOfLine } from '../../lib/release/runtime-lock.mjs';

describe('endOfLifeState', () => {
  const cases = [
    ['years ahead', '2029-04-30', '2026-12-16', 'supported', 866],
    ['exactly one year ahead', '2027-12-16', '2026-12-16', 'supported', 365],
    ['one day short of a year', '2027-12-15', '2026-12-16', 'ending', 364],
    ['a year over a leap day', '2028-12-15', '2027-12-16', 'ending', 365],
    ['from a leap day, a year on is 1 March', '2029-02-28', '2028-02-29', 'ending', 365],
    ['from a leap day, 1 March a year on', '2029-03-01', '2028-02-29', 'supported', 366],
    ['the last supported day', '2026-12-16', '2026-12-16', 'ending', 0],
    ['the day after', '2026-12-15', '2026-12-16', 'ended', -1],
    ['long past', '2025-04-30', '2026-12-16', 'ended', -595],
  ];
  for (const [name, end, today, state, days] of cases) {
    it(`${name}: ${end} on ${today} is ${state}`, () => {
      assert.deepEqual(endOfLifeState(end, today), { state, days });
    });
  }

  it('refuses what is not a calendar date', () => {
    for (const bad of ['2029-02-30', '2029-4-30', '30.04.2029', '']) {
      assert.throws(() => endOfLifeState(bad, '2026-12-16'), /is not a date YYYY-MM-DD/, bad);
    }
  });
});

describe('newestOfLine', () => {
  const versions = ['24.0.0', '26.3.0', '26.9.0', '26.10.0', '26.12.0-rc.1', '260.1.0', '27.0.0'];
  const cases = [
    ['compares numbers, not text', 26, '26.10.0'],
    ['only the line asked for', 24, '24.0.0'],
    ['none in the line', 28, null],
  ];
  for (const [name, line, expected] of cases) {
    it(`${name}: line ${line} gives ${expected}`, () => {
      assert.equal(newestOfLine(versions, line), expected);
    });
  }
});
