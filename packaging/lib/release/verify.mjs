// The judge of a release zip: what a Mac of each architecture the release
// serves checks in a downloaded app before it runs it, recomputed from the
// zip's bytes. verify-release.mjs is
// its command-line front; lib/macos/seal-check.mjs judges the seal,
// lib/signing/developer-id-check.mjs a Developer ID signature and
// lib/notary/stapled.mjs a stapled ticket.

import * as path from 'node:path';

import { readIcns } from '../bundle/icns.mjs';
import { BUNDLE_NAME, RUNTIME_PATH, STAMP_PATH } from '../bundle/layout.mjs';
import { parsePlist } from '../bundle/plist.mjs';
import { readZip } from '../bundle/zip-read.mjs';
import { foreignBinary } from '../macos/binary-format.mjs';
import { CODE_RESOURCES } from '../macos/code-resources.mjs';
import { binaryKind, MachOError, readMachO, sliceOf } from '../macos/macho.mjs';
import {
  macosProblems, mainSignatureProblems, notaryProblems, signatureHashTypes, signatureProblems,
} from '../macos/macho-checks.mjs';
import { sealProblems } from '../macos/seal-check.mjs';
import { stapleFindings } from '../notary/stapled.mjs';
import { APPLE_ROOT_SHA256 } from '../signing/certificates.mjs';
import { developerIdAnchorProblem, developerIdProblems } from '../signing/developer-id-check.mjs';
import { signatureParts, vendorVerdict } from '../signing/vendor-signature.mjs';
import { cpusOfPlace } from '../app/util/platforms.mjs';
import { macTarget, sliceOfCpu, targetOfSlices } from '../shared/target.mjs';
import { formatVersion, parseVersion } from '../shared/versions.mjs';

// What our own release must hold besides a sound app.
const REQUIRED = [RUNTIME_PATH, 'Contents/Resources/lib/desktop.js', STAMP_PATH];

// The entries of the zip under the folder `app` at its top, as a Map from
// paths relative to that folder to { name, type, data, mode, target };
// folders that the zip implies without an entry of their own are added.
// Entries elsewhere are problems.
function appTree(entries, app, problems) {
  const tree = new Map();
  let top = null;
  for (const e of entries) {
    const full = e.name.replace(/\/$/, '');
    if (full === app) {
      top = e;
      continue;
    }
    if (!full.startsWith(`${app}/`)) {
      problems.push(`${e.name} is outside ${app}/ (the zip must hold the app and nothing else)`);
      continue;
    }
    if (e.mode === 0) problems.push(`${e.name} has no Unix file mode`);
    const rel = full.slice(app.length + 1);
    tree.set(rel, { ...e, target: e.type === 'symlink' ? e.data.toString('utf8') : undefined });
  }
  if (top?.type !== 'dir') problems.push(`${app}/ is not a folder at the top of the zip`);
  for (const rel of [...tree.keys()]) {
    for (let dir = path.posix.dirname(rel); dir !== '.' && !tree.has(dir); dir = path.posix.dirname(dir)) {
      tree.set(dir, { name: `${app}/${dir}/`, type: 'dir', mode: 0o40755 });
    }
  }
  return tree;
}

// Problems (texts naming the entry), notes and the Mach-O files found in
// the zip held in `buf`, whose top folder must be `app`. Our own release
// must also hold the runtime, the application and its build stamp. A
// release whose main executable carries a CMS signature is judged as a
// Developer ID release: every Mach-O file signed with that Developer ID,
// chained to Apple Root CA. A ticket stapled in Contents/CodeResources must
// name the main executable's CDHash and chain to Apple Root CA - G3.
// `target` (lib/shared/target.mjs) names the Macs the release is for; by
// default those its main executable serves. Every program must hold code for
// each of its architectures, an app file in a folder or package named for
// one (prebuilds/darwin-x64) for that one. `trustRoots` (X509Certificate)
// are trusted besides Apple's roots, for both chains: for tests only.
// Returns { problems, machos, notes, developerId, target } (target null
// when the zip could not be read).
export function verifyRelease(buf, { app = BUNDLE_NAME, trustRoots = [], target = null } = {}) {
  const problems = [];
  const notes = [];
  let entries;
  try {
    entries = readZip(buf);
  } catch (err) {
    return { problems: [`cannot read the zip: ${err.message}`], machos: [], notes, target };
  }
  const tree = appTree(entries, app, problems);
  const fileAt = (rel) => (tree.get(rel)?.type === 'file' ? tree.get(rel) : undefined);

  const plistEntry = fileAt('Contents/Info.plist');
  let plist = null;
  if (plistEntry === undefined) {
    problems.push(`${app}/Contents/Info.plist is missing`);
  } else {
    try {
      plist = parsePlist(plistEntry.data);
    } catch (err) {
      problems.push(`${app}/Contents/Info.plist: ${err.message}`);
    }
  }
  let minMacos = [11, 0];
  let mainExecutable = null;
  if (plist !== null) {
    const exe = plist.CFBundleExecutable;
    if (typeof exe !== 'string' || exe === '' || exe.includes('/')) {
      problems.push('Info.plist has no CFBundleExecutable naming a file');
    } else {
      mainExecutable = `Contents/MacOS/${exe}`;
      const entry = fileAt(mainExecutable);
      if (entry === undefined) {
        problems.push(`Info.plist names CFBundleExecutable "${exe}", which is not a file in Contents/MacOS`);
      } else if ((entry.mode & 0o111) !== 0o111) {
        problems.push(`Contents/MacOS/${exe} is not executable (mode ${(entry.mode & 0o777).toString(8)})`);
      }
    }
    if (plist.CFBundlePackageType !== 'APPL') problems.push('Info.plist CFBundlePackageType is not APPL');
    if (typeof plist.CFBundleIdentifier !== 'string') problems.push('Info.plist has no CFBundleIdentifier');
    if (typeof plist.LSMinimumSystemVersion !== 'string' || !/^\d+(\.\d+){0,2}$/.test(plist.LSMinimumSystemVersion)) {
      problems.push('Info.plist has no LSMinimumSystemVersion such as 11.0');
    } else {
      minMacos = parseVersion(plist.LSMinimumSystemVersion);
    }
    if (plist.CFBundleIconFile !== undefined) {
      const name = String(plist.CFBundleIconFile);
      const icon = fileAt(`Contents/Resources/${name}`) ?? fileAt(`Contents/Resources/${name}.icns`);
      if (icon === undefined) {
        problems.push(`Info.plist names CFBundleIconFile "${name}", which is not in Contents/Resources`);
      } else {
        try { readIcns(icon.data); } catch (err) { problems.push(`icon ${icon.name} ${err.message}`); }
      }
    }
  }
  if (app === BUNDLE_NAME) {
    for (const rel of REQUIRED) {
      if (fileAt(rel) === undefined) problems.push(`${app}/${rel} is missing`);
    }
  }
  const mainBytes = mainExecutable === null ? undefined : fileAt(mainExecutable)?.data;
  // The Macs it is for: as asked, or those its main executable serves.
  target ??= servedBy(mainBytes) ?? macTarget();
  if (plist !== null && app === BUNDLE_NAME) problems.push(...priorityProblems(plist.LSArchitecturePriority, target));

  const developerId = mainExecutable !== null && isDeveloperIdSigned(mainBytes, target);
  const teams = new Set();
  const machos = [];
  const context = {
    app, target, minMacos, mainExecutable, identifier: plist?.CFBundleIdentifier, tree,
    developerId, trusted: [APPLE_ROOT_SHA256, ...trustRoots.map((c) => c.fingerprint256)],
    bound: { 1: plistEntry?.data ?? null, 3: fileAt(`Contents/${CODE_RESOURCES}`)?.data ?? null },
  };
  for (const [rel, e] of tree) {
    if (e.type !== 'file') continue;
    if (binaryKind(e.data) === null) {
      if (/\.(node|dylib)$/.test(rel)) {
        const foreign = foreignBinary(e.data);
        problems.push(`${e.name} ${foreign === null ? 'is a native library name on a file that is not Mach-O'
          : `is ${foreign.text}, not a macOS Mach-O file`}`);
      }
      continue;
    }
    const found = machoProblems(rel, e, context);
    problems.push(...found.problems);
    if (found.macho !== null) machos.push(found.macho);
    if (found.teamId !== null) teams.add(found.teamId);
  }
  if (developerId && teams.size > 1) {
    const team = machos.find((m) => m.name === `${app}/${mainExecutable}`)?.teamId ?? null;
    problems.push(`the Mach-O files are signed by more than one team (${[...teams].join(', ')}): ` +
      `under the hardened runtime the app loads only code of team ${team}`);
  }
  const hashTypes = mainExecutable === null ? null : signatureHashTypes(mainBytes);
  problems.push(...sealProblems(tree, {
    app, mainExecutable: mainExecutable?.slice('Contents/'.length) ?? null, hashTypes,
    anchorProblem: (bytes, { teamId }) => developerIdAnchorProblem(bytes, { trusted: context.trusted, teamId }),
  }));
  const ticket = ticketVerdict(tree.get('Contents/CodeResources'), mainExecutable === null ? undefined : tree.get(mainExecutable),
    { developerId, trustRoots, slices: target.slices });
  problems.push(...ticket.problems.map((p) => `${app}/Contents/CodeResources (the stapled ticket) ${p}`));
  notes.push(...ticket.notes);
  return { problems, machos, notes, developerId, target };
}

// The target whose Macs the Mach-O bytes `bytes` run on, or null.
function servedBy(bytes) {
  if (bytes === undefined || binaryKind(bytes) === null) return null;
  try {
    return targetOfSlices(readMachO(bytes).slices.map((s) => s.cpu));
  } catch (err) {
    if (err instanceof MachOError) return null;
    throw err;
  }
}

// Our builder writes the target's architectures, the preferred first; a
// list that names others sends a Mac to code the release does not hold, or
// makes an Apple silicon Mac prefer Rosetta.
function priorityProblems(priority, target) {
  const want = target.slices;
  if (Array.isArray(priority) && priority.length === want.length && priority.every((cpu, i) => cpu === want[i])) return [];
  const given = Array.isArray(priority) ? `[${priority.join(', ')}]` : 'none';
  return [`Info.plist LSArchitecturePriority is ${given}, not [${want.join(', ')}] for ${target.label}`];
}

// Whether the main executable is signed with a Developer ID, as its slice
// for the target's preferred architecture says.
function isDeveloperIdSigned(bytes, target) {
  if (bytes === undefined) return false;
  try {
    const slice = sliceOf(readMachO(bytes), target.slices[0]);
    return slice !== null && signatureParts(bytes, slice).cms !== null;
  } catch {
    return false;
  }
}

// The notarization ticket stapled to the bundle: Contents/CodeResources,
// outside the seal, naming the main executable's CDHash. Only a Developer
// ID release can be notarized; without a ticket a Mac asks Apple's ticket
// service at first open. Returns { problems, notes }.
function ticketVerdict(entry, main, { developerId, trustRoots, slices }) {
  if (entry === undefined && !developerId) return { problems: [], notes: [] };
  return stapleFindings(entry, main, { trustRoots, slices });
}

// What keeps the Mach-O file at `rel` from running, and a summary of it.
function machoProblems(rel, e, { app, target, minMacos, mainExecutable, identifier, tree, bound, developerId, trusted }) {
  const folder = path.posix.dirname(rel) === '.' ? '' : path.posix.dirname(rel);
  const where = {
    rootName: 'the bundle',
    loaderDir: folder,
    // Add-ons are loaded by the runtime; everything else is its own program.
    executableDir: rel.startsWith('Contents/Resources/lib/') ? 'Contents/Resources/runtime' : folder,
    // Libraries are looked up through the zip's own links, as the builder
    // looks them up in the staging bundle.
    entryAt: (p) => tree.get(p),
  };
  // The app's files by their place; the launcher, the runtime and the rest
  // of the bundle run on every Mac of the target.
  const slices = rel.startsWith('Contents/Resources/lib/')
    ? cpusOfPlace(rel.slice('Contents/Resources/lib/'.length), target).map(sliceOfCpu) : target.slices;
  const found = macosProblems(e.data, { minMacos, slices, where });
  if (found.length > 0) return { problems: found.map((p) => `${e.name} ${p}`), macho: null, teamId: null };
  const problems = [];
  const isMain = rel === mainExecutable;
  if (!isMain && (e.mode & 0o111) !== 0o111) {
    problems.push(`${e.name} is a Mach-O file without its execute bits (mode ${(e.mode & 0o777).toString(8)})`);
  }
  // Gatekeeper checks the signature of every architecture; the main
  // executable's binds Info.plist and the seal in each.
  const macho = readMachO(e.data);
  let signer = null;
  let signed = true;
  for (const slice of macho.slices) {
    if (slice.cpu === 'big-endian') continue;
    const bad = signatureProblems(e.data, slice, isMain ? bound : {});
    if (isMain && slice.codeSignature !== null && typeof identifier === 'string') {
      bad.push(...mainSignatureProblems(e.data, identifier, slice));
    }
    // A Developer ID release is judged below, every slice at once.
    if (!developerId) {
      const vendor = bad.length === 0 ? vendorVerdict(e.data, slice) : { problem: null, signer: null };
      if (vendor.problem !== null) bad.push(vendor.problem);
      signer ??= vendor.signer;
    }
    signed &&= bad.length === 0;
    const which = macho.fat ? ` (${slice.cpu})` : '';
    problems.push(...bad.map((p) => `${e.name} signature${which}: ${p}`));
  }
  let teamId = null;
  if (developerId) {
    // What the notary service refuses of old code, each architecture.
    for (const slice of macho.slices) problems.push(...notaryProblems(slice, macho).map((p) => `${e.name} ${p}`));
    const found = developerIdProblems(e.data, { trusted });
    problems.push(...found.problems.map((p) => `${e.name} signature: ${p}`));
    signed &&= found.problems.length === 0;
    // Library validation under the hardened runtime loads only code of
    // the main executable's team.
    teamId = found.teamId;
    signer = found.signer === null ? 'no Developer ID'
      : `${found.signer}${found.time === null ? '' : `, timestamp ${found.time.toISOString()}`}`;
  }
  const first = sliceOf(macho, slices[0]);
  // What it links, every slice's: a name starting with "@" passed the checks
  // above only by leading to a file inside the bundle.
  const linked = [...new Set(macho.slices.flatMap((s) => s.dylibs))];
  return {
    problems,
    macho: {
      name: e.name, bytes: e.data.length, minos: formatVersion(first.minos), signed, signer: signer ?? 'ad hoc',
      cpus: macho.slices.map((s) => s.cpu), teamId,
      links: { system: linked.filter((l) => !l.startsWith('@')).length, bundled: linked.filter((l) => l.startsWith('@')) },
    },
    teamId,
  };
}
