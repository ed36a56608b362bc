// The build stamp, Contents/Resources/ruziz-build.json: the version, the
// source revision, the build time and a digest of the whole payload.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as path from 'node:path';

import { inputError } from '../shared/errors.mjs';
import { STAMP_PATH } from './layout.mjs';
import { listTree } from './tree.mjs';

export const STAMP_FORMAT = 1;

function frame(hash, text) {
  const bytes = Buffer.from(text, 'utf8');
  hash.update(`${bytes.length}:`);
  hash.update(bytes);
}

// Every field is length-prefixed so no two different trees hash alike.
export async function payloadDigest(bundleRoot, progress) {
  const entries = listTree(bundleRoot)
    .filter(({ rel }) => rel !== STAMP_PATH)
    .map((e) => ({ ...e, key: Buffer.from(e.rel, 'utf8') }))
    .sort((a, b) => Buffer.compare(a.key, b.key));
  const hash = createHash('sha256');
  hash.update('tavrin-payload-1\n');
  const files = entries.filter(({ st }) => st.isFile());
  progress?.start('hashing', files.length, files.reduce((sum, { st }) => sum + st.size, 0));
  for (const { rel, st } of entries) {
    const full = path.join(bundleRoot, rel);
    const mode = (st.mode & 0o7777).toString(8).padStart(4, '0');
    if (st.isSymbolicLink()) {
      hash.update('l');
      frame(hash, rel);
      hash.update(mode);
      const target = await fsp.readlink(full, { encoding: 'buffer' });
      hash.update(`${target.length}:`);
      hash.update(target);
    } else if (st.isDirectory()) {
      hash.update('d');
      frame(hash, rel);
      hash.update(mode);
    } else if (st.isFile()) {
      hash.update('f');
      frame(hash, rel);
      hash.update(mode);
      hash.update(`${st.size}:`);
      for await (const chunk of fs.createReadStream(full)) hash.update(chunk);
      progress?.advance(1, st.size);
    } else {
      throw inputError(`${full} is neither a file, a folder nor a symlink`);
    }
  }
  progress?.finish();
  return `sha256:${hash.digest('hex')}`;
}

export function gitRevision(dir) {
  const run = (args) => spawnSync('git', ['-C', dir, ...args], {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
  });
  const inside = run(['rev-parse', '--is-inside-work-tree']);
  if (inside.error || inside.status !== 0 || inside.stdout.trim() !== 'true') return null;
  const head = run(['rev-parse', 'HEAD']);
  if (head.error || head.status !== 0) return null;
  return head.stdout.trim() || null;
}

export function renderStamp({ version, revision, built, payload }) {
  return JSON.stringify({ format: STAMP_FORMAT, version, revision, built, payload }) + '\n';
}
