// Copies what select.mjs chose into the bundle's lib/ folder.

import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as path from 'node:path';

// Every entry gets the mode the selection gave it (walk.mjs shippedMode:
// 0644, or 0755 for folders and executables), whatever the umask: the bundle
// on disk, its seal and the zip carry the same. Folder modes are applied
// after their contents.
export async function copyEntries(entries, to, progress) {
  const files = entries.filter((e) => e.type === 'file');
  progress?.start('copying', files.length, files.reduce((sum, e) => sum + e.size, 0));
  const folders = [];
  for (const entry of entries) {
    const dest = path.join(to, entry.rel);
    if (entry.type === 'dir') {
      await fsp.mkdir(dest, { mode: 0o700 });
      folders.push({ dest, mode: entry.mode });
    } else if (entry.type === 'file') {
      await fsp.copyFile(entry.source, dest, fs.constants.COPYFILE_FICLONE);
      await fsp.chmod(dest, entry.mode);
      progress?.advance(1, entry.size);
    } else {
      await fsp.symlink(entry.text, dest);
    }
  }
  for (const { dest, mode } of folders.reverse()) await fsp.chmod(dest, mode);
  progress?.finish();
}
