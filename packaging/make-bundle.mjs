#!/usr/bin/env node
// Assembles "Tavrin Ruziz.app" from the launcher, a Node.js runtime and the
// desktop application folder.
//
// The bundle is built in a temporary folder beside the output and renamed into
// place, so the output path only ever holds a whole bundle or none. Nothing
// here needs a package from a registry: a fresh machine with Node.js builds it.

import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as path from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { applyAppConfig, splitVersion } from './lib/app-config.mjs';
import { copyEntries } from './lib/copy.mjs';
import { createProgress } from './lib/progress.mjs';
import { installReadyModule, readyPackageFiles, READY_MODULE } from './lib/ready-module.mjs';
import { checkPattern, DEFAULT_EXCLUDES, describeSelection, devOnlyPaths, selectAppFiles } from './lib/select.mjs';
import { appIcon } from './lib/icns.mjs';
import { parseVersion } from './lib/macho.mjs';
import { appProblems, fileProblems } from './lib/macos-target.mjs';
import { CODESIGN, signBundle } from './lib/sign.mjs';

export const BUNDLE_NAME = 'Tavrin Ruziz.app';
export const DISPLAY_NAME = 'Tavrin Ruziz';
export const EXECUTABLE_NAME = 'Tavrin Ruziz';
export const STAMP_PATH = 'Contents/Resources/ruziz-build.json';
export const STAMP_FORMAT = 1;
const DEFAULT_IDENTIFIER = 'org.tavrin.ruziz';
// The launcher starts the app in a new session, which macOS honours from
// 10.15 on; arm64 Macs start at 11.0.
const OLDEST_MACOS = [11, 0];
const DEFAULT_MIN_MACOS = '11.0';
const TEMP_PREFIX = '.tavrin-bundle-';
const ICON_FILE = 'AppIcon';
const RUNTIME_PATH = 'Contents/Resources/runtime/node';
const LAUNCHER_PATH = `Contents/MacOS/${EXECUTABLE_NAME}`;
// macOS asks the user before the launcher touches these folders and shows
// these texts as the reason.
const DESKTOP_USAGE = 'Tavrin Ruziz puts a shortcut to itself on your Desktop when you ask it to.';
const DOWNLOADS_USAGE = 'Tavrin Ruziz copies itself from Downloads into your Applications folder when you ask it to.';
// What the bundle is for: the shipped macOS arm64 app, or a Linux bundle of
// host binaries for the demo and the tests.
const PLATFORMS = ['macos', 'linux'];

const USAGE = `usage: make-bundle.mjs --launcher PATH --app DIR --version X.Y.Z --out DIR [options]

Builds OUT/${BUNDLE_NAME}:
  Contents/Info.plist
  Contents/MacOS/${EXECUTABLE_NAME}            the launcher (mode 0755)
  Contents/Resources/runtime/node          the Node.js runtime (mode 0755)
  Contents/Resources/lib/                  the app folder (must hold desktop.js)
                                           as it ships: see "What lib/ holds";
                                           gets node_modules/${READY_MODULE}
                                           unless the app brings its own
  Contents/Resources/ruziz-build.json      the build stamp

Required:
  --launcher PATH        launcher executable
  --app DIR              desktop application folder (holds desktop.js)
  --version X.Y.Z[-TAG]  bundle version (default: package.json "version"); Info.plist
                         (CFBundleShortVersionString, CFBundleVersion) gets X.Y.Z,
                         the build stamp the whole text
  --out DIR              folder that receives ${BUNDLE_NAME} (created if missing;
                         inside the app folder it is left out of the copy)

Options:
  --runtime PATH         Node.js runtime (default: node on PATH, resolved to its real file)
  --identifier ID        CFBundleIdentifier (default: ${DEFAULT_IDENTIFIER})
  --min-macos VERSION    LSMinimumSystemVersion, at least 11.0 (default: ${DEFAULT_MIN_MACOS})
  --revision TEXT        source revision for the stamp (default: git rev-parse HEAD
                         of the app folder when it is in a git work tree, else null)
  --exclude PATTERN      leave matching entries out of lib/ (repeatable)
  --include PATTERN      keep matching entries that would be left out (repeatable)
  --force                replace an existing bundle
  --platform NAME        macos (default: the arm64 app that ships) or linux (host
                         binaries, for the demo and the tests, no checks)
  --sign-identity NAME   on macOS, sign with this identity, hardened runtime and a
                         secure timestamp (default: ad hoc signature)
  --icon FILE            app icon: a square PNG of 512 or 1024 pixels, or an .icns
                         file; becomes Contents/Resources/${ICON_FILE}.icns
  --category TYPE        LSApplicationCategoryType, e.g. public.app-category.productivity
  --copyright TEXT       NSHumanReadableCopyright
  -h, --help             show this text

Options may also come from a "tavrin" object in the app's package.json, with
the same names: {"tavrin": {"identifier": "com.example.app", "exclude": ["docs"]}}.
Flags win; --exclude and --include add to the lists there; relative paths
there mean the app folder.

What lib/ holds: the app folder without
  - by default, entries named (at any depth)
      ${DEFAULT_EXCLUDES.slice(0, 8).join(' ')}
      ${DEFAULT_EXCLUDES.slice(8).join(' ')}
  - entries matching --exclude (a pattern without "/" matches a name at any
    depth, one with "/" the path from the app folder; "*" and "?" match within
    a name, "**" across folders, a trailing "/" only folders), unless they
    match --include; an excluded folder goes with everything in it,
  - devDependencies, when the app folder has a package-lock.json,
  - the output folder.
A link to something outside the app folder is copied as its target's content;
a link inside it stays a link; a link to nothing stops the build.

For macos the launcher, the runtime and every native file of the app (.node,
.dylib, any Mach-O or ELF file) must be arm64 Mach-O for macOS, need no newer
macOS than --min-macos, and link only libraries in /usr/lib, /System or inside
the bundle (through @loader_path, @executable_path or @rpath). Off macOS,
where nothing can be signed, their own code signatures must also hold.

Build stamp (Contents/Resources/ruziz-build.json), one line of JSON:
  format    ${STAMP_FORMAT}, the layout of this object
  version   the version given, in full
  revision  the source revision, or null
  built     build time, ISO 8601 UTC; SOURCE_DATE_EPOCH (seconds) overrides now
  payload   "sha256:<hex>" over every entry of the bundle except the stamp:
            relative path, type, mode and content (symlinks by their text),
            in byte-wise sorted path order, taken before signing
Copies of one build have byte-identical stamps; the launcher compares them
byte for byte to tell whether an installed copy is the same build.

Exit status: 0 built, 1 bad input or failure, 2 bad usage.
`;

class Refusal extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}
const usageError = (message) => new Refusal(message, 2);
const inputError = (message) => new Refusal(message, 1);

// ---------------------------------------------------------------------------
// Options

function parseVersionNumbers(text) {
  return text.split('.').map((part) => Number(part));
}

function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); ++i) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

function buildTime(env) {
  const epoch = env.SOURCE_DATE_EPOCH;
  if (epoch === undefined || epoch === '') return new Date().toISOString();
  if (!/^\d+$/.test(epoch) || !Number.isSafeInteger(Number(epoch) * 1000)) {
    throw usageError(`SOURCE_DATE_EPOCH must be a whole number of seconds, not "${epoch}"`);
  }
  return new Date(Number(epoch) * 1000).toISOString();
}

export function parseOptions(argv, env = process.env, log = () => {}) {
  let parsed;
  const options = {
    launcher: { type: 'string' },
    app: { type: 'string' },
    version: { type: 'string' },
    out: { type: 'string' },
    runtime: { type: 'string' },
    identifier: { type: 'string' },
    'min-macos': { type: 'string' },
    revision: { type: 'string' },
    force: { type: 'boolean' },
    'sign-identity': { type: 'string' },
    platform: { type: 'string' },
    exclude: { type: 'string', multiple: true },
    include: { type: 'string', multiple: true },
    icon: { type: 'string' },
    category: { type: 'string' },
    copyright: { type: 'string' },
    help: { type: 'boolean', short: 'h' },
  };
  try {
    parsed = parseArgs({ args: argv, strict: true, allowPositionals: false, options });
  } catch (err) {
    throw usageError(err.message);
  }
  if (parsed.values.help) return { help: true };
  let v;
  try {
    const config = applyAppConfig(parsed.values, options);
    v = config.values;
    if (config.from.length > 0) log(`make-bundle: from package.json: ${config.from.join(', ')}`);
  } catch (err) {
    throw usageError(err.message);
  }

  for (const name of ['launcher', 'app', 'version', 'out']) {
    if (v[name] === undefined || v[name] === '') {
      throw usageError(`--${name} is required${name === 'version' ? ' (or a "version" in the app\'s package.json)' : ''}`);
    }
  }
  const version = splitVersion(v.version);
  if (version === null) {
    const given = parsed.values.version === undefined ? 'the version from package.json' : '--version';
    throw usageError(`${given} must look like X.Y.Z (three whole numbers), maybe with -TAG, not "${v.version}"`);
  }
  for (const [flag, patterns] of [['--exclude', v.exclude ?? []], ['--include', v.include ?? []]]) {
    for (const pattern of patterns) {
      const problem = checkPattern(pattern, flag);
      if (problem !== null) throw usageError(problem);
    }
  }
  const identifier = v.identifier ?? DEFAULT_IDENTIFIER;
  if (!/^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/.test(identifier)) {
    throw usageError(`--identifier must be reverse-DNS (letters, digits, "-", "."), not "${identifier}"`);
  }
  const minMacos = v['min-macos'] ?? DEFAULT_MIN_MACOS;
  if (!/^\d+(\.\d+){0,2}$/.test(minMacos)) {
    throw usageError(`--min-macos must be a version such as 11.0, not "${minMacos}"`);
  }
  if (compareVersions(parseVersionNumbers(minMacos), OLDEST_MACOS) < 0) {
    throw usageError(`--min-macos ${minMacos} is too old: the bundle needs macOS 11.0 or later`);
  }
  if (v.revision === '') throw usageError('--revision must not be empty');
  if (v['sign-identity'] === '') throw usageError('--sign-identity must not be empty');
  const platform = v.platform ?? 'macos';
  if (!PLATFORMS.includes(platform)) {
    throw usageError(`--platform must be one of ${PLATFORMS.join(', ')}, not "${platform}"`);
  }

  if (v.category !== undefined && !/^public\.app-category\.[a-z-]+$/.test(v.category)) {
    throw usageError(`--category must look like public.app-category.NAME, not "${v.category}"`);
  }
  if (v.copyright === '') throw usageError('--copyright must not be empty');
  // XML 1.0, and so a property list, cannot hold these characters at all.
  if (/[\x00-\x08\x0b\x0c\x0e-\x1f]/.test(v.copyright ?? '')) {
    throw usageError('--copyright must not hold control characters');
  }
  if (v.icon === '') throw usageError('--icon must not be empty');

  return {
    help: false,
    launcher: path.resolve(v.launcher),
    app: path.resolve(v.app),
    version: version.bundle,
    fullVersion: version.full,
    out: path.resolve(v.out),
    runtime: v.runtime === undefined ? undefined : path.resolve(v.runtime),
    identifier,
    minMacos,
    revision: v.revision,
    force: Boolean(v.force),
    signIdentity: v['sign-identity'],
    platform,
    exclude: v.exclude ?? [],
    include: v.include ?? [],
    icon: v.icon === undefined ? undefined : path.resolve(v.icon),
    category: v.category,
    copyright: v.copyright,
    built: buildTime(env),
  };
}

// ---------------------------------------------------------------------------
// Input checks: everything is checked before anything is created.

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

function isInside(child, parent) {
  const rel = path.relative(parent, child);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

function checkInputs(opts, env) {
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
  if (!entryStat?.isFile()) throw inputError(`app folder ${opts.app} has no desktop.js`);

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
  if (opts.platform === 'macos') {
    const check = { minMacos: parseVersion(opts.minMacos), needSignature: process.platform !== 'darwin' };
    const problems = [
      ...fileProblems(opts.launcher, `launcher ${opts.launcher}`, check),
      ...fileProblems(opts.runtime, `runtime ${opts.runtime}`, check),
    ];
    if (problems.length > 0) throw inputError(problems.join('\nmake-bundle: '));
  }
}

// What of the app folder ships; decided before anything is created.
function selectApp(opts, log) {
  const dev = devOnlyPaths(opts.app);
  // An output folder inside the app must not pull earlier bundles along;
  // when it is the app folder itself, only its bundle stays out.
  const realApp = fs.realpathSync(opts.app);
  const realOut = fs.existsSync(opts.out) ? fs.realpathSync(opts.out) : opts.out;
  const skip = realOut === realApp ? [path.join(realOut, BUNDLE_NAME)] : [realOut];
  const selection = selectAppFiles({
    app: opts.app, exclude: opts.exclude, include: opts.include, devOnly: dev.rels, skip,
  });
  for (const line of describeSelection(selection)) log(`make-bundle: ${line}`);
  if (dev.note !== undefined) log(`make-bundle: ${dev.note}`);
  return selection;
}

function lexists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Assembly

export function xmlEscape(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;',
  })[c]);
}

export function renderInfoPlist({ identifier, version, minMacos, icon, category, copyright }) {
  const str = (key, value) =>
    `\t<key>${xmlEscape(key)}</key>\n\t<string>${xmlEscape(value)}</string>\n`;
  const optional = (key, value) => (value === undefined ? '' : str(key, value));
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" ' +
    '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    '<plist version="1.0">\n<dict>\n' +
    str('CFBundleDevelopmentRegion', 'en') +
    str('CFBundleDisplayName', DISPLAY_NAME) +
    str('CFBundleExecutable', EXECUTABLE_NAME) +
    optional('CFBundleIconFile', icon === undefined ? undefined : ICON_FILE) +
    str('CFBundleIdentifier', identifier) +
    str('CFBundleInfoDictionaryVersion', '6.0') +
    str('CFBundleName', DISPLAY_NAME) +
    str('CFBundlePackageType', 'APPL') +
    str('CFBundleShortVersionString', version) +
    str('CFBundleVersion', version) +
    optional('LSApplicationCategoryType', category) +
    '\t<key>LSArchitecturePriority</key>\n\t<array>\n\t\t<string>arm64</string>\n\t</array>\n' +
    str('LSMinimumSystemVersion', minMacos) +
    str('NSDesktopFolderUsageDescription', DESKTOP_USAGE) +
    str('NSDownloadsFolderUsageDescription', DOWNLOADS_USAGE) +
    optional('NSHumanReadableCopyright', copyright) +
    '</dict>\n</plist>\n';
}

async function copyExecutable(from, to) {
  await fsp.copyFile(from, to);
  await fsp.chmod(to, 0o755);
}

// ---------------------------------------------------------------------------
// Build stamp

async function listEntries(root, rel, out) {
  const dir = path.join(root, rel);
  for (const name of await fsp.readdir(dir)) {
    const childRel = rel === '' ? name : `${rel}/${name}`;
    out.push(childRel);
    const st = await fsp.lstat(path.join(root, childRel));
    if (st.isDirectory()) await listEntries(root, childRel, out);
  }
  return out;
}

function frame(hash, text) {
  const bytes = Buffer.from(text, 'utf8');
  hash.update(`${bytes.length}:`);
  hash.update(bytes);
}

// Every field is length-prefixed so no two different trees hash alike.
export async function payloadDigest(bundleRoot, progress) {
  const entries = (await listEntries(bundleRoot, '', []))
    .filter((rel) => rel !== STAMP_PATH)
    .map((rel) => ({ rel, key: Buffer.from(rel, 'utf8') }))
    .sort((a, b) => Buffer.compare(a.key, b.key));
  const hash = createHash('sha256');
  hash.update('tavrin-payload-1\n');
  progress?.start('hashing');
  for (const { rel } of entries) {
    const full = path.join(bundleRoot, rel);
    const st = await fsp.lstat(full);
    const mode = (st.mode & 0o7777).toString(8).padStart(4, '0');
    if (st.isSymbolicLink()) {
      hash.update('l');
      frame(hash, rel);
      hash.update(mode);
      const target = await fsp.readlink(full, { encoding: 'buffer' });
      hash.update(`${target.length}:`);
      hash.update(target);
    } else if (st.isDirectory()) {
      hash.update('d');
      frame(hash, rel);
      hash.update(mode);
    } else if (st.isFile()) {
      hash.update('f');
      frame(hash, rel);
      hash.update(mode);
      hash.update(`${st.size}:`);
      for await (const chunk of fs.createReadStream(full)) hash.update(chunk);
      progress?.advance(1, st.size);
    } else {
      throw inputError(`${full} is neither a file, a folder nor a symlink`);
    }
  }
  progress?.finish();
  return `sha256:${hash.digest('hex')}`;
}

function gitRevision(dir) {
  const run = (args) => spawnSync('git', ['-C', dir, ...args], {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
  });
  const inside = run(['rev-parse', '--is-inside-work-tree']);
  if (inside.error || inside.status !== 0 || inside.stdout.trim() !== 'true') return null;
  const head = run(['rev-parse', 'HEAD']);
  if (head.error || head.status !== 0) return null;
  return head.stdout.trim() || null;
}

export function renderStamp({ version, revision, built, payload }) {
  return JSON.stringify({ format: STAMP_FORMAT, version, revision, built, payload }) + '\n';
}

// ---------------------------------------------------------------------------
// Signing

// On macOS every Mach-O of the bundle is signed inside out. Elsewhere nothing
// can sign: a macOS bundle keeps the signatures its Mach-O files came with
// (checked before), and the bundle itself stays unsigned.
function sign(bundle, opts, nativeFiles, log) {
  if (process.platform !== 'darwin' || !fs.existsSync(CODESIGN)) {
    const why = process.platform !== 'darwin' ? 'not on macOS' : `${CODESIGN} not found`;
    if (opts.platform === 'macos') {
      log(`make-bundle: ${why}: the Mach-O files keep their own signatures and the bundle itself is unsigned (sign it on a Mac before distributing)`);
    } else {
      log(`make-bundle: ${why}, skipped code signing`);
    }
    return;
  }
  signBundle({ bundle, identity: opts.signIdentity, nativeFiles, runtime: RUNTIME_PATH, launcher: LAUNCHER_PATH });
  log(`make-bundle: signed ${opts.signIdentity === undefined ? 'ad hoc' : `as ${opts.signIdentity}`}`);
}

// ---------------------------------------------------------------------------
// Cleanup

// Removes a tree even when it holds read-only folders (copied from the app).
function removeTree(target) {
  let st;
  try {
    st = fs.lstatSync(target);
  } catch {
    return;
  }
  if (st.isDirectory()) {
    try { fs.chmodSync(target, 0o700); } catch { /* rmSync reports it */ }
    for (const name of fs.readdirSync(target)) removeTree(path.join(target, name));
  }
  fs.rmSync(target, { recursive: true, force: true, maxRetries: 3 });
}

// ---------------------------------------------------------------------------
// Main

async function build(opts, env, log) {
  checkInputs(opts, env);
  if (opts.fullVersion !== opts.version) {
    log(`make-bundle: version ${opts.fullVersion}: Info.plist gets ${opts.version} ` +
      '(macOS takes three numbers there), the build stamp the whole text');
  }
  const selection = selectApp(opts, log);
  const createdOut = await fsp.mkdir(opts.out, { recursive: true });
  try {
    return await assemble(opts, log, selection);
  } catch (err) {
    // Leave no trace of a failed build: drop the folders made for it, if empty.
    if (createdOut !== undefined) {
      for (let dir = opts.out; isInside(dir, createdOut); dir = path.dirname(dir)) {
        try { fs.rmdirSync(dir); } catch { break; }
      }
    }
    throw err;
  }
}

async function assemble(opts, log, selection) {
  const staging = await fsp.mkdtemp(path.join(opts.out, TEMP_PREFIX));
  const state = { staging };
  const onSignal = (signal) => {
    removeTree(staging);
    process.exit(signal === 'SIGINT' ? 130 : 143);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    const bundle = path.join(staging, BUNDLE_NAME);
    const contents = path.join(bundle, 'Contents');
    for (const dir of ['', 'Contents', 'Contents/MacOS', 'Contents/Resources', 'Contents/Resources/runtime']) {
      await fsp.mkdir(path.join(bundle, dir));
      await fsp.chmod(path.join(bundle, dir), 0o755);
    }
    await fsp.writeFile(path.join(contents, 'Info.plist'), renderInfoPlist({ ...opts, icon: opts.iconBytes }));
    await fsp.chmod(path.join(contents, 'Info.plist'), 0o644);
    await copyExecutable(opts.launcher, path.join(contents, 'MacOS', EXECUTABLE_NAME));
    await copyExecutable(opts.runtime, path.join(contents, 'Resources/runtime/node'));

    const progress = createProgress();
    const lib = path.join(contents, 'Resources/lib');
    // The lib folder is the bundle's, whatever mode the app folder had.
    await fsp.mkdir(lib);
    await fsp.chmod(lib, 0o755);
    await copyEntries(selection.entries, lib, progress);
    await installReadyModule(lib);
    if (opts.iconBytes !== undefined) {
      await fsp.writeFile(path.join(contents, 'Resources', `${ICON_FILE}.icns`), opts.iconBytes, { mode: 0o644 });
      await fsp.chmod(path.join(contents, 'Resources', `${ICON_FILE}.icns`), 0o644);
    }
    let nativeFiles = [];
    if (opts.platform === 'macos') {
      const { files, problems } = await appProblems({
        bundle, lib, runtimeDir: path.join(bundle, path.dirname(RUNTIME_PATH)),
        minMacos: parseVersion(opts.minMacos), needSignature: process.platform !== 'darwin',
        label: (rel) => `app file ${path.join(opts.app, rel)}`,
      });
      if (problems.length > 0) throw inputError(problems.join('\nmake-bundle: '));
      nativeFiles = files.map((rel) => `Contents/Resources/lib/${rel}`);
    }

    const revision = opts.revision ?? gitRevision(opts.app);
    const payload = await payloadDigest(bundle, progress);
    log(`make-bundle: ${progress.summary()}`);
    const stamp = renderStamp({ version: opts.fullVersion, revision, built: opts.built, payload });
    await fsp.writeFile(path.join(bundle, STAMP_PATH), stamp);
    await fsp.chmod(path.join(bundle, STAMP_PATH), 0o644);

    sign(bundle, opts, nativeFiles, log);

    // The swap runs without awaiting, so no signal handler runs between the
    // renames and the output path always holds a whole bundle.
    const dest = path.join(opts.out, BUNDLE_NAME);
    if (lexists(dest)) {
      if (!opts.force) throw inputError(`${dest} appeared while building (use --force to replace it)`);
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
    log(`make-bundle: built ${dest}`);
    log(`make-bundle: stamp ${stamp.trimEnd()}`);
    return dest;
  } finally {
    removeTree(state.staging);
    process.off('SIGINT', onSignal);
    process.off('SIGTERM', onSignal);
  }
}

export async function main(argv, { env = process.env, log = (line) => console.log(line) } = {}) {
  try {
    if (argv.length === 0) {
      process.stderr.write(USAGE);
      return 2;
    }
    const opts = parseOptions(argv, env, log);
    if (opts.help) {
      process.stdout.write(USAGE);
      return 0;
    }
    await build(opts, env, log);
    return 0;
  } catch (err) {
    if (err instanceof Refusal) {
      console.error(`make-bundle: ${err.message}`);
      if (err.status === 2) console.error('Try "make-bundle.mjs --help".');
      return err.status;
    }
    console.error(`make-bundle: ${err.message}`);
    return 1;
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
