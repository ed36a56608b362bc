#!/usr/bin/env node
// Usage: zip-app.mjs APP_FOLDER ZIP
// Zips APP_FOLDER with the folder itself at the top of the archive, file
// modes and symbolic links kept. Every entry carries the time
// SOURCE_DATE_EPOCH (seconds, from 1980 to 2038 as a zip holds them; now
// when unset) and entries are in byte-wise path order, so one tree and one
// SOURCE_DATE_EPOCH give identical bytes, on any machine and whatever its
// number of cores, for one pinned libdeflate.
// Files are read in pieces and deflated on every core with libdeflate
// (level 6, plain deflate) in WebAssembly, which scripts/build-deflate
// builds into build/deflate/ (scripts/ensure-deps runs it); one that
// deflating does not shrink is stored. Zip64 records are written only where
// a zip needs them: more than 65,534 entries, a file or an offset of 4 GiB
// or more. A file that changes while it is read is refused by name. ZIP
// appears whole or not at all: SIGINT and SIGTERM remove the part written
// so far and exit 130 and 143.

import * as fs from 'node:fs';
import { pathToFileURL } from 'node:url';

import { partialZipPath, zipFolder } from './lib/bundle/zip-write.mjs';
import { UsageError } from './lib/shared/errors.mjs';
import { helpText } from './lib/shared/help-text.mjs';
import { sourceDateEpoch } from './lib/shared/source-date.mjs';

export async function main(argv, env = process.env) {
  if (argv.length === 1 && (argv[0] === '--help' || argv[0] === '-h')) {
    process.stdout.write(helpText(import.meta.url));
    return 0;
  }
  if (argv.length !== 2) {
    console.error('usage: zip-app.mjs APP_FOLDER ZIP');
    return 2;
  }
  const [folder, zip] = argv;
  let seconds;
  try {
    seconds = sourceDateEpoch(env) ?? Math.floor(Date.now() / 1000);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    console.error(`zip-app: ${err.message}`);
    return 2;
  }
  let written = false;
  const onSignal = (signal) => {
    fs.rmSync(partialZipPath(zip), { force: true });
    console.error(`zip-app: interrupted (${signal}): ${written ? `after writing ${zip}` : 'no zip was written'}`);
    process.exit(signal === 'SIGINT' ? 130 : 143);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    if (!fs.statSync(folder).isDirectory()) throw new Error(`${folder} is not a folder`);
    const { entries, bytes } = await zipFolder(folder, zip, {
      seconds,
      progress: (name) => console.error(`zip-app: compressing ${name}`),
    });
    written = true;
    console.error(`zip-app: wrote ${zip} (${entries} entries, ${bytes} bytes)`);
    return 0;
  } catch (err) {
    // A write on a full disk names no file.
    const full = err.code === 'ENOSPC' || err.code === 'EDQUOT';
    console.error(`zip-app: ${full ? `no space left on the device (${err.code}) writing ${zip}` : err.message}`);
    return 1;
  } finally {
    process.off('SIGINT', onSignal);
    process.off('SIGTERM', onSignal);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
