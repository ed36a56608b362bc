// Checks on the builder's inputs and the choice of what of the app folder
// ships. Everything is checked before anything is created.

import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';

import { appIcon } from './bundle/icns.mjs';
import { BUNDLE_NAME, inputError } from './bundle/layout.mjs';
import { compareVersions, formatVersion, parseVersion } from './macos/macho.mjs';
import { fileProblems, neededMacos, runtimeModuleVersion } from './macos/macos-target.mjs';
import { OLDEST_MACOS } from './options.mjs';
import { readyPackageFiles } from './app/ready-module.mjs';
import { vendorVerdict } from './signing/vendor-signature.mjs';
import { pemCertificates } from './signing/certificates.mjs';
import { IdentityError, loadIdentity } from './signing/identity.mjs';
import { missingText, platformlessText, strandedText } from './app/advice.mjs';
import { keptExtrasLine } from './app/kept-extras.mjs';
import { devOnlyPaths } from './app/dev-dependencies.mjs';
import { detectPackageManager, plugAndPlayProblem, STORE_FOLDERS, wordsOf } from './app/package-manager.mjs';
import { targetOf } from './app/platforms.mjs';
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
function defaultMinMacos(opts, log) {
  let min = parseVersion(OLDEST_MACOS);
  let by = [];
  for (const [what, file] of [['launcher', opts.launcher], ['runtime', opts.runtime]]) {
    const needs = neededMacos(file);
    if (needs === null) continue;
    const order = compareVersions(needs, min);
    if (order > 0) [min, by] = [needs, [what]];
    else if (order === 0) by.push(what);
  }
  const why = by.length === 0 ? 'the oldest macOS on arm64' : `what the ${by.join(' and the ')} need${by.length > 1 ? '' : 's'}`;
  log(`make-bundle: LSMinimumSystemVersion ${formatVersion(min)}, ${why}`);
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

export function checkInputs(opts, env, log) {
  if (opts.signIdentity !== undefined && process.platform !== 'darwin') {
    throw inputError('--sign-identity needs a Mac: a Developer ID signature is made by codesign');
  }
  if (opts.developerId !== null && opts.developerId !== undefined) {
    const { trustRoots, ...identity } = developerIdentity(opts.developerId, env);
    opts.developerId.identity = identity;
    opts.developerId.roots = trustRoots;
  }
  checkExecutable('launcher', opts.launcher);
  opts.runtime = opts.runtime ?? findNodeOnPath(env);
  checkExecutable('runtime', opts.runtime);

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
  if (opts.icon !== undefined) {
    let bytes;
    try {
      bytes = fs.readFileSync(opts.icon);
    } catch (err) {
      throw inputError(`icon ${opts.icon}: ${err.code === 'ENOENT' ? 'does not exist' : err.message}`);
    }
    try {
      opts.iconBytes = appIcon(bytes);
    } catch (err) {
      throw inputError(`icon ${opts.icon} ${err.message}`);
    }
  }
  if (opts.platform !== 'macos') {
    opts.minMacos ??= OLDEST_MACOS;
  } else {
    opts.minMacos ??= defaultMinMacos(opts, log);
    // The launcher is signed again; the runtime keeps its vendor's signature.
    const minMacos = parseVersion(opts.minMacos);
    const problems = [
      ...fileProblems(opts.launcher, `launcher ${opts.launcher}`, { minMacos }),
      ...fileProblems(opts.runtime, `runtime ${opts.runtime}`, { minMacos, needSignature: true }),
    ];
    if (problems.length === 0) {
      const { problem, signer } = vendorVerdict(fs.readFileSync(opts.runtime));
      if (problem !== null) problems.push(`runtime ${opts.runtime} ${problem}`);
      opts.runtimeSigner = signer;
    }
    if (problems.length > 0) throw inputError(problems.join('\nmake-bundle: '));
  }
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
  log(`make-bundle: the app is a workspace of ${root}: it gets the ${deps.needed.size} packages its ` +
    `dependencies reach (${deps.hoisted.length} of them from above the app), not devDependencies`);
  return { extra: deps.hoisted, needed: (real) => deps.needed.has(real) };
}

// What of the app folder ships; decided before anything is created. Leaves
// in opts.advice what the macOS checks need to advise in the manager's words.
export function selectApp(opts, log) {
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
  for (const line of describeSelection(selection)) log(`make-bundle: ${line}`);
  if (dev.note !== undefined) log(`make-bundle: ${dev.note}`);
  const extras = keptExtrasLine(selection.entries);
  if (extras !== null) log(`make-bundle: ${extras}`);

  const problems = [];
  const output = outputFolderProblem({ app: opts.app, out: opts.out, entries: selection.entries });
  if (output !== null) problems.push(output);
  const needs = checkRequirements({
    app: opts.app, entries: selection.entries, leftOut: selection.leftOut, allowMissing: opts.allowMissing, target,
  });
  for (const m of needs.allowed) {
    log(`make-bundle: ${m.name}, which ${m.who} requires, is not in the bundle: "allow-missing" says the app does without it`);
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
  const runtime = opts.platform === 'macos' ? runtimeModuleVersion(opts.runtime).version ?? null : null;
  for (const s of platforms?.stranded(selection.entries) ?? []) {
    problems.push(strandedText(s, { target, words, required: needs.required.has(s.rel), runtime }));
  }
  if (problems.length > 0) throw inputError(problems.join('\nmake-bundle: '));
  opts.advice = { words, required: needs.required };
  return selection;
}

export function lexists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

// Why reading `file` failed, in words: a missing file, one that is no
// file, or the system's reason.
const unreadable = (err) => (err.code === 'ENOENT' ? 'no such file'
  : err.code === 'EISDIR' ? 'is a folder, not a file' : `cannot be read (${err.code ?? err.message})`);

// The Developer ID identity, from the .p12 file or its base64 text in the
// environment, opened with the password from its file or the environment.
// Both secrets are taken out of `env` (the process's own), so that no
// program started later inherits them. Also reads the trust roots the
// time stamps may chain to besides Apple's (tests only).
export function developerIdentity({ file, passwordFile, trustRoots = [] }, env) {
  const source = file ?? 'TAVRIN_DEVELOPER_ID_P12_BASE64';
  const base64 = env.TAVRIN_DEVELOPER_ID_P12_BASE64;
  const envPassword = env.TAVRIN_DEVELOPER_ID_PASSWORD;
  delete env.TAVRIN_DEVELOPER_ID_PASSWORD;
  delete env.TAVRIN_DEVELOPER_ID_P12_BASE64;
  let bytes;
  if (file !== null) {
    try {
      bytes = fs.readFileSync(file);
    } catch (err) {
      throw inputError(`--developer-id ${file}: ${unreadable(err)}`);
    }
  } else {
    // Buffer.from skips what is not base64; a pasted secret with other text
    // in it would then decode to something else without a word.
    if (!/^[A-Za-z0-9+/=_\s-]*$/.test(base64)) {
      throw inputError('TAVRIN_DEVELOPER_ID_P12_BASE64 is not base64: it holds characters besides A-Z, a-z, 0-9, +, / and =');
    }
    bytes = Buffer.from(base64.replace(/\s+/g, ''), 'base64');
  }
  let password;
  if (passwordFile !== null) {
    let text;
    try {
      text = fs.readFileSync(passwordFile, 'utf8');
    } catch (err) {
      throw inputError(`--developer-id-password-file ${passwordFile}: ${unreadable(err)}`);
    }
    password = text.split(/\r?\n/)[0];
    if (password === '') {
      throw inputError(`--developer-id-password-file ${passwordFile} is empty${text === '' ? '' : ' on its first line'}: ` +
        'its first line is the password');
    }
  } else if (envPassword !== undefined) {
    password = envPassword;
  } else {
    throw inputError(`${source}: no password (set TAVRIN_DEVELOPER_ID_PASSWORD or give --developer-id-password-file)`);
  }
  const roots = trustRoots.flatMap((pem) => {
    let text;
    try {
      text = fs.readFileSync(pem, 'utf8');
    } catch (err) {
      throw inputError(`--trust-root ${pem}: ${unreadable(err)}`);
    }
    let certs;
    try {
      certs = pemCertificates(text).map((der) => new X509Certificate(der));
    } catch (err) {
      throw inputError(`--trust-root ${pem}: a certificate in it does not parse (${err.message})`);
    }
    if (certs.length === 0) throw inputError(`--trust-root ${pem} holds no PEM certificate`);
    return certs;
  });
  let identity;
  try {
    identity = loadIdentity(bytes, password);
  } catch (err) {
    if (!(err instanceof IdentityError)) throw err;
    const empty = passwordFile === null && password === '' ? ' (TAVRIN_DEVELOPER_ID_PASSWORD is set but empty)' : '';
    throw inputError(`${source}: ${err.message.replace(' (the password given is empty)', '')}${empty}`);
  }
  return { ...identity, trustRoots: roots };
}

// Trusting a root besides Apple's is for tests; a release must never do it
// unnoticed.
export function trustRootWarnings(roots) {
  return roots.map((cert) => `make-bundle: WARNING: trusting "${cert.subject.replace(/\n/g, ', ')}" as a root of ` +
    "time stamps besides Apple's (--trust-root): for tests only, no Mac trusts it");
}
