// The signing step of the build, run once the bundle's bytes are final.

import * as fs from 'node:fs';

import { LAUNCHER_PATH, RUNTIME_PATH } from './layout.mjs';
import { CODESIGN, signBundle } from './sign.mjs';

// On macOS every Mach-O of the bundle is signed inside out. Elsewhere nothing
// can sign: a macOS bundle keeps the signatures its Mach-O files came with
// (checked before), and the bundle itself stays unsigned.
export function signAssembled(bundle, opts, nativeFiles, log) {
  if (process.platform !== 'darwin' || !fs.existsSync(CODESIGN)) {
    const why = process.platform !== 'darwin' ? 'not on macOS' : `${CODESIGN} not found`;
    if (opts.platform === 'macos') {
      log(`make-bundle: ${why}: the Mach-O files keep their own signatures and the bundle itself is unsigned (sign it on a Mac before distributing)`);
    } else {
      log(`make-bundle: ${why}, skipped code signing`);
    }
    return;
  }
  signBundle({ bundle, identity: opts.signIdentity, nativeFiles, runtime: RUNTIME_PATH, launcher: LAUNCHER_PATH });
  log(`make-bundle: signed ${opts.signIdentity === undefined ? 'ad hoc' : `as ${opts.signIdentity}`}`);
}
