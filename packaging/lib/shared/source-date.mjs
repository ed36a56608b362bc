// SOURCE_DATE_EPOCH, the one reading of it for every tool that dates what it
// writes (the build stamp, the zip, the zip sent to the notary), so that the
// release refuses a value at its start rather than deep in a step.
//
// The range is what a zip entry's dates hold: its MS-DOS date starts on
// 1980-01-01 and the extended timestamp beside it is a signed 32-bit count
// of seconds, which ends on 2038-01-19 03:14:07 UTC. Outside it one field
// would say another time than the other, or the writer would have to lie.

import { UsageError } from './errors.mjs';

export const FIRST_ZIP_SECOND = 315532800; // 1980-01-01T00:00:00Z
export const LAST_ZIP_SECOND = 0x7fffffff; // 2038-01-19T03:14:07Z

const iso = (seconds) => new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');

// The range in words, for a refusal: "from 315532800 (1980-...) to ...".
export const ZIP_DATES = `from ${FIRST_ZIP_SECOND} (${iso(FIRST_ZIP_SECOND)}) to ${LAST_ZIP_SECOND} (${iso(LAST_ZIP_SECOND)})`;

// The seconds SOURCE_DATE_EPOCH names in `env`, or null when it is unset or
// empty (the caller's "now"); a UsageError naming the value otherwise.
export function sourceDateEpoch(env) {
  const text = env.SOURCE_DATE_EPOCH;
  if (text === undefined || text === '') return null;
  if (!/^\d+$/.test(text)) throw new UsageError(`SOURCE_DATE_EPOCH must be a whole number of seconds, not "${text}"`);
  const seconds = Number(text);
  if (seconds < FIRST_ZIP_SECOND || seconds > LAST_ZIP_SECOND) {
    throw new UsageError(`SOURCE_DATE_EPOCH ${text.length > 20 ? `${text.slice(0, 20)}...` : text} is outside the dates a ` +
      `zip holds: give one ${ZIP_DATES}`);
  }
  return seconds;
}
