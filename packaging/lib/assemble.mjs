// Assembly of the bundle from the plan of the input check (inputs.mjs):
// built in a temporary folder beside the output and
// renamed into place, so the output path only ever holds a whole bundle or
// none. What an interrupted build would leave behind sits in `leftovers`
// while it exists, for the front to remove (removeLeftovers) when a signal
// ends the process.

import { randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as path from 'node:path';

import { copyEntries } from './app/copy.mjs';
import { isInside } from './app/walk.mjs';
import { renderInfoPlist } from './bundle/info-plist.mjs';
import { BUNDLE_NAME, EXECUTABLE_NAME, ICON_FILE, RUNTIME_PATH, STAGING_PREFIX, STAMP_PATH } from './bundle/layout.mjs';
import { writeProgram } from './macos/fat-file.mjs';
import { minMacosText, universalText } from './app/util/advice.mjs';
import { foreignFileProblems } from './app/foreign-files.mjs';
import { cpusOfPlace } from './app/util/platforms.mjs';
import { appProblems, runtimeModuleVersion } from './macos/macos-target.mjs';
import { installReadyModule, READY_MODULE, readyPackageVersion } from './app/ready-module.mjs';
import { signAssembled } from './signing/sign-bundle.mjs';
import { gitRevision, payloadDigest, renderStamp } from './bundle/stamp.mjs';
import { inputError } from './shared/errors.mjs';
import { sliceOfCpu } from './shared/target.mjs';
import { lexists, removeTree } from './shared/files.mjs';
import { listed } from './shared/format.mjs';
import { formatVersion, parseVersion } from './shared/versions.mjs';

// The launcher or the runtime, as the plan composed it from the files given.
async function writeExecutable(program, to) {
  await writeProgram(program.parts, to);
  await fsp.chmod(to, 0o755);
}

export { removeLeftovers } from './shared/files.mjs';

// A full disk fails a write with no file named; the place being written is
// what the user has to make room on.
function diskFull(err, writing) {
  if (err?.code !== 'ENOSPC' && err?.code !== 'EDQUOT') return err;
  const what = err.code === 'ENOSPC' ? 'no space left on the device' : 'the disk quota is used up';
  return inputError(`${what} (${err.code}) writing ${err.dest ?? err.path ?? writing}: make room there or give --out another folder`);
}

// Builds the bundle `plan` describes and returns its path. `log` takes the
// report lines, `warn` those for standard error at once (retries);
// `progress` follows the copying and hashing (the front's createProgress);
// `leftovers` see above.
export async function build(plan, { log, warn = log, progress, leftovers = new Set() }) {
  let createdOut;
  try {
    createdOut = await fsp.mkdir(plan.out, { recursive: true });
  } catch (err) {
    throw diskFull(err, plan.out);
  }
  // Leave no trace of a failed build: drop the folders made for it, if empty.
  const dropOut = () => {
    if (createdOut === undefined) return;
    for (let dir = plan.out; isInside(dir, createdOut); dir = path.dirname(dir)) {
      try { fs.rmdirSync(dir); } catch { break; }
    }
  };
  leftovers.add(dropOut);
  try {
    return await assemble(plan, { log, warn, progress, leftovers });
  } catch (err) {
    dropOut();
    throw diskFull(err, plan.out);
  } finally {
    leftovers.delete(dropOut);
  }
}

async function assemble(plan, { log, warn, progress, leftovers }) {
  const staging = await fsp.mkdtemp(path.join(plan.out, STAGING_PREFIX));
  const dropStaging = () => removeTree(staging);
  leftovers.add(dropStaging);
  try {
    const bundle = path.join(staging, BUNDLE_NAME);
    const contents = path.join(bundle, 'Contents');
    for (const dir of ['', 'Contents', 'Contents/MacOS', 'Contents/Resources', 'Contents/Resources/runtime']) {
      await fsp.mkdir(path.join(bundle, dir));
      await fsp.chmod(path.join(bundle, dir), 0o755);
    }
    await fsp.writeFile(path.join(contents, 'Info.plist'),
      renderInfoPlist({ ...plan, icon: plan.iconBytes, architectures: plan.target.slices }));
    await fsp.chmod(path.join(contents, 'Info.plist'), 0o644);
    await writeExecutable(plan.launcher, path.join(contents, 'MacOS', EXECUTABLE_NAME));
    await writeExecutable(plan.runtime, path.join(bundle, RUNTIME_PATH));

    const lib = path.join(contents, 'Resources/lib');
    // The lib folder is the bundle's, whatever mode the app folder had.
    await fsp.mkdir(lib);
    await fsp.chmod(lib, 0o755);
    await copyEntries(plan.selection.entries, lib, progress);
    if (await installReadyModule(lib)) {
      log(`installed the status package ${READY_MODULE} ${readyPackageVersion()} as ` +
        `lib/node_modules/${READY_MODULE}: the app brings none`);
    }
    if (plan.iconBytes !== undefined) {
      await fsp.writeFile(path.join(contents, 'Resources', `${ICON_FILE}.icns`), plan.iconBytes, { mode: 0o644 });
      await fsp.chmod(path.join(contents, 'Resources', `${ICON_FILE}.icns`), 0o644);
    }
    let nativeFiles = [];
    if (plan.platform === 'macos') {
      const moduleVersion = runtimeModuleVersion(plan.runtime.files[0]);
      const label = (rel) => `app file ${path.join(plan.app, rel)}`;
      const found = await appProblems({
        bundle, lib, runtimeDir: path.join(bundle, path.dirname(RUNTIME_PATH)),
        // Whatever does not hold is signed again.
        minMacos: parseVersion(plan.minMacos), needSignature: false, label, moduleVersion,
        slicesOf: (rel) => cpusOfPlace(rel, plan.target).map(sliceOfCpu),
      });
      const { files, unchecked } = found;
      const problems = [...found.problems,
        ...foreignFileProblems(found.foreign, { lib, label, target: plan.target, ...plan.advice })];
      if (found.lacking.length > 0 && plan.target.cpus.length > 1) problems.push(universalText());
      if (found.tooNew !== null) problems.push(minMacosText(formatVersion(found.tooNew)));
      if (problems.length > 0) throw inputError(problems);
      if (unchecked.length > 0) {
        for (const line of listed(`the runtime's NODE_MODULE_VERSION is unknown (${moduleVersion.why}): ` +
          'not checked whether these add-ons fit it', unchecked)) log(line);
      }
      nativeFiles = files.map((rel) => `Contents/Resources/lib/${rel}`);
    }

    const revision = plan.revision ?? gitRevision(plan.app);
    const payload = await payloadDigest(bundle, progress);
    log(progress.summary());
    const stamp = renderStamp({ version: plan.fullVersion, revision, built: plan.built, payload });
    await fsp.writeFile(path.join(bundle, STAMP_PATH), stamp);
    await fsp.chmod(path.join(bundle, STAMP_PATH), 0o644);

    await signAssembled(bundle, plan, nativeFiles, { log, warn });

    // The swap runs without awaiting, so no signal handler runs between the
    // renames and the output path always holds a whole bundle.
    const dest = path.join(plan.out, BUNDLE_NAME);
    if (lexists(dest)) {
      if (!plan.force) throw inputError(`${dest} appeared while building (use --force to replace it)`);
      const aside = path.join(staging, `old-${randomBytes(4).toString('hex')}`);
      // Moving a folder to another parent rewrites its "..": it must be writable.
      try { fs.chmodSync(dest, fs.lstatSync(dest).mode | 0o200); } catch { /* rename reports it */ }
      fs.renameSync(dest, aside);
      try {
        fs.renameSync(bundle, dest);
      } catch (err) {
        fs.renameSync(aside, dest);
        throw err;
      }
    } else {
      fs.renameSync(bundle, dest);
    }
    log(`built ${dest}`);
    log(`stamp ${stamp.trimEnd()}`);
    return dest;
  } finally {
    removeTree(staging);
    leftovers.delete(dropStaging);
  }
}
