// The whole bundle signed ad hoc in Node.js, in the order codesign uses:
// inside out, once every other byte is final.
//   1. every Mach-O file of the app gets an ad hoc signature of its own,
//      unless the one it carries holds;
//   2. the runtime keeps its vendor's signature (checked before assembly);
//   3. Contents/_CodeSignature/CodeResources seals every other file;
//   4. the main executable is signed last, binding Info.plist, an empty
//      requirement set and CodeResources.

import * as fsp from 'node:fs/promises';
import * as path from 'node:path';

import { adhocSign } from './adhoc-sign.mjs';
import { CODE_RESOURCES, renderCodeResources, sealResources } from './code-resources.mjs';
import { CSSLOT_INFOSLOT, CSSLOT_RESOURCEDIR, sha256 } from './code-signature.mjs';
import { arm64Slice, binaryKind, readMachO, signatureProblems } from './macho.mjs';

// Every entry under `dir`, relative to it, with the bytes of files and the
// text of links.
export async function readTree(dir) {
  const entries = [];
  const walk = async (rel) => {
    for (const name of await fsp.readdir(path.join(dir, rel))) {
      const childRel = rel === '' ? name : `${rel}/${name}`;
      const full = path.join(dir, childRel);
      const st = await fsp.lstat(full);
      if (st.isSymbolicLink()) entries.push({ rel: childRel, type: 'symlink', target: await fsp.readlink(full), mode: st.mode });
      else if (st.isDirectory()) {
        entries.push({ rel: childRel, type: 'dir', mode: st.mode });
        await walk(childRel);
      } else entries.push({ rel: childRel, type: 'file', data: await fsp.readFile(full), mode: st.mode });
    }
  };
  await walk('');
  return entries;
}

function holds(bytes) {
  const slice = arm64Slice(readMachO(bytes));
  return slice !== null && signatureProblems(bytes, slice).length === 0;
}

// What codesign calls a bare file's identifier: its name without extension.
const identifierOf = (rel) => path.posix.basename(rel).replace(/\.[^.]*$/, '') || path.posix.basename(rel);

// Signs `bundle` ad hoc. `nativeFiles` are the app's binaries relative to
// the bundle, `launcher` the main executable's; `identifier` is
// CFBundleIdentifier. Returns the paths it signed, relative to the bundle.
export async function sealBundle(bundle, { identifier, nativeFiles, launcher }) {
  const signed = [];
  for (const rel of nativeFiles) {
    const file = path.join(bundle, rel);
    const bytes = await fsp.readFile(file);
    if (binaryKind(bytes) === 'elf' || binaryKind(bytes) === null) continue;
    if (!holds(bytes)) {
      await fsp.writeFile(file, adhocSign(bytes, { identifier: identifierOf(rel) }));
      signed.push(rel);
    }
    // Code without its execute bits is not code to macOS.
    const { mode } = await fsp.stat(file);
    await fsp.chmod(file, (mode & 0o7777) | 0o111);
  }

  const contents = path.join(bundle, 'Contents');
  const mainExecutable = path.posix.relative('Contents', launcher);
  const seal = sealResources(await readTree(contents), { mainExecutable });
  const codeResources = Buffer.from(renderCodeResources(seal), 'utf8');
  await fsp.mkdir(path.join(contents, path.dirname(CODE_RESOURCES)), { recursive: true, mode: 0o755 });
  await fsp.chmod(path.join(contents, path.dirname(CODE_RESOURCES)), 0o755);
  await fsp.writeFile(path.join(contents, CODE_RESOURCES), codeResources, { mode: 0o644 });
  await fsp.chmod(path.join(contents, CODE_RESOURCES), 0o644);

  const main = path.join(bundle, launcher);
  const infoPlist = await fsp.readFile(path.join(contents, 'Info.plist'));
  const special = { [CSSLOT_INFOSLOT]: sha256(infoPlist), [CSSLOT_RESOURCEDIR]: sha256(codeResources) };
  await fsp.writeFile(main, adhocSign(await fsp.readFile(main), { identifier, special }));
  await fsp.chmod(main, 0o755);
  signed.push(launcher);
  return signed;
}
