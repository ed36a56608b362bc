// The signing step of the build, run once the bundle's bytes are final.
//   macos, no identity    the whole bundle signed ad hoc in Node.js, on any
//                         platform (seal-bundle.mjs)
//   macos, --developer-id the whole bundle signed with a Developer ID in
//                         Node.js, on any platform (seal-bundle.mjs)
//   macos, an identity    codesign with the Developer ID, on a Mac only
//   linux                 codesign ad hoc on a Mac, elsewhere nothing

import * as fs from 'node:fs';
import * as path from 'node:path';

import { inputError, LAUNCHER_PATH, RUNTIME_PATH } from '../bundle/layout.mjs';
import { isMachOFile } from '../macos/macos-target.mjs';
import { sealBundle } from './seal-bundle.mjs';
import { CODESIGN, RUNTIME_ENTITLEMENTS, signBundle, verifySigned } from './codesign.mjs';
import { APPLE_ROOT_SHA256, describeCertificate } from './certificates.mjs';
import { requestTimestamp, timestampAuthority } from './timestamp.mjs';

// `warn` takes the lines that must reach standard error at once: retries.
export async function signAssembled(bundle, opts, nativeFiles, log, warn = log) {
  const canCodesign = process.platform === 'darwin' && fs.existsSync(CODESIGN);
  if (opts.platform === 'macos' && opts.developerId) {
    const { identity, timestampUrl, roots = [] } = opts.developerId;
    // Each token is judged as the release check and Apple judge it, with
    // the certificates the signature will carry beside it.
    const authority = timestampAuthority({
      url: timestampUrl,
      trusted: [APPLE_ROOT_SHA256, ...roots.map((c) => c.fingerprint256)],
      pool: identity.chain.map(describeCertificate),
      onRetry: (line) => warn(`make-bundle: ${line}`),
    });
    let stamps = 0;
    const signed = await sealBundle(bundle, {
      identifier: opts.identifier, nativeFiles, launcher: LAUNCHER_PATH,
      developerId: {
        identity,
        timestamp: (hash) => {
          ++stamps;
          return requestTimestamp(authority, hash);
        },
        runtime: RUNTIME_PATH,
        entitlements: fs.readFileSync(RUNTIME_ENTITLEMENTS),
      },
    });
    const others = signed.length - 2;
    log(`make-bundle: signed as ${identity.name}, hardened runtime, identifier ${opts.identifier}; ` +
      `the runtime again with ${path.basename(RUNTIME_ENTITLEMENTS)}` +
      (others > 0 ? `; ${others} app binar${others === 1 ? 'y' : 'ies'}` : '') +
      `; ${stamps} timestamp${stamps === 1 ? '' : 's'} from ${timestampUrl}`);
    return;
  }
  if (opts.platform === 'macos' && opts.signIdentity === undefined) {
    const signed = await sealBundle(bundle, { identifier: opts.identifier, nativeFiles, launcher: LAUNCHER_PATH });
    if (opts.runtimeSigner) log(`make-bundle: the runtime keeps the signature of ${opts.runtimeSigner}`);
    const others = signed.length - 1;
    log(`make-bundle: signed ad hoc as ${opts.identifier}, sealing every file in Contents/_CodeSignature/CodeResources` +
      (others > 0 ? `; ${others} app binar${others === 1 ? 'y' : 'ies'} signed ad hoc` : ''));
    return;
  }
  if (!canCodesign) {
    const why = process.platform !== 'darwin' ? 'not on macOS' : `${CODESIGN} not found`;
    if (opts.signIdentity !== undefined) throw inputError(`--sign-identity needs ${CODESIGN}`);
    log(`make-bundle: ${why}, skipped code signing`);
    return;
  }
  // Only Mach-O files are code to codesign, whatever their names.
  const code = nativeFiles.filter((rel) => isMachOFile(path.join(bundle, rel)));
  signBundle({ bundle, identity: opts.signIdentity, nativeFiles: code, runtime: RUNTIME_PATH, launcher: LAUNCHER_PATH });
  if (opts.signIdentity !== undefined) verifySigned(bundle);
  log(`make-bundle: signed ${opts.signIdentity === undefined ? 'ad hoc' : `as ${opts.signIdentity}`}`);
}
