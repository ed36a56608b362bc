// The judge of a release zip: what an arm64 Mac checks in a downloaded app
// before it runs it, recomputed from the zip's bytes. verify-release.mjs is
// its command-line front.

import * as path from 'node:path';

import { readIcns } from '../bundle/icns.mjs';
import { parsePlist } from '../bundle/plist.mjs';
import { readZip } from '../bundle/zip.mjs';
import { CODE_RESOURCES, codeResourcesProblems } from '../macos/code-resources.mjs';
import {
  arm64Slice, binaryKind, formatVersion, macosProblems, mainSignatureProblems, parseVersion, readMachO,
  signatureProblems,
} from '../macos/macho.mjs';
import { vendorVerdict } from '../macos/vendor-signature.mjs';
import { stapleFindings } from '../notary/stapled.mjs';

const TOP = 'Tavrin Ruziz.app';
// Where the bundle's files appear to be, for resolving @loader_path and kin.
const ROOT = `/${TOP}`;
const REQUIRED = ['Contents/Resources/runtime/node', 'Contents/Resources/lib/desktop.js',
  'Contents/Resources/ruziz-build.json'];
const CONTENTS = `${ROOT}/Contents/`;

// Problems (texts naming the entry), notes (what holds but is worth
// knowing) and the Mach-O files found in the zip held in `buf`. `trustRoots`
// (X509Certificate) replace Apple's roots, for tests only.
export function verifyRelease(buf, { trustRoots = null } = {}) {
  const problems = [];
  const notes = [];
  let entries;
  try {
    entries = readZip(buf);
  } catch (err) {
    return { problems: [`cannot read the zip: ${err.message}`], notes, machos: [] };
  }
  const byPath = new Map();
  for (const e of entries) {
    const rel = e.name.replace(/\/$/, '');
    if (rel !== TOP && !rel.startsWith(`${TOP}/`)) {
      problems.push(`${e.name} is outside ${TOP}/ (the zip must hold the app and nothing else)`);
      continue;
    }
    if (e.mode === 0) problems.push(`${e.name} has no Unix file mode`);
    byPath.set(`/${rel}`, e);
  }
  const top = byPath.get(ROOT);
  if (top === undefined || top.type !== 'dir') problems.push(`${TOP}/ is not a folder at the top of the zip`);

  const plistEntry = byPath.get(`${ROOT}/Contents/Info.plist`);
  let plist = null;
  if (plistEntry === undefined) {
    problems.push(`${TOP}/Contents/Info.plist is missing`);
  } else {
    try {
      plist = parsePlist(plistEntry.data);
    } catch (err) {
      problems.push(`${TOP}/Contents/Info.plist: ${err.message}`);
    }
  }
  let minMacos = [11, 0];
  let mainExecutable = null;
  if (plist !== null) {
    const exe = plist.CFBundleExecutable;
    if (typeof exe !== 'string' || exe === '' || exe.includes('/')) {
      problems.push('Info.plist has no CFBundleExecutable naming a file');
    } else {
      mainExecutable = `${ROOT}/Contents/MacOS/${exe}`;
      const entry = byPath.get(mainExecutable);
      if (entry === undefined || entry.type !== 'file') {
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
      const icon = byPath.get(`${ROOT}/Contents/Resources/${name}`) ?? byPath.get(`${ROOT}/Contents/Resources/${name}.icns`);
      if (icon === undefined) {
        problems.push(`Info.plist names CFBundleIconFile "${name}", which is not in Contents/Resources`);
      } else {
        try { readIcns(icon.data); } catch (err) { problems.push(`icon ${icon.name} ${err.message}`); }
      }
    }
  }
  for (const rel of REQUIRED) {
    if (byPath.get(`${ROOT}/${rel}`)?.type !== 'file') problems.push(`${TOP}/${rel} is missing`);
  }

  const machos = [];
  for (const [full, e] of byPath) {
    if (e.type === 'symlink') {
      const target = e.data.toString('utf8');
      const lands = path.posix.resolve(path.posix.dirname(full), target);
      if (target.startsWith('/') || (lands !== ROOT && !lands.startsWith(`${ROOT}/`))) {
        problems.push(`${e.name} is a symbolic link to ${target}, outside the bundle`);
      }
      continue;
    }
    if (e.type !== 'file') continue;
    const kind = binaryKind(e.data);
    if (kind === null) {
      if (/\.(node|dylib)$/.test(full)) problems.push(`${e.name} is a native library name on a file that is not Mach-O`);
      continue;
    }
    const label = e.name;
    const inLib = full.startsWith(`${ROOT}/Contents/Resources/lib/`);
    const where = {
      root: ROOT,
      rootName: 'the bundle',
      loaderDir: path.posix.dirname(full),
      // Add-ons are loaded by the runtime; everything else is its own program.
      executableDir: inLib ? `${ROOT}/Contents/Resources/runtime` : path.posix.dirname(full),
    };
    const found = macosProblems(e.data, { minMacos, where, exists: (p) => byPath.get(p)?.type === 'file' });
    if (found.length > 0) {
      problems.push(...found.map((p) => `${label} ${p}`));
      continue;
    }
    if (full !== mainExecutable && (e.mode & 0o111) !== 0o111) {
      problems.push(`${label} is a Mach-O file without its execute bits (mode ${(e.mode & 0o777).toString(8)})`);
    }
    const slice = arm64Slice(readMachO(e.data));
    // The main executable binds Info.plist and the seal of the other files.
    const isMain = full === mainExecutable;
    const bound = isMain ? { 1: plistEntry?.data ?? null, 3: byPath.get(`${CONTENTS}${CODE_RESOURCES}`)?.data ?? null } : {};
    const bad = signatureProblems(e.data, slice, bound);
    if (isMain && slice.codeSignature !== null && typeof plist?.CFBundleIdentifier === 'string') {
      bad.push(...mainSignatureProblems(e.data, plist.CFBundleIdentifier));
    }
    const vendor = bad.length === 0 ? vendorVerdict(e.data) : { problem: null, signer: null };
    if (vendor.problem !== null) bad.push(vendor.problem);
    problems.push(...bad.map((p) => `${label} signature: ${p}`));
    machos.push({
      name: label, bytes: e.data.length, minos: formatVersion(slice.minos), signed: bad.length === 0,
      signer: vendor.signer ?? 'ad hoc',
    });
  }
  problems.push(...sealProblems(byPath, mainExecutable));
  const stapled = stapleFindings(byPath.get(`${CONTENTS}CodeResources`), byPath.get(mainExecutable ?? ''), { trustRoots });
  problems.push(...stapled.problems.map((p) => `${TOP}/Contents/CodeResources (the stapled ticket) ${p}`));
  notes.push(...stapled.notes);
  return { problems, notes, machos };
}

// Contents/_CodeSignature/CodeResources against the files in the zip.
function sealProblems(byPath, mainExecutable) {
  const name = `${TOP}/Contents/${CODE_RESOURCES}`;
  const entry = byPath.get(`${CONTENTS}${CODE_RESOURCES}`);
  if (entry === undefined) {
    return [`${name} is missing: the bundle is not sealed, and macOS calls a downloaded copy damaged`];
  }
  let parsed;
  try {
    parsed = parsePlist(entry.data);
  } catch (err) {
    return [`${name}: ${err.message}`];
  }
  const entries = [];
  for (const [full, e] of byPath) {
    if (!full.startsWith(CONTENTS)) continue;
    entries.push({ rel: full.slice(CONTENTS.length), type: e.type, data: e.data, target: e.data.toString('utf8') });
  }
  const main = mainExecutable?.startsWith(CONTENTS) ? mainExecutable.slice(CONTENTS.length) : null;
  return codeResourcesProblems(entries, parsed, { mainExecutable: main }).map((p) => `${name}: ${p}`);
}
