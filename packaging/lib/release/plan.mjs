// The plan of a release, made once from its options before anything is
// locked, installed or built: what ships (the app, its version, the target),
// where the zip goes, how it is signed and notarized, and the time every
// file carries. It reads its inputs (the lock file, the app's package.json
// and git history) and creates nothing; what it cannot take is a Refusal in
// the release's words.

import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';

import { appArch, packageVersion, splitVersion } from '../app/app-config.mjs';
import { readPackageJson } from '../app/util/package-json.mjs';
import { isInside } from '../app/walk.mjs';
import { checkSubmission, notarySettings } from '../notary/settings.mjs';
import { inputError, usageError } from '../shared/errors.mjs';
import { sourceDateEpoch } from '../shared/source-date.mjs';
import { macTarget } from '../shared/target.mjs';
import { isoDay, runtimeEndOfLife, runtimeTool } from './runtime-lock.mjs';
import { releaseZipName } from './zip-name.mjs';

export const SAMPLE_APP = 'packaging/sample-app';
const SAMPLE_ICON = 'packaging/sample-icon.png';
// The sample app has no package.json; it ships as this version.
const SAMPLE_VERSION = '1.0.0';
export const BUNDLE_DIR = 'build/release-bundle';

// The app's package.json, or null; one that cannot be read is a mistake
// to fix before anything is built.
function appPackage(app) {
  try {
    return readPackageJson(app);
  } catch (err) {
    throw usageError(err.message);
  }
}

// The version: --version, else the app's package.json "version" (the
// builder's rule), else the sample app's own; an app with neither is
// refused rather than shipped under a number nobody chose.
function releaseVersion(given, pkg, sample) {
  let version = given;
  const where = given === undefined ? 'the version from package.json' : '--version';
  if (version === undefined) {
    try {
      version = packageVersion(pkg);
    } catch (err) {
      throw usageError(err.message);
    }
  }
  if (version === undefined && sample) version = SAMPLE_VERSION;
  if (version === undefined) throw usageError('--version is required (or a "version" in the app\'s package.json)');
  const { problem } = splitVersion(version);
  if (problem !== undefined) throw usageError(`${where} ${problem}`);
  return version;
}

// SOURCE_DATE_EPOCH as given, else the time of the app's last commit (the
// app's own history dates its build, not this checkout's), else now.
function buildEpoch(env, app, warn) {
  const given = sourceDateEpoch(env);
  if (given !== null) return String(given);
  let last = '';
  try {
    last = execFileSync('git', ['-C', app, 'log', '-1', '--format=%ct'], {
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], env,
    }).trim();
  } catch {
    // Not in a git work tree, or no git: said below.
  }
  if (/^\d+$/.test(last)) return last;
  warn(`${app} is not in a git work tree: the build time is now (set SOURCE_DATE_EPOCH for the same bytes twice)`);
  return String(Math.floor(Date.now() / 1000));
}

// `file` with its existing part resolved through its links: where it is,
// even before its last folders are made.
function realPlace(file) {
  const rest = [];
  for (let at = file; ; at = path.dirname(at)) {
    try {
      return path.join(fs.realpathSync(at), ...rest);
    } catch {
      if (path.dirname(at) === at) return file;
      rest.unshift(path.basename(at));
    }
  }
}

// The target: --arch, else "arch" in the app's package.json, else arm64,
// read as the builder reads it; the builder is then handed --arch, so the
// bundle is for the Macs the zip is named for. A flag that overrides the
// package.json says so.
function releaseTarget(given, pkg, warn) {
  let chosen;
  try {
    chosen = appArch(given, pkg);
  } catch (err) {
    throw usageError(err.message);
  }
  if (chosen.overrides !== null) {
    warn(`--arch ${chosen.arch} wins over "arch": "${chosen.overrides}" in the app's package.json`);
  }
  return { target: macTarget(chosen.arch), from: chosen.from };
}

// A zip written inside the app folder would ship in the next release.
function checkDist(dist, app) {
  const realApp = fs.realpathSync(app);
  if (!isInside(realPlace(dist), realApp)) return;
  const outside = path.join(path.dirname(realApp), `${path.basename(realApp)}-dist`);
  throw usageError(`--dist ${dist} is inside the app folder ${app}: the next release would ship this one's zip; ` +
    `give an output folder outside it, such as --dist ${outside}`);
}

// The plan of `options` (parseReleaseOptions'), frozen. `secrets` are the
// variables secrets.mjs took out of the environment, `env` what is left;
// relative paths mean `cwd`; `root` is the checkout; `warn` takes the lines
// that belong on standard error at once.
export function planRelease(options, { env, secrets, cwd, root, warn, today = isoDay(new Date()) }) {
  const p12 = secrets.TAVRIN_DEVELOPER_ID_P12_BASE64;
  // A CI secret that did not arrive is an empty variable, not a wish for ad hoc.
  if (p12 !== undefined && p12.trim() === '') {
    throw inputError('TAVRIN_DEVELOPER_ID_P12_BASE64 is set but empty: give the identity (base64 of the .p12 file), ' +
      'or unset the variable to sign ad hoc');
  }
  const developerId = options.developerId.file !== undefined || p12 !== undefined;
  const caller = (file) => path.resolve(cwd, file);

  if (options.notaryGiven.length > 0 && !options.notarize) {
    throw usageError(`${options.notaryGiven[0]} is for --notarize, which was not given`);
  }
  if (options.notarize && !developerId && options.submission === undefined) {
    throw usageError('--notarize needs a Developer ID: give --developer-id FILE.p12 or TAVRIN_DEVELOPER_ID_P12_BASE64 ' +
      "(Apple's notary service refuses an app signed ad hoc)");
  }
  if (options.developerId.trustRoots.length > 0 && !developerId) {
    throw usageError('--trust-root is for the time stamps of --developer-id, which was not given');
  }
  const submission = checkSubmission(options.submission, '--notary-submission');
  const settings = notarySettings(options.notary);

  const app = options.app === undefined ? path.join(root, SAMPLE_APP) : caller(options.app);
  let appStat;
  try {
    appStat = fs.statSync(app);
  } catch {
    appStat = null;
  }
  if (!appStat?.isDirectory()) throw inputError(`app folder ${app} does not exist`);
  const sample = fs.realpathSync(app) === fs.realpathSync(path.join(root, SAMPLE_APP));
  const icon = options.icon !== undefined ? caller(options.icon) : sample ? path.join(root, SAMPLE_ICON) : undefined;
  const pkg = appPackage(app);
  const { target, from: archFrom } = releaseTarget(options.arch, pkg, warn);

  // Before anything is built: a runtime the target ships that is past its
  // end of life stops here.
  const toolsLock = caller(env.TAVRIN_TOOLS_LOCK || path.join(root, 'tools.lock.json'));
  let lock;
  try {
    lock = JSON.parse(fs.readFileSync(toolsLock, 'utf8'));
  } catch (err) {
    throw inputError(`${toolsLock}: ${err.message}`);
  }
  const runtimes = target.cpus.map(runtimeTool);
  for (const line of runtimeEndOfLife(lock, toolsLock, runtimes, { today, allowEol: options.allowEolRuntime })) warn(line);

  const version = releaseVersion(options.version, pkg, sample);
  const epoch = buildEpoch(env, app, warn);
  const dist = caller(options.dist ?? path.join(root, 'dist'));
  checkDist(dist, app);

  const id = options.developerId;
  const developerIdArgs = [
    ...(id.file === undefined ? [] : ['--developer-id', caller(id.file)]),
    ...(id.passwordFile === undefined ? [] : ['--developer-id-password-file', caller(id.passwordFile)]),
    ...(id.timestampUrl === undefined ? [] : ['--timestamp-url', id.timestampUrl]),
    ...id.trustRoots.flatMap((pem) => ['--trust-root', caller(pem)]),
  ];
  const bundleDir = path.join(root, BUNDLE_DIR);
  return Object.freeze({
    root,
    target,
    // Where the target came from: '--arch', 'package.json' or null (the default).
    archFrom,
    // The pinned runtimes that ship, one per processor of the target, in its order.
    runtimes: Object.freeze(runtimes),
    toolsLock,
    app,
    version,
    epoch,
    dist,
    zipName: releaseZipName(version, target),
    bundleDir,
    // The bundle builder's own flags for this release; the step adds the
    // launcher and the runtime it was handed.
    builderArgs: Object.freeze(['--platform', 'macos', '--arch', target.arch, '--app', app, '--version', version,
      '--out', bundleDir, '--force',
      ...(icon === undefined ? [] : ['--icon', icon]),
      ...options.exclude.flatMap((pattern) => ['--exclude', pattern]),
      ...(options.minMacos === undefined ? [] : ['--min-macos', options.minMacos]),
      ...developerIdArgs]),
    developerId,
    developerIdArgs: Object.freeze(developerIdArgs),
    trustRoots: Object.freeze(id.trustRoots.map(caller)),
    notarize: options.notarize,
    notary: Object.freeze({
      settings,
      key: Object.freeze({
        keyFile: options.notary['notary-key'] === undefined ? undefined : caller(options.notary['notary-key']),
        keyId: options.notary['notary-key-id'],
        issuer: options.notary['notary-issuer'],
      }),
      submission,
      record: path.join(bundleDir, 'notary-submission.json'),
      resume: options.resume,
    }),
  });
}
