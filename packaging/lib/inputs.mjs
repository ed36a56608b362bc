// Checks on the builder's inputs and the choice of what of the app folder
// ships. Everything is checked before anything is created, and what the
// checks find comes back as the plan the later steps work from: the
// options stay as they were given.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { appIcon } from './bundle/icns.mjs';
import { BUNDLE_NAME, OLDEST_MACOS } from './bundle/layout.mjs';
import { fileProblems, neededMacos, runtimeModuleVersion } from './macos/macos-target.mjs';
import { readyPackageFiles } from './app/ready-module.mjs';
import { vendorVerdict } from './signing/vendor-signature.mjs';
import { loadDeveloperId, trustRootWarnings } from './developer-id.mjs';
import { inputError } from './shared/errors.mjs';
import { lexists } from './shared/files.mjs';
import { compareVersions, formatVersion, parseVersion } from './shared/versions.mjs';
import { missingText, platformlessText, strandedText } from './app/util/advice.mjs';
import { keptExtrasLine } from './app/kept-extras.mjs';
import { devOnlyPaths } from './app/dev-dependencies.mjs';
import { detectPackageManager, plugAndPlayProblem, STORE_FOLDERS, wordsOf } from './app/package-manager.mjs';
import { targetOf } from './app/util/platforms.mjs';
import { checkRequirements } from './app/requirements.mjs';
import { outputFolderProblem } from './app/output-folder.mjs';
import { describeSelection, selectAppFiles, selectionRules } from './app/select.mjs';
import { findWorkspaceRoot, workspaceDependencies } from './app/workspace.mjs';

function isExecutableFile(file) {
  let st;
  try {
    st = fs.statSync(file);
  } catch {
    return false;
  }
  if (!st.isFile() || (st.mode & 0o111) === 0) return false;
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function checkExecutable(what, file) {
  if (!fs.existsSync(file)) throw inputError(`${what} ${file} does not exist`);
  if (!isExecutableFile(file)) throw inputError(`${what} ${file} is not an executable file`);
}

function findNodeOnPath(env) {
  for (const dir of (env.PATH ?? '').split(path.delimiter)) {
    if (dir === '') continue;
    const candidate = path.join(dir, 'node');
    if (isExecutableFile(candidate)) return fs.realpathSync(candidate);
  }
  throw inputError('no --runtime given and no node found on PATH');
}

// LSMinimumSystemVersion when --min-macos is not given: the highest minimum
// among the launcher and the runtime, so the bundle promises no macOS its
// own binaries refuse. The app's add-ons do not raise it: one that needs more
// is refused, and --min-macos raises the promise on purpose.
function defaultMinMacos(launcher, runtime, log) {
  let min = parseVersion(OLDEST_MACOS);
  let by = [];
  for (const [what, file] of [['launcher', launcher], ['runtime', runtime]]) {
    const needs = neededMacos(file);
    if (needs === null) continue;
    const order = compareVersions(needs, min);
    if (order > 0) [min, by] = [needs, [what]];
    else if (order === 0) by.push(what);
  }
  const why = by.length === 0 ? 'the oldest macOS on arm64' : `what the ${by.join(' and the ')} need${by.length > 1 ? '' : 's'}`;
  log(`LSMinimumSystemVersion ${formatVersion(min)}, ${why}`);
  return formatVersion(min);
}

// Where a desktop.js lies deeper in the app, if it does: "lib/desktop.js"
// becomes a hint to import it from the top.
function entryHint(app) {
  for (const sub of ['src', 'lib', 'dist', 'app', 'build', 'out']) {
    if (fs.existsSync(path.join(app, sub, 'desktop.js'))) {
      return `, for example one line, import './${sub}/desktop.js' (or require it)`;
    }
  }
  return '';
}

// The plan of a build: the options as given (but the Developer ID request),
// and what the checks found:
//   developerIdentity  the loaded Developer ID (developer-id.mjs), or null
//   runtime            the runtime's path, found on PATH when not given
//   iconBytes          the .icns bytes, or undefined
//   minMacos           LSMinimumSystemVersion
//   runtimeSigner      the vendor who signed the runtime, or null
//   selection, advice  what of the app ships, and what the macOS checks of
//                      the assembled bundle need to advise in the package
//                      manager's words
// `log` takes the report lines, `warn` those that belong on standard error.
export function planBuild(opts, env, { log, warn = log }) {
  const found = checkInputs(opts, env, log);
  for (const line of trustRootWarnings(found.developerIdentity?.trustRoots ?? [])) warn(line);
  if (opts.fullVersion !== opts.version) {
    log(`version ${opts.fullVersion}: Info.plist gets ${opts.version} ` +
      '(macOS takes three numbers there), the build stamp the whole text');
  }
  const { selection, advice } = selectApp(opts, found.runtime, log);
  const { developerId: _request, ...given } = opts;
  return Object.freeze({ ...given, ...found, selection, advice });
}

function checkInputs(opts, env, log) {
  if (opts.signIdentity !== undefined && process.platform !== 'darwin') {
    throw inputError('--sign-identity needs a Mac: a Developer ID signature is made by codesign');
  }
  const developerIdentity = opts.developerId ? loadDeveloperId(opts.developerId, env) : null;
  checkExecutable('launcher', opts.launcher);
  const runtime = opts.runtime ?? findNodeOnPath(env);
  checkExecutable('runtime', runtime);

  let appStat;
  try {
    appStat = fs.statSync(opts.app);
  } catch {
    throw inputError(`app folder ${opts.app} does not exist`);
  }
  if (!appStat.isDirectory()) throw inputError(`app folder ${opts.app} is not a folder`);
  const entry = path.join(opts.app, 'desktop.js');
  let entryStat;
  try {
    entryStat = fs.statSync(entry);
  } catch {
    entryStat = undefined;
  }
  if (!entryStat?.isFile()) {
    throw inputError(`app folder ${opts.app} has no desktop.js at its top (the launcher runs lib/desktop.js, ` +
      'the app folder\'s desktop.js, whatever package.json "main" says: add one beside package.json that starts ' +
      `the app${entryHint(opts.app)})`);
  }

  if (fs.existsSync(opts.out) && !fs.statSync(opts.out).isDirectory()) {
    throw inputError(`output ${opts.out} exists and is not a folder`);
  }

  const bundle = path.join(opts.out, BUNDLE_NAME);
  if (lexists(bundle) && !opts.force) {
    throw inputError(`${bundle} already exists (use --force to replace it)`);
  }
  try {
    readyPackageFiles();
  } catch (err) {
    throw inputError(err.message);
  }
  let iconBytes;
  if (opts.icon !== undefined) {
    let bytes;
    try {
      bytes = fs.readFileSync(opts.icon);
    } catch (err) {
      throw inputError(`icon ${opts.icon}: ${err.code === 'ENOENT' ? 'does not exist' : err.message}`);
    }
    try {
      iconBytes = appIcon(bytes);
    } catch (err) {
      throw inputError(`icon ${opts.icon} ${err.message}`);
    }
  }
  if (opts.platform !== 'macos') {
    return { developerIdentity, runtime, iconBytes, minMacos: opts.minMacos ?? OLDEST_MACOS, runtimeSigner: null };
  }
  const minMacos = opts.minMacos ?? defaultMinMacos(opts.launcher, runtime, log);
  // The launcher is signed again; the runtime keeps its vendor's signature.
  const min = parseVersion(minMacos);
  const problems = [
    ...fileProblems(opts.launcher, `launcher ${opts.launcher}`, { minMacos: min }),
    ...fileProblems(runtime, `runtime ${runtime}`, { minMacos: min, needSignature: true }),
  ];
  let runtimeSigner = null;
  if (problems.length === 0) {
    const { problem, signer } = vendorVerdict(fs.readFileSync(runtime));
    if (problem !== null) problems.push(`runtime ${runtime} ${problem}`);
    runtimeSigner = signer;
  }
  if (problems.length > 0) throw inputError(problems);
  return { developerIdentity, runtime, iconBytes, minMacos, runtimeSigner };
}

// In a workspace of an npm monorepo: the packages the app needs from above
// it, or a refusal naming those that cannot be had.
function workspacePlan(opts, log, words) {
  const root = findWorkspaceRoot(opts.app);
  if (root === null) return { extra: [], needed: null };
  const deps = workspaceDependencies({ app: opts.app, root });
  if (deps.missing.length > 0) {
    throw inputError(`the app is a workspace of ${root}, and these packages it needs are installed nowhere ` +
      `there: ${deps.missing.join(', ')} (run ${words.install} in ${root})`);
  }
  if (deps.clashes.length > 0) {
    throw inputError(`these packages are needed in two versions, which lib/node_modules cannot hold side by side: ${
      deps.clashes.join(', ')}`);
  }
  log(`the app is a workspace of ${root}: it gets the ${deps.needed.size} packages its ` +
    `dependencies reach (${deps.hoisted.length} of them from above the app), not devDependencies`);
  return { extra: deps.hoisted, needed: (real) => deps.needed.has(real) };
}

// What of the app folder ships, decided before anything is created, and the
// advice the macOS checks need to speak in the package manager's words.
function selectApp(opts, runtime, log) {
  const manager = detectPackageManager(opts.app);
  const pnp = plugAndPlayProblem(manager);
  if (pnp !== null) throw inputError(pnp);
  const words = wordsOf(manager);
  const workspace = workspacePlan(opts, log, words);
  const dev = workspace.needed === null ? devOnlyPaths(opts.app, manager) : { rels: new Set() };
  const target = targetOf(opts.platform);
  const rules = selectionRules({ exclude: opts.exclude, dev, needed: workspace.needed, target });
  const stores = manager.workspace ? [path.join(manager.workspace, STORE_FOLDERS[manager.id])] : [];
  const selection = selectAppFiles({ app: opts.app, include: opts.include, extra: workspace.extra, stores, rules });
  for (const line of describeSelection(selection)) log(line);
  if (dev.note !== undefined) log(dev.note);
  const extras = keptExtrasLine(selection.entries);
  if (extras !== null) log(extras);

  const problems = [];
  const output = outputFolderProblem({ app: opts.app, out: opts.out, entries: selection.entries });
  if (output !== null) problems.push(output);
  const needs = checkRequirements({
    app: opts.app, entries: selection.entries, leftOut: selection.leftOut, allowMissing: opts.allowMissing, target,
  });
  for (const m of needs.allowed) {
    log(`${m.name}, which ${m.who} requires, is not in the bundle: "allow-missing" says the app does without it`);
  }
  // One line per missing package, naming everyone who requires it.
  const byName = new Map();
  for (const m of needs.missing) {
    const seen = byName.get(m.name);
    if (seen === undefined) byName.set(m.name, { ...m, whos: [m.who] });
    else if (!seen.whos.includes(m.who)) seen.whos.push(m.who);
  }
  problems.push(...[...byName.values()].map((m) => missingText(m, { says: selection.says, words })));
  const platforms = rules.find((r) => r.why === 'platform');
  for (const p of needs.platformless) {
    problems.push(platformlessText(p, { target, words, copied: platforms.lostForeign(p.rel) }));
  }
  const moduleVersion = opts.platform === 'macos' ? runtimeModuleVersion(runtime).version ?? null : null;
  for (const s of platforms?.stranded(selection.entries) ?? []) {
    problems.push(strandedText(s, { target, words, required: needs.required.has(s.rel), runtime: moduleVersion }));
  }
  if (problems.length > 0) throw inputError(problems);
  return { selection, advice: { words, required: needs.required } };
}
