// The output folder (--dist) made ready for the zip, once the release holds
// its lock: made, writable, swept (with the build folder) of what killed
// releases left, and with room for the zip.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { inputError } from '../shared/errors.mjs';
import { formatBytes } from '../shared/format.mjs';
import { findLeftovers, removeFound } from './leftovers.mjs';

const isFolder = (dir) => {
  try {
    return fs.statSync(dir).isDirectory();
  } catch {
    return false;
  }
};

// `ctx`: { run (a processes() runner), say }.
export async function prepareOutput(plan, ctx) {
  const { dist } = plan;
  try {
    fs.mkdirSync(dist, { recursive: true });
  } catch {
    // Said below.
  }
  if (!isFolder(dist)) throw inputError(`cannot make the output folder ${dist} (--dist)`);
  // Its name carries this process's ID: one left by a dead process of that ID is overwritten.
  const probe = path.join(dist, `.release-probe-${process.pid}`);
  try {
    fs.writeFileSync(probe, '');
    fs.rmSync(probe);
  } catch {
    throw inputError(`cannot write in the output folder ${dist} (--dist)`);
  }

  const found = findLeftovers({ build: path.join(plan.root, 'build'), bundleDir: plan.bundleDir, dist });
  const { removed, kept } = removeFound(found);
  const shown = (list) => list.map(({ file }) => (file.startsWith(`${plan.root}/`) ? path.relative(plan.root, file) : file));
  if (removed.length > 0) {
    const bytes = removed.reduce((sum, f) => sum + f.bytes, 0);
    ctx.say(`removed what killed releases left (${formatBytes(bytes)}): ${shown(removed).join(', ')}`);
  }
  for (const { file, why } of kept) ctx.say(`warning: cannot remove ${shown([{ file }])[0]}, which a killed release left: ${why}`);

  // The zip holds a runtime for each processor of the target, about 44 MB
  // deflated each, and the app, at most its size.
  const du = await ctx.run('du', ['-sk', '--exclude=.git', plan.app], { cwd: plan.root, keep: ['stdout'] });
  const appKb = Number(/^\d+/.exec(du.stdout)?.[0]);
  if (du.status !== 0 || !Number.isFinite(appKb)) throw inputError(`cannot tell the size of the app folder ${plan.app}`);
  const needKb = appKb + 64 * 1024 * plan.target.cpus.length;
  const { bavail, bsize } = fs.statfsSync(dist);
  const freeKb = Math.floor((bavail * bsize) / 1024);
  if (freeKb < needKb) {
    throw inputError(`the output folder ${dist} (--dist) has ${Math.floor(freeKb / 1024)} MB free; ` +
      `the zip needs up to ${Math.floor(needKb / 1024)} MB`);
  }
}

