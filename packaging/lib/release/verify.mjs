// The judge of a release zip: what a Mac of each architecture the release
// serves checks in a downloaded app before it runs it, recomputed from the
// zip's bytes. verify-release.mjs is its command-line front;
// lib/bundle/zip-read.mjs reads the zip as a hostile one, entry-reader.mjs
// takes what the judgement needs of each entry as it streams by
// (read-pool.mjs on every core), lib/macos/seal-check.mjs judges the seal,
// lib/signing/developer-id-check.mjs a Developer ID signature and
// lib/notary/stapled.mjs a stapled ticket.

import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

import { readIcns } from '../bundle/icns.mjs';
import { BUNDLE_NAME, RUNTIME_PATH, STAMP_PATH } from '../bundle/layout.mjs';
import { parsePlist } from '../bundle/plist.mjs';
import { ZipError } from '../bundle/zip-format.mjs';
import { bufferSource, fileSource, LIMITS, readDirectory } from '../bundle/zip-read.mjs';
import { foreignBinary } from '../macos/binary-format.mjs';
import { CODE_RESOURCES } from '../macos/code-resources.mjs';
import { CS_HASHTYPE_SHA256 } from '../macos/code-signature.mjs';
import { binaryKind, headOf, MachOError, readMachO, sliceOf } from '../macos/macho.mjs';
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
import { readEntrySync } from './entry-reader.mjs';
import { defaultWorkers, ReadPool } from './read-pool.mjs';

// What our own release must hold besides a sound app.
const REQUIRED = [RUNTIME_PATH, 'Contents/Resources/lib/desktop.js', STAMP_PATH];

// The entries of the zip under the folder `app` at its top, as a Map from
// paths relative to that folder to { name, type, mode, size, index, data,
// digests, target }, the last three once read; folders that the zip implies
// without an entry of their own are added. Entries elsewhere are problems.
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
    tree.set(rel, { name: e.name, type: e.type, mode: e.mode, size: e.size, index: e.index });
  }
  if (top?.type !== 'dir') problems.push(`${app}/ is not a folder at the top of the zip`);
  for (const rel of [...tree.keys()]) {
    for (let dir = path.posix.dirname(rel); dir !== '.' && !tree.has(dir); dir = path.posix.dirname(dir)) {
      tree.set(dir, { name: `${app}/${dir}/`, type: 'dir', mode: 0o40755, size: 0 });
    }
  }
  return tree;
}

// What the judgement reads whole, relative to the app: Info.plist, the seal,
// the stapled ticket.
const READ_WHOLE = ['Contents/Info.plist', `Contents/${CODE_RESOURCES}`, 'Contents/CodeResources'];

// The reads of a zip's `entries` (from readDirectory), in three rounds, each
// knowing what the one before read: the files read whole; the main
// executable, whose signature's hash types say how the seal hashes files;
// then every other entry, each file hashed by those types, the icon and
// links whole. Yields each round's [{ entry, job }] and takes back { results
// (a Map from entry index to { data, digests }), error }; returns the
// verdict of verifyRelease.
function* judgeZip(entries, { app = BUNDLE_NAME, trustRoots = [], target = null, copyDir = null }) {
  const problems = [];
  const tree = appTree(entries, app, problems);
  const done = new Set();
  // What to take of an entry (entry-reader.mjs), one object for many.
  const job = (rest = {}) => Object.freeze({ whole: false, hashTypes: [], copyDir, ...rest });
  const whole = job({ whole: true });
  const parts = job();
  function* round(reads) {
    const { results, error } = yield reads;
    if (error !== null) return error;
    for (const { entry } of reads) {
      done.add(entry.index);
      const at = tree.get(entry.name.replace(/\/$/, '').slice(app.length + 1));
      if (at?.index !== entry.index) continue;
      const { data, digests } = results.get(entry.index);
      Object.assign(at, { data, digests, target: at.type === 'symlink' ? data.toString('utf8') : undefined });
    }
    return null;
  }
  const byIndex = (a, b) => a.index - b.index;
  const unread = (rel) => tree.get(rel)?.type === 'file' && !done.has(tree.get(rel).index);
  const refused = (error) => ({ problems: [`cannot read the zip: ${error.message}`], machos: [], notes: [], target });

  const first = READ_WHOLE.filter(unread).map((rel) => entries[tree.get(rel).index]).sort(byIndex);
  let error = yield* round(first.map((e) => ({ entry: e, job: whole })));
  if (error !== null) return refused(error);
  const incomplete = first.map((e) => tree.get(e.name.slice(app.length + 1))).filter((e) => !Buffer.isBuffer(e.data));
  if (incomplete.length > 0) {
    return { problems: incomplete.map((e) => `${e.name} ${e.data.incomplete}`), machos: [], notes: [], target };
  }

  const plist = readPlist(tree.get('Contents/Info.plist')?.data);
  const exe = plist?.CFBundleExecutable;
  const main = typeof exe === 'string' && exe !== '' && !exe.includes('/') ? `Contents/MacOS/${exe}` : null;
  if (main !== null && unread(main)) {
    const e = entries[tree.get(main).index];
    error = yield* round([{ entry: e, job: parts }]);
    if (error !== null) return refused(error);
  }
  // As judgeTree finds them: those of every slice of the main executable.
  const mainBytes = main === null || tree.get(main)?.type !== 'file' ? undefined : tree.get(main).data;
  const hashTypes = signatureHashTypes(mainBytes) ?? [CS_HASHTYPE_SHA256];
  const icon = plist?.CFBundleIconFile === undefined ? []
    : [`Contents/Resources/${plist.CFBundleIconFile}`, `Contents/Resources/${plist.CFBundleIconFile}.icns`];
  const hashed = job({ hashTypes });
  const rest = entries.filter((e) => !done.has(e.index)).map((e) => {
    const rel = e.name.replace(/\/$/, '').slice(app.length + 1);
    const read = e.type === 'symlink' || (tree.get(rel)?.index === e.index && icon.includes(rel)) ? whole
      : e.type === 'file' ? hashed : parts;
    return { entry: e, job: read };
  });
  error = yield* round(rest);
  if (error !== null) return refused(error);
  return judgeTree(tree, problems, { app, trustRoots, target });
}

// Info.plist's dictionary, or null when it does not parse (judgeTree says so).
function readPlist(bytes) {
  if (bytes === undefined) return null;
  try {
    return parsePlist(bytes);
  } catch {
    return null;
  }
}

// Reads the zip's directory: { entries } or, when the zip is refused, the
// verdict that says why.
function openZip(source, limits, target) {
  let directory;
  try {
    directory = readDirectory(source, { limits });
  } catch (err) {
    if (!(err instanceof ZipError)) throw err;
    return { verdict: { problems: [`cannot read the zip: ${err.message}`], machos: [], notes: [], target } };
  }
  if (directory.problems.length > 0) return { verdict: { problems: directory.problems, machos: [], notes: [], target } };
  return { entries: directory.entries };
}

// A private folder for copies of Mach-O files, where codesign must read them
// (on a Mac: vendor-signature.mjs), else null; `clean` removes it.
function copyFolder() {
  if (process.platform !== 'darwin') return { copyDir: null, clean: () => {} };
  const copyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-verify-'));
  return { copyDir, clean: () => fs.rmSync(copyDir, { recursive: true, force: true }) };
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
// `limits` replaces zip-read.mjs's LIMITS. Returns { problems, machos,
// notes, developerId, target } (target as given when the zip could not be
// read). For a zip in a file, verifyReleaseFile reads it in bounded memory.
export function verifyRelease(buf, { app = BUNDLE_NAME, trustRoots = [], target = null, limits = LIMITS } = {}) {
  const source = bufferSource(buf);
  const { verdict, entries } = openZip(source, limits, target);
  if (verdict !== undefined) return verdict;
  const { copyDir, clean } = copyFolder();
  try {
    const steps = judgeZip(entries, { app, trustRoots, target, copyDir });
    for (let step = steps.next(); ; ) {
      if (step.done) return step.value;
      const results = new Map();
      let error = null;
      // In the zip's order, so that the first refused is the first in it.
      for (const { entry, job } of step.value) {
        try {
          results.set(entry.index, readEntrySync(source, entry, job));
        } catch (err) {
          if (!(err instanceof ZipError)) throw err;
          error = err;
          break;
        }
      }
      step = steps.next({ results, error });
    }
  } finally {
    clean();
  }
}

// verifyRelease for the zip file `file`, streamed: each entry inflated and
// hashed as it comes, on `workers` threads (by default one a core, at most
// eight), keeping only what the judgement needs. The verdict does not
// depend on the number of workers. Throws what opening the file throws.
export async function verifyReleaseFile(file, { workers = defaultWorkers(), limits = LIMITS, ...options } = {}) {
  const source = fileSource(file);
  let pool = null;
  const { copyDir, clean } = copyFolder();
  try {
    const { verdict, entries } = openZip(source, limits, options.target ?? null);
    if (verdict !== undefined) return verdict;
    pool = new ReadPool(file, workers);
    const steps = judgeZip(entries, { ...options, copyDir });
    for (let step = steps.next(); ; ) {
      if (step.done) return step.value;
      // In the zip's order, so that the first refused is the first in it.
      step = steps.next(await pool.read(step.value));
    }
  } finally {
    await pool?.close();
    source.close();
    clean();
  }
}

// The judgement of the app in `tree` (from appTree, every entry read), with
// the `problems` found so far.
function judgeTree(tree, problems, { app, trustRoots, target }) {
  const notes = [];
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
        const foreign = foreignBinary(headOf(e.data));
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
  if (e.data.incomplete) return { problems: [`${e.name} ${e.data.incomplete}`], macho: null, teamId: null };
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
      name: e.name, bytes: e.size, minos: formatVersion(first.minos), signed, signer: signer ?? 'ad hoc',
      cpus: macho.slices.map((s) => s.cpu), teamId,
      links: { system: linked.filter((l) => !l.startsWith('@')).length, bundled: linked.filter((l) => l.startsWith('@')) },
    },
    teamId,
  };
}
