// The signing step of the build, run once the bundle's bytes are final.
//   macos, no identity    the whole bundle signed ad hoc in Node.js, on any
//                         platform (seal-bundle.mjs)
//   macos, --developer-id the whole bundle signed with a Developer ID in
//                         Node.js, on any platform (seal-bundle.mjs)
//   macos, an identity    codesign with the Developer ID, on a Mac only
//   linux                 codesign ad hoc on a Mac, elsewhere nothing

import * as fs from 'node:fs';
import * as path from 'node:path';

import { LAUNCHER_PATH, RUNTIME_PATH } from '../bundle/layout.mjs';
import { inputError } from '../shared/errors.mjs';
import { isMachOFile } from '../macos/macos-target.mjs';
import { sealBundle } from './seal-bundle.mjs';
import { CODESIGN, RUNTIME_ENTITLEMENTS, signBundle, verifySigned } from './codesign.mjs';
import { APPLE_ROOT_SHA256, describeCertificate } from './certificates.mjs';
import { requestTimestamp, timestampAuthority } from './timestamp.mjs';

// Signs `bundle` as the build's plan says (inputs.mjs): its platform,
// identifier, and the Developer ID identity loaded by the input check
// (developer-id.mjs), or a codesign identity's name. `log` takes the report
// lines, `warn` those that must reach standard error at once: retries.
export async function signAssembled(bundle, plan, nativeFiles, { log, warn = log }) {
  const canCodesign = process.platform === 'darwin' && fs.existsSync(CODESIGN);
  if (plan.platform === 'macos' && plan.developerIdentity) {
    const { identity, timestampUrl, trustRoots } = plan.developerIdentity;
    // Each token is judged as the release check and Apple judge it, with
    // the certificates the signature will carry beside it.
    const authority = timestampAuthority({
      url: timestampUrl,
      trusted: [APPLE_ROOT_SHA256, ...trustRoots.map((c) => c.fingerprint256)],
      pool: identity.chain.map(describeCertificate),
      onRetry: warn,
    });
    let stamps = 0;
    const signed = await sealBundle(bundle, {
      identifier: plan.identifier, nativeFiles, launcher: LAUNCHER_PATH,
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
    log(`signed as ${identity.name}, hardened runtime, identifier ${plan.identifier}; ` +
      `the runtime again with ${path.basename(RUNTIME_ENTITLEMENTS)}` +
      (others > 0 ? `; ${others} app binar${others === 1 ? 'y' : 'ies'}` : '') +
      `; ${stamps} timestamp${stamps === 1 ? '' : 's'} from ${timestampUrl}`);
    return;
  }
  if (plan.platform === 'macos' && plan.signIdentity === undefined) {
    const signed = await sealBundle(bundle, { identifier: plan.identifier, nativeFiles, launcher: LAUNCHER_PATH });
    if (plan.runtimeSigner) log(`the runtime keeps the signature of ${plan.runtimeSigner}`);
    const others = signed.length - 1;
    log(`signed ad hoc as ${plan.identifier}, sealing every file in Contents/_CodeSignature/CodeResources` +
      (others > 0 ? `; ${others} app binar${others === 1 ? 'y' : 'ies'} signed ad hoc` : ''));
    return;
  }
  if (!canCodesign) {
    const why = process.platform !== 'darwin' ? 'not on macOS' : `${CODESIGN} not found`;
    if (plan.signIdentity !== undefined) throw inputError(`--sign-identity needs ${CODESIGN}`);
    log(`${why}, skipped code signing`);
    return;
  }
  // Only Mach-O files are code to codesign, whatever their names.
  const code = nativeFiles.filter((rel) => isMachOFile(path.join(bundle, rel)));
  signBundle({ bundle, identity: plan.signIdentity, nativeFiles: code, runtime: RUNTIME_PATH, launcher: LAUNCHER_PATH });
  if (plan.signIdentity !== undefined) verifySigned(bundle);
  log(`signed ${plan.signIdentity === undefined ? 'ad hoc' : `as ${plan.signIdentity}`}`);
}
