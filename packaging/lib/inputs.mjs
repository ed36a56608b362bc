// Checks on the builder's inputs and the choice of what of the app folder
// ships. Everything is checked before anything is created, and what the
// checks find comes back as the plan the later steps work from: the
// options stay as they were given.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { appIcon } from './bundle/icns.mjs';
import { BUNDLE_NAME, OLDEST_MACOS } from './bundle/layout.mjs';
import { programFor } from './macos/fat-file.mjs';
import { notMachOProblem } from './macos/macho-checks.mjs';
import { binaryProblems, neededMacos, runtimeModuleVersion } from './macos/macos-target.mjs';
import { readyPackageFiles } from './app/ready-module.mjs';
import { vendorVerdict } from './signing/vendor-signature.mjs';
import { loadDeveloperId, trustRootWarnings } from './developer-id.mjs';
import { inputError } from './shared/errors.mjs';
import { lexists } from './shared/files.mjs';
import { listed } from './shared/format.mjs';
import { compareVersions, formatVersion, parseVersion } from './shared/versions.mjs';
import { missingText, partialText, platformlessText, strandedText } from './app/util/advice.mjs';
import { keptExtrasLine } from './app/kept-extras.mjs';
import { describeUnrequired, unrequiredPackages } from './app/unrequired-packages.mjs';
import { devOnlyPaths } from './app/dev-dependencies.mjs';
import { detectPackageManager, packageStores, plugAndPlayProblem, wordsOf } from './app/package-manager.mjs';
import { hostTarget, macTarget, npmCpuOf } from './shared/target.mjs';
import { checkRequirements } from './app/requirements.mjs';
import { outputFolderProblem } from './app/output-folder.mjs';
import { describeSelection, selectAppFiles, selectionRules } from './app/select.mjs';
import { findWorkspaceRoot, workspaceDependencies } from './app/workspace.mjs';
import { outsideLinkPolicy, refusedLinkProblems } from './app/outside-links.mjs';
import { nameProblems } from './app/names.mjs';
import { entryProblem } from './app/entry-point.mjs';
import { secretTextProblems } from './app/secret-text.mjs';
import { makeMatcher } from './app/util/patterns.mjs';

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
// among the launcher and the runtime (every architecture of each), so the
// bundle promises no macOS its own binaries refuse. The app's add-ons do not
// raise it: one that needs more is refused, and --min-macos raises the
// promise on purpose.
function defaultMinMacos(programs, target, log) {
  let min = parseVersion(OLDEST_MACOS);
  let by = [];
  for (const [what, program] of programs) {
    for (const part of program.parts) {
      const needs = neededMacos(part.bytes, [part.cpu]);
      if (needs === null) continue;
      const order = compareVersions(needs, min);
      if (order > 0) [min, by] = [needs, [what]];
      else if (order === 0 && !by.includes(what)) by.push(what);
    }
  }
  const oldest = target.cpus.includes('arm64') ? 'the oldest macOS on arm64' : 'the oldest macOS the launcher supports';
  const why = by.length === 0 ? oldest : `what the ${by.join(' and the ')} need${by.length > 1 ? '' : 's'}`;
  log(`LSMinimumSystemVersion ${formatVersion(min)}, ${why}`);
  return formatVersion(min);
}

// The launcher or the runtime for `target` from the files given (one, or one
// per architecture): { program: { files, parts }, problems }, programFor's
// parts each with its `bytes` (the slice, a thin Mach-O file of its own).
// `what` names it ("launcher"); slices that the target does not need are
// said in `log`, and a file that brings nothing the target needs is refused.
function programInput(what, files, target, log) {
  const read = new Map(files.map((file) => [file, fs.readFileSync(file)]));
  const refuse = (problems) => ({ program: null, problems });
  // What keeps a file from being a macOS program at all, said as for any file.
  const unreadable = files.map((file) => [file, notMachOProblem(read.get(file))]).filter(([, p]) => p !== null);
  if (unreadable.length > 0) return refuse(unreadable.map(([file, p]) => `${what} ${file} ${p}`));
  const { parts, problems, missing, left } = programFor(files, target, { read: (file) => read.get(file) });
  const named = files.length === 1 ? `${what} ${files[0]}` : what;
  if (problems.length > 0) {
    return refuse(problems.map((p) => `${named} ${p}${/^has no/.test(p) ? programAdvice(what, missing, target) : ''}`));
  }
  const idle = files.filter((file) => !parts.some((p) => p.file === file));
  if (idle.length > 0) {
    return refuse(idle.map((file) => `${what} ${file} holds ${left.filter((l) => l.file === file).map((l) => l.cpu)
      .join(', ')} code only, which ${target.label} does not need: leave it out, or give --arch universal to ship it too`));
  }
  for (const { file, cpu } of left) log(`${what}: left out the ${cpu} code of ${file}, which ${target.label} does not need`);
  const program = { files, parts: parts.map((p) => ({ ...p, bytes: read.get(p.file).subarray(p.start, p.start + p.size) })) };
  return { program, problems: [] };
}

// Where the launcher and the runtime of the `missing` architectures come
// from.
function programAdvice(what, missing, target) {
  const another = target.slices.length > 1 ? ' as one more' : ' with';
  const one = missing.length === 1;
  if (what === 'launcher') {
    return `: scripts/build-macos ${missing.join(' and scripts/build-macos ')} build${one ? 's it' : ' them'}; give ` +
      `${one ? 'it' : 'each'}${another} --launcher`;
  }
  const packages = missing.map((slice) => `node-darwin-${npmCpuOf(slice)}`);
  return `: scripts/fetch-tool ${packages.join(' and scripts/fetch-tool ')} fetch${one ? 'es it' : ' them'}; give ` +
    `${one ? 'its' : 'each'} bin/node${another} --runtime`;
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
//   target             the Macs it is for (lib/shared/target.mjs), or for a
//                      Linux bundle this machine
//   developerIdentity  the loaded Developer ID (developer-id.mjs), or null
//   launcher, runtime  { files, parts }: the files given (the runtime found
//                      on PATH when none was) and the slices of them that
//                      make the program for the target (macos/fat-file.mjs)
//   iconBytes          the .icns bytes, or undefined
//   minMacos           LSMinimumSystemVersion
//   runtimeSigner      the vendor who signed the runtime, or null
//   selection, advice  what of the app ships, and what the macOS checks of
//                      the assembled bundle need to advise in the package
//                      manager's words
// `log` takes the report lines, `warn` those that belong on standard error.
export function planBuild(opts, env, { log, warn = log }) {
  const target = opts.platform === 'macos' ? macTarget(opts.arch) : hostTarget();
  const found = checkInputs(opts, target, env, log);
  for (const line of trustRootWarnings(found.developerIdentity?.trustRoots ?? [])) warn(line);
  if (opts.fullVersion !== opts.version) {
    log(`version ${opts.fullVersion}: Info.plist gets ${opts.version} ` +
      '(macOS takes three numbers there), the build stamp the whole text');
  }
  const { selection, advice } = selectApp(opts, target, found.runtime, log);
  const { developerId: _request, ...given } = opts;
  return Object.freeze({ ...given, target, ...found, selection, advice });
}

function checkInputs(opts, target, env, log) {
  if (opts.signIdentity !== undefined && process.platform !== 'darwin') {
    throw inputError('--sign-identity needs a Mac: a Developer ID signature is made by codesign');
  }
  const developerIdentity = opts.developerId ? loadDeveloperId(opts.developerId, env) : null;
  for (const file of opts.launcher) checkExecutable('launcher', file);
  const runtimes = opts.runtime ?? [findNodeOnPath(env)];
  for (const file of runtimes) checkExecutable('runtime', file);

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
    // A Linux bundle's programs are copied as they are.
    const whole = (file) => ({ files: [file], parts: [{ file, start: 0, size: fs.statSync(file).size, cpu: null }] });
    return {
      developerIdentity, launcher: whole(opts.launcher[0]), runtime: whole(runtimes[0]), iconBytes,
      minMacos: opts.minMacos ?? OLDEST_MACOS, runtimeSigner: null,
    };
  }
  const given = [programInput('launcher', opts.launcher, target, log), programInput('runtime', runtimes, target, log)];
  if (given.some((g) => g.problems.length > 0)) throw inputError(given.flatMap((g) => g.problems));
  const [launcher, runtime] = given.map((g) => g.program);
  const minMacos = opts.minMacos ?? defaultMinMacos([['launcher', launcher], ['runtime', runtime]], target, log);
  // The launcher is signed again; the runtime keeps its vendor's signature,
  // which must hold in each architecture.
  const min = parseVersion(minMacos);
  const problems = [];
  let runtimeSigner = null;
  for (const [what, program, needSignature] of [['launcher', launcher, false], ['runtime', runtime, true]]) {
    for (const part of program.parts) {
      const whole = program.parts.length === 1 && part.start === 0;
      const label = `${what} ${part.file}${whole ? '' : ` (its ${part.cpu} code)`}`;
      const own = binaryProblems(part.bytes, label, { minMacos: min, slices: [part.cpu], needSignature });
      problems.push(...own);
      if (own.length > 0 || !needSignature) continue;
      const { problem, signer } = vendorVerdict(part.bytes);
      if (problem !== null) problems.push(`${label} ${problem}`);
      runtimeSigner ??= signer;
    }
  }
  problems.push(...runtimeVersionProblems(runtime.files));
  if (problems.length > 0) throw inputError(problems);
  // The plan names the bytes; it does not hold them (a universal runtime is
  // some 300 MB), and the assembly reads them from the files.
  const planned = (program) => ({ files: program.files, parts: program.parts.map(({ bytes: _read, ...part }) => part) });
  return { developerIdentity, launcher: planned(launcher), runtime: planned(runtime), iconBytes, minMacos, runtimeSigner };
}

// Runtimes given one per architecture must be one Node.js version: an
// add-on built for one would not load into the other.
function runtimeVersionProblems(files) {
  if (files.length < 2) return [];
  const known = files.map((file) => ({ file, ...runtimeModuleVersion(file) })).filter((v) => v.version);
  if (known.every((v) => v.version === known[0].version)) return [];
  return [`the runtimes are different Node.js versions (${known.map((v) => `${v.version} in ${v.file}`).join(', ')}): ` +
    'give one version for every architecture'];
}

// In a workspace of an npm monorepo: the packages the app needs from above
// it, or a refusal naming those that cannot be had.
function workspacePlan(opts, log, words) {
  const root = findWorkspaceRoot(opts.app);
  if (root === null) return { extra: [], needed: null };
  const deps = workspaceDependencies({ app: opts.app, root });
  if (deps.missing.length > 0) {
    throw inputError([...listed(`the app is a workspace of ${root}, and these packages it needs are installed ` +
      'nowhere there', deps.missing), `run ${words.install}`]);
  }
  if (deps.clashes.length > 0) {
    throw inputError(listed('these packages are needed in two versions, which lib/node_modules cannot hold side by side',
      deps.clashes));
  }
  log(`the app is a workspace of ${root}: it gets the ${deps.needed.size} packages its ` +
    `dependencies reach (${deps.hoisted.length} of them from above the app), not devDependencies`);
  return { extra: deps.hoisted, needed: (real) => deps.needed.has(real) };
}

// What of the app folder ships, decided before anything is created, and the
// advice the macOS checks need to speak in the package manager's words.
function selectApp(opts, target, runtime, log) {
  const manager = detectPackageManager(opts.app);
  const pnp = plugAndPlayProblem(manager, { app: opts.app, target });
  if (pnp !== null) throw inputError(pnp);
  const words = wordsOf(manager, target.cpus);
  const workspace = workspacePlan(opts, log, words);
  const dev = workspace.needed === null ? devOnlyPaths(opts.app, manager) : { rels: new Set() };
  const rules = selectionRules({ exclude: opts.exclude, dev, needed: workspace.needed, target });
  const stores = packageStores(opts.app, manager);
  // Links out of the app folder lead to the packages of the workspace around it.
  const roots = [...new Set([findWorkspaceRoot(opts.app), manager.workspace].filter((r) => r))];
  const follows = outsideLinkPolicy({ roots });
  const selection = selectAppFiles({
    app: opts.app, include: opts.include, extra: workspace.extra, stores, follows, rules,
  });
  for (const line of describeSelection(selection)) log(line);
  // What must never ship, or could not start: refused before the rest is judged.
  const included = makeMatcher(opts.include);
  const early = [
    ...refusedLinkProblems(selection.refused, manager, words),
    ...nameProblems(selection.entries),
    ...[entryProblem(selection)].filter((p) => p !== null),
  ];
  if (early.length === 0) early.push(...secretTextProblems(selection.entries, (rel) => included(rel, false) !== undefined));
  if (early.length > 0) throw inputError(early);
  if (dev.note !== undefined) log(dev.note);
  const extras = keptExtrasLine(selection.entries);
  if (extras !== null) log(extras);
  for (const line of describeUnrequired(unrequiredPackages({ app: opts.app, entries: selection.entries }))) log(line);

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
  const moduleVersion = opts.platform === 'macos' ? runtimeModuleVersion(runtime.files[0]).version ?? null : null;
  for (const s of platforms?.stranded(selection.entries) ?? []) {
    problems.push(strandedText(s, { target, words, required: needs.required.has(s.rel), runtime: moduleVersion }));
  }
  for (const p of platforms?.partial(selection.entries) ?? []) problems.push(partialText(p, { target }));
  if (problems.length > 0) throw inputError(problems);
  return { selection, advice: { words, required: needs.required } };
}
