// What of the packages ships although most apps never read it: source maps
// (read with --enable-source-maps), type declarations (read by an app that
// runs the TypeScript compiler), test folders (read by an app that runs its
// dependencies' tests). Kept, so no app loses them silently; the builder
// says what they weigh and the patterns that leave them out.

import * as path from 'node:path';

import { formatBytes } from '../shared/format.mjs';
import { counted } from './util/advice.mjs';
import { makeMatcher } from './util/patterns.mjs';

const KINDS = [
  { says: 'source maps', patterns: ['node_modules/**/*.map'], folder: false },
  { says: 'type declarations', patterns: [
    'node_modules/**/*.d.ts', 'node_modules/**/*.d.mts', 'node_modules/**/*.d.cts'], folder: false },
  { says: 'test folders', patterns: ['node_modules/*/**/test/', 'node_modules/*/**/tests/', 'node_modules/*/**/__tests__/'],
    folder: true },
];

// One line, or null when the selection holds none of them.
export function keptExtrasLine(entries) {
  const said = [];
  const patterns = [];
  for (const kind of KINDS) {
    const list = kind.patterns;
    const matches = makeMatcher(list);
    let count = 0;
    let bytes = 0;
    const folders = new Set();
    for (const e of entries) {
      if (kind.folder) {
        if (e.type === 'dir' && matches(e.rel, true) !== undefined) {
          count += 1;
          folders.add(e.rel);
        } else if (e.type === 'file') {
          for (let dir = path.posix.dirname(e.rel); dir !== '.'; dir = path.posix.dirname(dir)) {
            if (folders.has(dir)) {
              bytes += e.size;
              break;
            }
          }
        }
      } else if (e.type === 'file' && matches(e.rel, false) !== undefined) {
        count += 1;
        bytes += e.size;
      }
    }
    if (count === 0) continue;
    said.push(`${kind.says} (${counted(count, kind.folder ? 'folder' : 'file')}, ${formatBytes(bytes)})`);
    patterns.push(...list);
  }
  if (said.length === 0) return null;
  return `kept what some apps read at run time, in packages: ${said.join(', ')}; if this app does not, ` +
    `"exclude": ${JSON.stringify(patterns)} in the "tavrin" object of package.json leaves them out ` +
    '(or --exclude with each pattern)';
}
