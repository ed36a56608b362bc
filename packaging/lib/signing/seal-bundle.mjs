// The whole bundle signed in Node.js, in the order codesign uses: inside
// out, once every other byte is final. Ad hoc:
//   1. every Mach-O file of the app gets an ad hoc signature of its own in
//      every slice, unless the one it carries holds in every slice (macOS
//      and the notary service judge each architecture of nested code);
//   2. the runtime keeps its vendor's signature (checked before assembly);
//   3. Contents/_CodeSignature/CodeResources seals every other file;
//   4. the main executable is signed last, binding Info.plist, an empty
//      requirement set and CodeResources.
// With a Developer ID every Mach-O file is signed with it, hardened runtime
// and a secure timestamp, as notarization demands: the app's own, then the
// runtime, again, with only the JIT entitlements (its vendor's include
// get-task-allow, which notarization refuses); then the seal; then the
// main executable, which also binds the designated requirement.

import * as fsp from 'node:fs/promises';
import * as path from 'node:path';

import { adhocSign, developerIdSign } from './sign-macho.mjs';
import { listTree } from '../bundle/tree.mjs';
import { CODE_RESOURCES, renderCodeResources, sealResources } from '../macos/code-resources.mjs';
import { CS_HASHTYPE_SHA256, CSSLOT_INFOSLOT, CSSLOT_RESOURCEDIR, SignatureError } from '../macos/code-signature.mjs';
import { binaryKind, MachOError, readMachO } from '../macos/macho.mjs';
import { hashTypesFor } from '../macos/macho-checks.mjs';
import { signatureHolds } from './vendor-signature.mjs';

// Every entry under `dir`, relative to it, with the bytes of files and the
// text of links.
export async function readTree(dir) {
  const entries = [];
  for (const { rel, type, st } of listTree(dir)) {
    const full = path.join(dir, rel);
    if (type === 'symlink') entries.push({ rel, type, target: await fsp.readlink(full), mode: st.mode });
    else if (type === 'dir') entries.push({ rel, type, mode: st.mode });
    else entries.push({ rel, type: 'file', data: await fsp.readFile(full), mode: st.mode });
  }
  return entries;
}

const SIDE_BY_SIDE = 8;

// Runs `job` on every item, at most `limit` at once. After a failure no
// job starts; it rejects with that failure once those under way settled.
async function eachAtMost(limit, items, job) {
  let next = 0;
  let failed = false;
  const worker = async () => {
    while (!failed && next < items.length) {
      try {
        await job(items[next++]);
      } catch (err) {
        failed = true;
        throw err;
      }
    }
  };
  const results = await Promise.allSettled(Array.from({ length: Math.min(limit, items.length) }, worker));
  const failure = results.find((r) => r.status === 'rejected');
  if (failure !== undefined) throw failure.reason;
}

// The hash types the main executable in `bytes` will be signed with; for
// bytes that are no Mach-O file, whose signing fails with its own reason,
// SHA-256.
function launcherHashTypes(bytes) {
  try {
    return hashTypesFor(readMachO(bytes));
  } catch (err) {
    if (err instanceof MachOError) return [CS_HASHTYPE_SHA256];
    throw err;
  }
}

// What codesign calls a bare file's identifier: its name without extension.
const identifierOf = (rel) => path.posix.basename(rel).replace(/\.[^.]*$/, '') || path.posix.basename(rel);

// Signs `bundle`. `nativeFiles` are the app's binaries relative to the
// bundle, `launcher` the main executable's; `identifier` is
// CFBundleIdentifier. Ad hoc without `developerId`, else with { identity,
// timestamp, runtime (relative to the bundle), entitlements (the runtime's,
// XML) }: see developerIdSign. Returns the paths it signed, relative to the
// bundle.
export async function sealBundle(bundle, { identifier, nativeFiles, launcher, developerId = null }) {
  const signed = [];
  const sign = (bytes, options) => (developerId === null ? adhocSign(bytes, options)
    : developerIdSign(bytes, { identity: developerId.identity, timestamp: developerId.timestamp, ...options }));
  // A file that cannot be signed is named in the refusal.
  const signFile = (rel, bytes, options) => Promise.resolve().then(() => sign(bytes, options)).catch((err) => {
    throw err instanceof SignatureError ? new SignatureError(`${rel} ${err.message}`) : err;
  });
  // The app's code and the runtime do not bind each other: signed side by
  // side, so time-stamp round trips overlap; a few at a time, so that an
  // app with many binaries neither floods the authority (one request per
  // slice, the slices of a file one after another) nor holds every file
  // in memory at once.
  const code = nativeFiles.map((rel) => ({ rel, entitlements: null }));
  if (developerId !== null) code.push({ rel: developerId.runtime, entitlements: developerId.entitlements });
  await eachAtMost(SIDE_BY_SIDE, code, async ({ rel, entitlements }) => {
    const file = path.join(bundle, rel);
    const bytes = await fsp.readFile(file);
    const kind = binaryKind(bytes);
    if (kind !== 'macho' && kind !== 'fat') return;
    if (developerId !== null || !signatureHolds(bytes)) {
      await fsp.writeFile(file, await signFile(rel, bytes, { identifier: identifierOf(rel), entitlements }));
      signed.push(rel);
    }
    // Code without its execute bits is not code to macOS.
    const { mode } = await fsp.stat(file);
    await fsp.chmod(file, (mode & 0o7777) | 0o111);
  });
  signed.sort();

  const contents = path.join(bundle, 'Contents');
  const mainExecutable = path.posix.relative('Contents', launcher);
  const main = path.join(bundle, launcher);
  const mainBytes = await fsp.readFile(main);
  // The seal hashes each file by every hash type of the main executable's
  // signature: the one choice codesign makes for the whole file.
  const seal = sealResources(await readTree(contents), { mainExecutable, hashTypes: launcherHashTypes(mainBytes) });
  const codeResources = Buffer.from(renderCodeResources(seal), 'utf8');
  await fsp.mkdir(path.join(contents, path.dirname(CODE_RESOURCES)), { recursive: true, mode: 0o755 });
  await fsp.chmod(path.join(contents, path.dirname(CODE_RESOURCES)), 0o755);
  await fsp.writeFile(path.join(contents, CODE_RESOURCES), codeResources, { mode: 0o644 });
  await fsp.chmod(path.join(contents, CODE_RESOURCES), 0o644);

  const infoPlist = await fsp.readFile(path.join(contents, 'Info.plist'));
  const bound = { [CSSLOT_INFOSLOT]: infoPlist, [CSSLOT_RESOURCEDIR]: codeResources };
  await fsp.writeFile(main, await sign(mainBytes, { identifier, bound, entitlements: null }));
  await fsp.chmod(main, 0o755);
  signed.push(launcher);
  return signed;
}
