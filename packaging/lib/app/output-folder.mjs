// The output folder may lie inside the app folder only while the app ships
// nothing from it: earlier bundles there are left out like any bundle, but
// anything else in it is the app's own (a TypeScript app's compiled dist/),
// and leaving that out would break the app without a word.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { someOf } from './util/advice.mjs';
import { isInside } from './walk.mjs';

// A refusal naming what the app would ship from `out`, or null.
export function outputFolderProblem({ app, out, entries, shown = 3 }) {
  const realApp = fs.realpathSync(app);
  let realOut = out;
  try {
    realOut = fs.realpathSync(out);
  } catch {
    // Not there yet: it holds nothing.
  }
  if (!isInside(realOut, realApp)) return null;
  const rel = path.relative(realApp, realOut).split(path.sep).join('/');
  const inside = entries.filter((e) => e.type !== 'dir' && (rel === '' || e.rel.startsWith(`${rel}/`)));
  if (inside.length === 0) return null;
  const names = someOf(inside.map((e) => e.rel), shown);
  const where = rel === '' ? 'the app folder itself' : `a folder the app ships (${names})`;
  const away = rel === '' ? '' : `, or leave it out with --exclude /${rel} if the app does not need it`;
  return `--out ${out} is ${where}: give an output folder outside the app folder, ` +
    `such as --out ${path.join(path.dirname(realApp), `${path.basename(realApp)}-bundle`)}${away}`;
}
