// Reads a property list with a real parser: Python's plistlib, which reads
// the XML and binary formats macOS uses and refuses malformed ones. A check
// with our own reader would only confirm what our own writer believes.
// scripts/ensure-deps installs python3 where it is missing.

import { execFileSync } from 'node:child_process';

const READER = `
import datetime, json, plistlib, sys
def plain(v):
    if isinstance(v, bytes): return {"data": v.hex()}
    if isinstance(v, datetime.datetime): return {"date": v.isoformat()}
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    return v
try:
    value = plistlib.loads(sys.stdin.buffer.read())
except Exception as err:
    sys.stderr.write(str(err) or type(err).__name__)
    sys.exit(3)
json.dump(plain(value), sys.stdout)
`;

export class PlistError extends Error {}

// The property list in `bytes` as plain values (data as { data: hex }, dates
// as { date: iso }). Throws PlistError when it does not parse.
export function parsePlist(bytes) {
  try {
    const out = execFileSync('python3', ['-c', READER], { input: bytes, stdio: ['pipe', 'pipe', 'pipe'] });
    return JSON.parse(out.toString('utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') throw new PlistError('python3 is not installed (scripts/ensure-deps installs it)');
    if (err.status === 3) throw new PlistError(`not a property list: ${err.stderr.toString('utf8').trim()}`);
    throw err;
  }
}
