// What a release remembers of its submission, so that a later run can go on
// from it: the ID, whether the upload finished, and the main executable's
// CDHash record name, which tells whether the app is still the one
// submitted. Nothing secret: the upload's credentials stay in memory.

import * as fs from 'node:fs';

// The record in `file`, or null when there is none or it cannot be read.
export function readRecord(file) {
  let record;
  try {
    record = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
  if (typeof record?.id !== 'string' || typeof record.cdhash !== 'string' || typeof record.uploaded !== 'boolean') return null;
  return record;
}

// Writes `record` { id, uploaded, cdhash, app } to `file`, whole or not at all.
export function writeRecord(file, record) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, `${JSON.stringify(record, null, 2)}\n`, { mode: 0o644 });
  fs.renameSync(temporary, file);
}
