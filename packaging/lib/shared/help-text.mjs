// The help of a command-line front is the comment at the top of its file,
// so that what a reader of the source and a user of --help see never
// drift apart.

import * as fs from 'node:fs';
import { fileURLToPath } from 'node:url';

// The leading `//` comment block of the module at `url`, without the
// comment markers and without the `#!` line.
export function helpText(url) {
  const lines = [];
  for (const line of fs.readFileSync(fileURLToPath(url), 'utf8').split('\n')) {
    if (line.startsWith('#!')) continue;
    if (!line.startsWith('//')) break;
    lines.push(line.replace(/^\/\/ ?/, ''));
  }
  return `${lines.join('\n')}\n`;
}
