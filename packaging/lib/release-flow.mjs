// The release's flow over its plan (release/plan.mjs): the notary key and
// the Developer ID identity read, the output folder made ready
// (release/output.mjs), the launcher's cross build and the runtime's fetch
// (programs of their own, release/programs.mjs), then in this process the
// bundle (the builder's own steps: options.mjs, inputs.mjs, assemble.mjs,
// signed as they sign), the notarization, the zip and the release check.
// Only a zip the check passed gets its name. Each step reports in the name
// of the program that did it before (make-bundle, notarize, zip-app,
// verify-release), through the `as(name)` it is handed; the front owns the
// signals and asks interruptLines what to say when one comes.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { build } from './assemble.mjs';
import { readPackageJson } from './app/util/package-json.mjs';
import { BUNDLE_NAME } from './bundle/layout.mjs';
import { parsePlist } from './bundle/plist.mjs';
import { partialZipPath, zipFolder } from './bundle/zip-write.mjs';
import { loadDeveloperId, trustRootWarnings } from './developer-id.mjs';
import { planBuild } from './inputs.mjs';
import { ApiKeyError, readApiKey } from './notary/api-key.mjs';
import { notarizeApp, standing, testSetupLines } from './notary/notarization.mjs';
import { readRecord } from './notary/submission-record.mjs';
import { parseOptions } from './options.mjs';
import { checkZip, readTrustRoots, verdictLines } from './release/check-zip.mjs';
import { WORK_PREFIX } from './release/leftovers.mjs';
import { prepareOutput } from './release/output.mjs';
import { buildLauncher, fetchRuntime, packSdk } from './release/programs.mjs';
import { inputError, Refusal } from './shared/errors.mjs';
import { removeTree } from './shared/files.mjs';
import { targetOfSlices } from './shared/target.mjs';

// A refusal whose words a step has said already.
const said = (status = 1) => new Refusal([], status);

// The builder's refusal or failure `err`, said in its name.
function builderSaid(err, ctx) {
  const builder = ctx.as('make-bundle');
  if (!(err instanceof Refusal)) {
    builder(err.message);
    return 1;
  }
  for (const line of err.lines) builder(line);
  if (err.status === 2) ctx.write('Try "make-bundle.mjs --help".\n');
  return err.status;
}

// The environment the builder and the notary read their secrets from: a
// copy of their own, which they empty as they read.
const withSecrets = (ctx) => ({ ...ctx.env, ...ctx.secrets });

async function readNotaryKey(plan, ctx) {
  const notary = ctx.as('notarize');
  try {
    const apiKey = await readApiKey(plan.notary.key, withSecrets(ctx));
    notary(`API key ${apiKey.keyId} of issuer ${apiKey.issuer} is readable`);
    return apiKey;
  } catch (err) {
    if (!(err instanceof ApiKeyError)) throw err;
    notary(err.message);
    throw inputError('cannot notarize (see above)');
  }
}

// An identity that cannot sign stops the release here, not after the build.
function checkIdentity(plan, ctx) {
  const builder = ctx.as('make-bundle');
  try {
    const env = withSecrets(ctx);
    const opts = parseOptions(['--check-identity', ...plan.developerIdArgs], env);
    const { identity, trustRoots } = loadDeveloperId(opts.developerId, env);
    for (const line of trustRootWarnings(trustRoots)) builder(line);
    builder(`the identity signs: ${identity.name}, valid until ${identity.leaf.notAfter.toISOString().slice(0, 10)}`);
  } catch (err) {
    builderSaid(err, ctx);
    throw inputError('cannot sign with the Developer ID (see above)');
  }
}

// The bundle, built and signed by the builder's steps with this release's
// launchers and runtimes (one of each per architecture of the target, which
// the builder merges), replacing the one kept in plan.bundleDir.
async function buildBundle(plan, ctx, launchers, runtimes) {
  ctx.say(`assembling the bundle from ${plan.app}, version ${plan.version}`);
  const builder = ctx.as('make-bundle');
  ctx.status.step = 'build';
  const env = withSecrets(ctx);
  try {
    const programs = [...launchers.flatMap((file) => ['--launcher', file]), ...runtimes.flatMap((file) => ['--runtime', file])];
    const opts = parseOptions([...plan.builderArgs, ...programs], env,
      { log: builder, readPackage: readPackageJson });
    const planned = planBuild(opts, env, { log: builder, warn: builder });
    await build(planned, { log: builder, warn: builder, progress: ctx.progress, leftovers: ctx.leftovers });
  } catch (err) {
    throw said(builderSaid(err, ctx));
  }
}

// The line that says the kept bundle is notarized and how to zip it, once
// the notarization has passed.
function notarizedLine(plan, status) {
  if (!status.notarized) return null;
  const id = readRecord(plan.notary.record)?.id ?? plan.notary.submission ?? '';
  return `the bundle in ${plan.bundleDir} is notarized; to zip it: ${plan.notary.resume.replaceAll('{id}', id)}`;
}

// Going on from a submission zips the bundle kept from the release that
// submitted it: one built for other Macs would get a zip named for these,
// which the check refuses only after Apple's wait. Said before it.
function checkKeptTarget(plan, app) {
  let priority;
  try {
    priority = parsePlist(fs.readFileSync(path.join(app, 'Contents', 'Info.plist'))).LSArchitecturePriority;
  } catch {
    // The release check names what is wrong with it.
    return;
  }
  const kept = Array.isArray(priority) ? targetOfSlices(priority) : null;
  if (kept === null || kept.arch === plan.target.arch) return;
  throw inputError(`the signed bundle kept in ${plan.bundleDir} is for ${kept.macs} (--arch ${kept.arch}), ` +
    `not for ${plan.target.macs} (--arch ${plan.target.arch}): go on with the --arch of the release that submitted it`);
}

// The line that says which Macs the zip serves, and why those.
function targetLine(plan) {
  const { target, archFrom } = plan;
  const why = archFrom === '--arch' ? `--arch ${target.arch}`
    : archFrom === 'package.json' ? `"arch": "${target.arch}" in the app's package.json`
      : `${target.arch}, the default; --arch universal serves Intel Macs too`;
  return `${plan.zipName} serves ${target.macs} (${why})`;
}

// What to say when `signal` ends the release while `status` stands: lines
// of [name, text], the release's own last line aside.
export function interruptLines(plan, status, signal) {
  const lines = [];
  if (status.step === 'build') lines.push(['make-bundle', `stopped by ${signal}; nothing of the unfinished bundle is left`]);
  if (status.step === 'notarize') lines.push(['notarize', `interrupted (${signal}): ${standing(status.notary)}`]);
  if (status.step === 'zip') lines.push(['zip-app', `interrupted (${signal}): no zip was written`]);
  const notarized = notarizedLine(plan, status);
  if (notarized !== null) lines.push(['release', notarized]);
  return lines;
}

// Runs the release `plan` describes and resolves to the path of the zip it
// named, or rejects with a Refusal whose lines are the release's (those of
// the steps said already). `ctx`: { env (what programs get, never a
// secret), secrets, say, as(name), write(text), progress, run (a
// processes() runner holding the lock), leftovers (what a signal must
// remove), status ({ step, notary, notarized }, kept for interruptLines) }.
export async function runRelease(plan, ctx) {
  const { say, status } = ctx;
  say(targetLine(plan));
  const apiKey = plan.notarize ? await readNotaryKey(plan, ctx) : null;
  if (plan.developerId && plan.notary.submission === null) checkIdentity(plan, ctx);
  await prepareOutput(plan, ctx);

  const work = fs.mkdtempSync(path.join(plan.root, 'build', WORK_PREFIX));
  const dropWork = () => removeTree(work);
  ctx.leftovers.add(dropWork);
  const app = path.join(plan.bundleDir, BUNDLE_NAME);
  const zip = path.join(plan.dist, plan.zipName);
  // Named only once the release check passed it: nothing that failed looks finished.
  const unchecked = path.join(plan.dist, `.${plan.zipName}.unchecked-${process.pid}`);
  const dropUnchecked = () => {
    fs.rmSync(partialZipPath(unchecked), { force: true });
    fs.rmSync(unchecked, { force: true });
  };
  try {
    if (plan.notary.submission !== null) {
      if (!fs.existsSync(path.join(app, 'Contents', 'Info.plist'))) {
        throw inputError(`no signed bundle in ${plan.bundleDir} to go on from: run the release again without --notary-submission`);
      }
      checkKeptTarget(plan, app);
      say(`going on from submission ${plan.notary.submission} with the signed bundle kept in ${plan.bundleDir}: nothing is built or signed`);
    } else {
      status.step = 'launcher';
      const launchers = [];
      for (const slice of plan.target.slices) launchers.push(await buildLauncher(plan, slice, ctx));
      status.step = 'runtime';
      const runtimes = [];
      for (const cpu of plan.target.cpus) runtimes.push(await fetchRuntime(plan, cpu, ctx));
      await buildBundle(plan, ctx, launchers, runtimes);
    }
    status.step = 'sdk';
    await packSdk(plan, ctx);

    if (plan.notarize) {
      say('notarizing with Apple\'s notary service and stapling its ticket');
      const notary = ctx.as('notarize');
      for (const line of testSetupLines(plan.notary.settings)) notary(line);
      status.step = 'notarize';
      const notarized = await notarizeApp(app, {
        apiKey, settings: plan.notary.settings, submission: plan.notary.submission, recordFile: plan.notary.record,
        resume: plan.notary.resume, seconds: Number(plan.epoch), tmpDir: work, say: notary,
        print: (line) => ctx.write(`${line}\n`), state: status.notary, leftovers: ctx.leftovers,
      });
      if (!notarized) throw inputError('not notarized: no zip was made');
      status.notarized = true;
    } else if (plan.developerId) {
      say('not notarized (no --notarize): a Mac asks Apple about it at first open, and warns when Apple has no ticket');
    }

    say(`zipping (SOURCE_DATE_EPOCH=${plan.epoch})`);
    status.step = 'zip';
    ctx.leftovers.add(dropUnchecked);
    const zipper = ctx.as('zip-app');
    try {
      const { entries, bytes } = await zipFolder(app, unchecked, {
        seconds: Number(plan.epoch), progress: (name) => zipper(`compressing ${name}`),
      });
      zipper(`wrote ${unchecked} (${entries} entries, ${bytes} bytes)`);
    } catch (err) {
      // A write on a full disk names no file.
      const full = err.code === 'ENOSPC' || err.code === 'EDQUOT';
      zipper(full ? `no space left on the device (${err.code}) writing ${unchecked}` : err.message);
      const notarized = notarizedLine(plan, status);
      throw inputError([...(notarized === null ? [] : [notarized]), 'no zip was made']);
    }

    say('checking the zip as a Mac would (packaging/verify-release.mjs)');
    status.step = 'check';
    const checker = ctx.as('verify-release');
    let verdict;
    let roots;
    try {
      const trusted = readTrustRoots(plan.trustRoots);
      for (const line of trusted.warnings) checker(line);
      roots = trusted.roots;
      verdict = await checkZip(unchecked, { trustRoots: roots, target: plan.target });
    } catch (err) {
      checker(err instanceof Refusal ? err.lines.join('; ') : `${unchecked}: ${err.message}`);
      throw inputError('the release check refused the zip (see above): no zip was made');
    }
    for (const line of verdictLines(unchecked, verdict, { testRoot: roots.length > 0 })) checker(line);
    if (verdict.problems.length > 0) throw inputError('the release check refused the zip (see above): no zip was made');

    fs.renameSync(unchecked, zip);
    status.step = 'done';
    return zip;
  } finally {
    ctx.leftovers.delete(dropUnchecked);
    ctx.leftovers.delete(dropWork);
    if (status.step !== 'done') dropUnchecked();
    dropWork();
  }
}
