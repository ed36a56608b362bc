// Tests for the bundle builder, called in this process as a build script's
// command would run it; --help and the usage go through a real process.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { payloadDigest, renderInfoPlist } from '../../make-bundle.mjs';
import { parsePlist } from '../../lib/bundle/plist.mjs';
import { runMain } from '../../test-support/builder.mjs';

const PACKAGING = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILDER = path.join(PACKAGING, 'make-bundle.mjs');
const SDK = path.join(PACKAGING, 'sdk');
const BUNDLE = 'Tavrin Ruziz.app';
const STAMP = 'Contents/Resources/ruziz-build.json';
const EPOCH = '1700000000';

// ---------------------------------------------------------------------------
// Fixture

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'make-bundle-test-'));
let counter = 0;

function removeTree(target) {
  let st;
  try { st = fs.lstatSync(target); } catch { return; }
  if (st.isDirectory()) {
    fs.chmodSync(target, 0o700);
    for (const name of fs.readdirSync(target)) removeTree(path.join(target, name));
  }
  fs.rmSync(target, { recursive: true, force: true });
}

after(() => removeTree(scratch));

function writeFile(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  fs.chmodSync(file, mode);
}

// A fresh folder holding a launcher, a small stand-in runtime and an app with
// every kind of entry the builder must carry over: nested files, modes, an
// executable, a symlink, an empty folder and a read-only folder.
function makeFixture() {
  const root = path.join(scratch, `case-${++counter}`);
  fs.mkdirSync(root);
  const launcher = path.join(root, 'launcher');
  writeFile(launcher, '#!/bin/sh\nexit 0\n', 0o755);
  const runtime = path.join(root, 'runtime');
  writeFile(runtime, '#!/bin/sh\necho fake node\n', 0o755);
  const app = path.join(root, 'app');
  writeFile(path.join(app, 'desktop.js'), 'console.log("hello");\n');
  writeFile(path.join(app, 'lib', 'util.js'), 'module.exports = 42;\n');
  writeFile(path.join(app, 'bin', 'tool.sh'), '#!/bin/sh\necho tool\n', 0o755);
  writeFile(path.join(app, 'data', 'read-only.txt'), 'keep me\n', 0o444);
  writeFile(path.join(app, 'sealed', 'inside.txt'), 'sealed\n');
  fs.chmodSync(path.join(app, 'sealed'), 0o555);
  fs.symlinkSync('lib/util.js', path.join(app, 'util-link.js'));
  fs.mkdirSync(path.join(app, 'empty'));
  fs.chmodSync(path.join(app, 'empty'), 0o755);
  const out = path.join(root, 'out');
  return { root, launcher, runtime, app, out };
}

function baseArgs(fx, extra = []) {
  return ['--launcher', fx.launcher, '--runtime', fx.runtime, '--app', fx.app,
    '--version', '1.2.3', '--out', fx.out, ...extra];
}

// These tests build Linux bundles of host binaries unless a case names a platform.
const withPlatform = (args) => (args.length > 0 && !args.includes('--platform') ? ['--platform', 'linux', ...args] : args);
const builderEnv = (env) => ({ ...process.env, SOURCE_DATE_EPOCH: '', ...env });

function runBuilder(args, env = {}) {
  return runMain(withPlatform(args), builderEnv(env));
}

// What only the process shows: the usage, written straight to its streams.
function runProcess(args, env = {}) {
  const result = spawnSync(process.execPath, [BUILDER, ...withPlatform(args)], { encoding: 'utf8', env: builderEnv(env) });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

async function buildOk(args, env) {
  const result = await runBuilder(args, env);
  assert.equal(result.status, 0, `builder failed: ${result.stderr}`);
  return result;
}

function readStamp(bundle) {
  return fs.readFileSync(path.join(bundle, STAMP), 'utf8');
}

// Path, type, mode and content of every entry, for comparing two trees.
function describeTree(root, skip = () => false) {
  const lines = [];
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const childRel = rel === '' ? name : `${rel}/${name}`;
      if (skip(childRel)) continue;
      const full = path.join(root, childRel);
      const st = fs.lstatSync(full);
      const mode = (st.mode & 0o777).toString(8);
      if (st.isSymbolicLink()) {
        lines.push(`link ${childRel} ${mode} -> ${fs.readlinkSync(full)}`);
      } else if (st.isDirectory()) {
        lines.push(`dir  ${childRel} ${mode}`);
        walk(childRel);
      } else {
        lines.push(`file ${childRel} ${mode} ${sha256(full)}`);
      }
    }
  };
  walk('');
  return lines;
}

function sha256(file) {
  return createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Enough of a plist reader for the flat dictionary the builder writes.
function readPlist(file) {
  const xml = fs.readFileSync(file, 'utf8');
  assert.match(xml, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<!DOCTYPE plist /);
  const body = xml.match(/<plist version="1.0">\s*<dict>([\s\S]*)<\/dict>\s*<\/plist>\s*$/);
  assert.ok(body, 'Info.plist is not a single dictionary');
  const entries = {};
  const re = /<key>([^<]*)<\/key>\s*(?:<string>([^<]*)<\/string>|<array>([\s\S]*?)<\/array>)/g;
  for (const m of body[1].matchAll(re)) {
    entries[m[1]] = m[3] === undefined
      ? m[2]
      : [...m[3].matchAll(/<string>([^<]*)<\/string>/g)].map((s) => s[1]);
  }
  return entries;
}

function modeOf(file) {
  return fs.lstatSync(file).mode & 0o777;
}

// ---------------------------------------------------------------------------

describe('bundle layout', () => {
  let fx;
  let bundle;
  let result;
  before(async () => {
    fx = makeFixture();
    result = await buildOk(['--launcher', fx.launcher, '--runtime', process.execPath, '--app', fx.app,
      '--version', '4.5.6', '--out', fx.out, '--identifier', 'com.example.ruziz-test',
      '--min-macos', '12.3']);
    bundle = path.join(fx.out, BUNDLE);
  });

  it('leaves exactly the bundle in the output folder', () => {
    assert.deepEqual(fs.readdirSync(fx.out), [BUNDLE]);
  });

  it('writes Info.plist with the bundle keys', () => {
    const plist = readPlist(path.join(bundle, 'Contents/Info.plist'));
    assert.deepEqual(plist, {
      CFBundleDevelopmentRegion: 'en',
      CFBundleDisplayName: 'Tavrin Ruziz',
      CFBundleExecutable: 'Tavrin Ruziz',
      CFBundleIdentifier: 'com.example.ruziz-test',
      CFBundleInfoDictionaryVersion: '6.0',
      CFBundleName: 'Tavrin Ruziz',
      CFBundlePackageType: 'APPL',
      CFBundleShortVersionString: '4.5.6',
      CFBundleVersion: '4.5.6',
      LSMinimumSystemVersion: '12.3',
      NSDesktopFolderUsageDescription: 'Tavrin Ruziz puts a shortcut to itself on your Desktop when you ask it to.',
      NSDownloadsFolderUsageDescription:
        'Tavrin Ruziz copies itself from Downloads into your Applications folder when you ask it to.',
    });
    // The executable the plist names is the launcher.
    const exe = path.join(bundle, 'Contents/MacOS', plist.CFBundleExecutable);
    assert.equal(sha256(exe), sha256(fx.launcher));
    assert.equal(modeOf(exe), 0o755);
  });

  it('copies the runtime as an executable', () => {
    const runtime = path.join(bundle, 'Contents/Resources/runtime/node');
    assert.equal(modeOf(runtime), 0o755);
    assert.equal(sha256(runtime), sha256(process.execPath));
  });

  it('copies the app folder with symlinks and empty folders, in the modes a download has', () => {
    const lib = path.join(bundle, 'Contents/Resources/lib');
    const own = (rel) => rel === 'node_modules' || rel.startsWith('node_modules/');
    // 0444 and 0555 of the app folder ship readable and writable by their owner.
    const shipped = describeTree(fx.app).map((line) => line
      .replace(/^(dir  \S+) \d+$/, '$1 755')
      .replace(/^(file \S+) (\d+)/, (_, head, mode) => `${head} ${(parseInt(mode, 8) & 0o111) !== 0 ? '755' : '644'}`));
    assert.deepEqual(describeTree(lib, own), shipped);
    assert.ok(shipped.includes('file data/read-only.txt 644 ' + sha256(path.join(fx.app, 'data/read-only.txt'))));
    assert.ok(shipped.includes('dir  sealed 755'));
  });

  it('installs the status package as tavrin-ready: package.json and its files, and says so', () => {
    const dir = path.join(bundle, 'Contents/Resources/lib/node_modules/tavrin-ready');
    const pkg = JSON.parse(fs.readFileSync(path.join(SDK, 'package.json'), 'utf8'));
    assert.equal(pkg.name, 'tavrin-ready');
    assert.match(result.stdout, new RegExp(`^make-bundle: installed the status package tavrin-ready ${pkg.version} ` +
      'as lib/node_modules/tavrin-ready: the app brings none$', 'm'));
    assert.deepEqual(fs.readdirSync(dir).sort(), ['package.json', ...pkg.files].sort());
    for (const name of fs.readdirSync(dir)) {
      assert.equal(sha256(path.join(dir, name)), sha256(path.join(SDK, name)), name);
      assert.equal(modeOf(path.join(dir, name)), 0o644, name);
    }
    // The bundle's runtime finds it by name, both ways.
    const lib = path.join(bundle, 'Contents/Resources/lib');
    const probe = spawnSync(process.execPath, ['-e',
      'const r = require("tavrin-ready"); import("tavrin-ready").then((m) => ' +
      'console.log(typeof r.reportReady, m.reportReady === r.reportReady, r.reportReady()))'],
    { cwd: lib, encoding: 'utf8', env: { ...process.env, TAVRIN_DESKTOP_READY_FILE: '' } });
    assert.equal(probe.stdout, 'function true false\n', probe.stderr);
  });

  it('writes a one-line stamp with the documented fields', () => {
    const text = readStamp(bundle);
    assert.match(text, /^[^\n]+\n$/);
    const stamp = JSON.parse(text);
    assert.deepEqual(Object.keys(stamp), ['format', 'version', 'revision', 'built', 'payload']);
    assert.equal(stamp.format, 1);
    assert.equal(stamp.version, '4.5.6');
    assert.equal(stamp.revision, null, 'the fixture app is in no git work tree');
    assert.equal(new Date(stamp.built).toISOString(), stamp.built);
    assert.ok(Math.abs(Date.now() - Date.parse(stamp.built)) < 10 * 60 * 1000, 'built is not now');
    assert.match(stamp.payload, /^sha256:[0-9a-f]{64}$/);
  });

  it('says on Linux that it skipped signing', { skip: process.platform === 'darwin' }, () => {
    const lines = result.stdout.split('\n').filter((line) => /sign/i.test(line));
    assert.equal(lines.length, 1);
    assert.match(lines[0], /skipped code signing/);
  });
});

describe('bundle options', () => {
  it('keeps an app\'s own tavrin-ready module', async () => {
    const fx = makeFixture();
    writeFile(path.join(fx.app, 'node_modules/tavrin-ready/index.js'), 'module.exports = "mine";\n');
    assert.doesNotMatch((await buildOk(baseArgs(fx))).stdout, /status package/);
    const dir = path.join(fx.out, BUNDLE, 'Contents/Resources/lib/node_modules/tavrin-ready');
    assert.deepEqual(fs.readdirSync(dir), ['index.js']);
    assert.equal(fs.readFileSync(path.join(dir, 'index.js'), 'utf8'), 'module.exports = "mine";\n');
  });

  it('takes the node found on PATH when no runtime is given', async () => {
    const fx = makeFixture();
    const bin = path.join(fx.root, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(fx.runtime, path.join(bin, 'node'));
    await buildOk(['--launcher', fx.launcher, '--app', fx.app, '--version', '1.0.0', '--out', fx.out],
      { PATH: `${path.join(fx.root, 'nothing-here')}${path.delimiter}${bin}` });
    const runtime = path.join(fx.out, BUNDLE, 'Contents/Resources/runtime/node');
    assert.ok(fs.lstatSync(runtime).isFile(), 'the runtime must be a copy, not a link');
    assert.equal(sha256(runtime), sha256(fx.runtime));
  });

  it('--force replaces an existing bundle and leaves nothing else', async () => {
    const fx = makeFixture();
    await buildOk(baseArgs(fx));
    const oldStamp = readStamp(path.join(fx.out, BUNDLE));
    writeFile(path.join(fx.app, 'desktop.js'), 'console.log("second");\n');
    await buildOk(['--launcher', fx.launcher, '--runtime', fx.runtime, '--app', fx.app,
      '--version', '2.0.0', '--out', fx.out, '--force']);
    const bundle = path.join(fx.out, BUNDLE);
    assert.deepEqual(fs.readdirSync(fx.out), [BUNDLE]);
    assert.notEqual(readStamp(bundle), oldStamp);
    assert.equal(JSON.parse(readStamp(bundle)).version, '2.0.0');
    assert.equal(readPlist(path.join(bundle, 'Contents/Info.plist')).CFBundleVersion, '2.0.0');
    assert.equal(fs.readFileSync(path.join(bundle, 'Contents/Resources/lib/desktop.js'), 'utf8'),
      'console.log("second");\n');
  });

  it('--help documents the usage and the stamp fields', () => {
    const result = runProcess(['--help']);
    assert.equal(result.status, 0);
    assert.match(result.stdout, /^usage: make-bundle\.mjs --launcher PATH --app DIR --out DIR \[options\]/);
    // The version comes from package.json unless given: not a required flag.
    const required = result.stdout.slice(result.stdout.indexOf('Required'), result.stdout.indexOf('Options:'));
    assert.doesNotMatch(required, /--version/);
    for (const field of ['format', 'version', 'revision', 'built', 'payload', 'SOURCE_DATE_EPOCH']) {
      assert.match(result.stdout, new RegExp(`\\b${field}\\b`));
    }
  });

  it('prints its usage when run without arguments', () => {
    const result = runProcess([]);
    assert.equal(result.status, 2);
    assert.equal(result.stdout, '');
    assert.match(result.stderr, /^usage: make-bundle\.mjs /);
    assert.match(result.stderr, /--exclude PATTERN/);
  });

  it('escapes values written into Info.plist as Apple\'s writer does: &, < and > only', () => {
    const xml = renderInfoPlist({ identifier: 'a&b<c>"d\'e', version: '1.0.0', minMacos: '11.0' });
    assert.match(xml, /<string>a&amp;b&lt;c&gt;"d'e<\/string>/);
  });

  it('writes an Info.plist that the property-list parser reads back as given', () => {
    const given = { identifier: 'a&b<c>"d\'e', version: '1.2.3', minMacos: '12.0', icon: Buffer.alloc(1),
      category: 'public.app-category.games', copyright: '© <2026> & "Ruziz"', architectures: ['arm64', 'x86_64'] };
    const read = parsePlist(Buffer.from(renderInfoPlist(given)));
    assert.equal(read.CFBundleIdentifier, given.identifier);
    assert.equal(read.CFBundleVersion, '1.2.3');
    assert.equal(read.LSMinimumSystemVersion, '12.0');
    assert.equal(read.CFBundleIconFile, 'AppIcon');
    assert.equal(read.NSHumanReadableCopyright, given.copyright);
    assert.deepEqual(read.LSArchitecturePriority, ['arm64', 'x86_64']);
  });
});

describe('build stamp', () => {
  it('is byte-identical in a copy of the bundle and describes the copy', async () => {
    const fx = makeFixture();
    await buildOk(baseArgs(fx));
    const bundle = path.join(fx.out, BUNDLE);
    const copy = path.join(fx.root, 'installed', BUNDLE);
    fs.mkdirSync(path.dirname(copy));
    const cp = spawnSync('cp', ['-a', bundle, copy]);
    assert.equal(cp.status, 0);
    assert.equal(readStamp(copy), readStamp(bundle));
    assert.equal(await payloadDigest(copy), JSON.parse(readStamp(bundle)).payload);
  });

  it('tells its progress the totals before hashing', async () => {
    const fx = makeFixture();
    await buildOk(baseArgs(fx));
    const bundle = path.join(fx.out, BUNDLE);
    const files = fs.readdirSync(bundle, { recursive: true }).filter((rel) => rel !== STAMP)
      .map((rel) => fs.lstatSync(path.join(bundle, rel))).filter((st) => st.isFile()).map((st) => st.size);
    const seen = { files: 0, bytes: 0 };
    const progress = {
      start: (name, totalFiles, totalBytes) => Object.assign(seen, { name, totalFiles, totalBytes }),
      advance: (n, bytes) => { seen.files += n; seen.bytes += bytes; },
      finish: () => {},
    };
    await payloadDigest(bundle, progress);
    const bytes = files.reduce((a, b) => a + b, 0);
    assert.deepEqual(seen, { name: 'hashing', totalFiles: files.length, totalBytes: bytes, files: files.length, bytes });
  });

  it('differs between two builds of the same inputs', async () => {
    const fx = makeFixture();
    await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'one')]));
    await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'two')]));
    assert.notEqual(readStamp(path.join(fx.root, 'one', BUNDLE)),
      readStamp(path.join(fx.root, 'two', BUNDLE)));
  });

  it('is byte-identical for two builds of the same inputs under SOURCE_DATE_EPOCH', async () => {
    const fx = makeFixture();
    await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'one')]), { SOURCE_DATE_EPOCH: EPOCH });
    await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'two')]), { SOURCE_DATE_EPOCH: EPOCH });
    const one = readStamp(path.join(fx.root, 'one', BUNDLE));
    assert.equal(readStamp(path.join(fx.root, 'two', BUNDLE)), one);
    assert.equal(JSON.parse(one).built, '2023-11-14T22:13:20.000Z');
  });

  // Each change to the inputs must show in the stamp even with a fixed time;
  // `payload` names the changes that must show in the digest itself.
  const changes = [
    { name: 'file content', payload: true,
      apply: (fx) => fs.appendFileSync(path.join(fx.app, 'lib/util.js'), '// more\n') },
    { name: 'execute bit of a file', payload: true,
      apply: (fx) => fs.chmodSync(path.join(fx.app, 'lib/util.js'), 0o700) },
    { name: 'symlink text', payload: true,
      apply: (fx) => {
        fs.unlinkSync(path.join(fx.app, 'util-link.js'));
        fs.symlinkSync('./lib/util.js', path.join(fx.app, 'util-link.js'));
      } },
    { name: 'file name', payload: true,
      apply: (fx) => fs.renameSync(path.join(fx.app, 'data/read-only.txt'), path.join(fx.app, 'data/read-only.md')) },
    { name: 'a new empty folder', payload: true,
      apply: (fx) => fs.mkdirSync(path.join(fx.app, 'another')) },
    // A link inside the app stays a link; the digest must tell it from a file.
    { name: 'a symlink turned into a file with its target\'s content and mode', payload: true,
      apply: (fx) => {
        fs.unlinkSync(path.join(fx.app, 'util-link.js'));
        fs.copyFileSync(path.join(fx.app, 'lib/util.js'), path.join(fx.app, 'util-link.js'));
        fs.chmodSync(path.join(fx.app, 'util-link.js'), 0o777);
      } },
    { name: 'launcher', payload: true,
      apply: (fx) => fs.appendFileSync(fx.launcher, '# changed\n') },
    { name: 'runtime', payload: true,
      apply: (fx) => fs.appendFileSync(fx.runtime, '# changed\n') },
    { name: 'version', payload: true, args: ['--version', '1.2.4'] },
    { name: 'identifier', payload: true, args: ['--identifier', 'org.example.other'] },
    { name: 'revision', payload: false, args: ['--revision', 'abc123'] },
  ];
  for (const change of changes) {
    it(`changes with the ${change.name}`, async () => {
      const fx = makeFixture();
      await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'before')]), { SOURCE_DATE_EPOCH: EPOCH });
      change.apply?.(fx);
      await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'after'), ...(change.args ?? [])]),
        { SOURCE_DATE_EPOCH: EPOCH });
      const before = JSON.parse(readStamp(path.join(fx.root, 'before', BUNDLE)));
      const afterward = JSON.parse(readStamp(path.join(fx.root, 'after', BUNDLE)));
      assert.notDeepEqual(afterward, before);
      if (change.payload) assert.notEqual(afterward.payload, before.payload);
    });
  }

  it('records --revision, else the app\'s git HEAD', async (t) => {
    const fx = makeFixture();
    await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'given'), '--revision', 'r1234']));
    assert.equal(JSON.parse(readStamp(path.join(fx.root, 'given', BUNDLE))).revision, 'r1234');

    const git = (...args) => spawnSync('git', ['-C', fx.app, ...args], { encoding: 'utf8' });
    if (git('--version').error) {
      t.skip('git is not installed');
      return;
    }
    const env = {
      GIT_AUTHOR_NAME: 'test', GIT_AUTHOR_EMAIL: 'test@example.invalid',
      GIT_COMMITTER_NAME: 'test', GIT_COMMITTER_EMAIL: 'test@example.invalid',
    };
    assert.equal(git('init', '-q').status, 0);
    assert.equal(git('add', '.').status, 0);
    const commit = spawnSync('git', ['-C', fx.app, '-c', 'commit.gpgsign=false', 'commit', '-qm', 'app'],
      { env: { ...process.env, ...env } });
    assert.equal(commit.status, 0, String(commit.stderr));
    const head = git('rev-parse', 'HEAD').stdout.trim();
    await buildOk(baseArgs(fx, ['--out', path.join(fx.root, 'from-git')]));
    const bundle = path.join(fx.root, 'from-git', BUNDLE);
    assert.equal(JSON.parse(readStamp(bundle)).revision, head);
    assert.ok(!fs.existsSync(path.join(bundle, 'Contents/Resources/lib/.git')),
      'git metadata must stay out of the bundle');
  });
});

describe('refusals', () => {
  // Each case breaks one input; the builder must say why, exit with the
  // status for its kind (2 usage, 1 input) and leave the output folder as it
  // found it.
  const cases = [
    { name: 'no launcher', status: 2, message: /--launcher is required/,
      args: (fx) => baseArgs(fx).slice(2) },
    { name: 'an unknown option', status: 2, message: /Unknown option '--colour'/,
      args: (fx) => baseArgs(fx, ['--colour']) },
    { name: 'a missing --out', status: 2, message: /--out is required/,
      args: (fx) => baseArgs(fx).slice(0, -2) },
    { name: 'a version that is not X.Y.Z', status: 2, message: /--version must look like X\.Y\.Z/,
      args: (fx) => baseArgs(fx, ['--version', '1.2']) },
    { name: 'a minimum macOS below 11.0', status: 2, message: /--min-macos 10\.15 is too old/,
      args: (fx) => baseArgs(fx, ['--min-macos', '10.15']) },
    { name: 'an identifier with spaces', status: 2, message: /--identifier must be reverse-DNS/,
      args: (fx) => baseArgs(fx, ['--identifier', 'org.tavrin ruziz']) },
    { name: 'a malformed SOURCE_DATE_EPOCH', status: 2, message: /SOURCE_DATE_EPOCH must be a whole number/,
      env: { SOURCE_DATE_EPOCH: 'yesterday' }, args: (fx) => baseArgs(fx) },
    { name: 'an empty --exclude pattern', status: 2, message: /--exclude needs a pattern/,
      args: (fx) => baseArgs(fx, ['--exclude', '/']) },
    { name: 'a missing launcher', status: 1, message: /launcher .*launcher-gone does not exist/,
      args: (fx) => baseArgs({ ...fx, launcher: path.join(fx.root, 'launcher-gone') }) },
    { name: 'a launcher without execute permission', status: 1, message: /launcher .* is not an executable file/,
      setup: (fx) => fs.chmodSync(fx.launcher, 0o644), args: (fx) => baseArgs(fx) },
    { name: 'a launcher that is a folder', status: 1, message: /launcher .* is not an executable file/,
      args: (fx) => baseArgs({ ...fx, launcher: fx.app }) },
    { name: 'a missing runtime', status: 1, message: /runtime .*node-gone does not exist/,
      args: (fx) => baseArgs({ ...fx, runtime: path.join(fx.root, 'node-gone') }) },
    { name: 'a runtime without execute permission', status: 1, message: /runtime .* is not an executable file/,
      setup: (fx) => fs.chmodSync(fx.runtime, 0o644), args: (fx) => baseArgs(fx) },
    { name: 'no node on PATH and no --runtime', status: 1, message: /no node found on PATH/,
      env: { PATH: '/nonexistent' },
      args: (fx) => ['--launcher', fx.launcher, '--app', fx.app, '--version', '1.0.0', '--out', fx.out] },
    { name: 'a missing app folder', status: 1, message: /app folder .*app-gone does not exist/,
      args: (fx) => baseArgs(fx, ['--app', path.join(fx.root, 'app-gone')]) },
    { name: 'an app folder without desktop.js', status: 1,
      message: /has no desktop\.js at its top \(the launcher runs lib\/desktop\.js, the app folder's desktop\.js, whatever package\.json "main" says: add one beside package\.json that starts the app\)\n/,
      setup: (fx) => fs.unlinkSync(path.join(fx.app, 'desktop.js')), args: (fx) => baseArgs(fx) },
    { name: 'an app whose desktop.js is in lib/', status: 1,
      message: /has no desktop\.js at its top .*that starts the app, for example one line, import '\.\/lib\/desktop\.js' \(or require it\)\)/,
      setup: (fx) => {
        fs.unlinkSync(path.join(fx.app, 'desktop.js'));
        writeFile(path.join(fx.app, 'lib/desktop.js'), '');
      },
      args: (fx) => baseArgs(fx) },
    { name: 'an app whose desktop.js is a folder', status: 1, message: /has no desktop\.js/,
      setup: (fx) => {
        fs.unlinkSync(path.join(fx.app, 'desktop.js'));
        fs.mkdirSync(path.join(fx.app, 'desktop.js'));
      },
      args: (fx) => baseArgs(fx) },
    { name: 'an output path that is a file', status: 1, message: /exists and is not a folder/,
      setup: (fx) => fs.writeFileSync(fx.out, 'not a folder'), args: (fx) => baseArgs(fx) },
    { name: 'a dangling link', status: 1, message: /dangling link \S*\/app\/lib\/gone\.js -> \.\.\/nowhere\.js/,
      setup: (fx) => fs.symlinkSync('../nowhere.js', path.join(fx.app, 'lib/gone.js')),
      args: (fx) => baseArgs(fx) },
    { name: 'a link to a folder that holds the app', status: 1, message: /points to .*, which holds the app folder/,
      setup: (fx) => fs.symlinkSync('..', path.join(fx.app, 'up')),
      args: (fx) => baseArgs(fx) },
    // Found only while copying: the half-built bundle must go.
    { name: 'a FIFO in the app folder', status: 1, message: /is neither a file, a folder nor a symlink/,
      setup: (fx) => assert.equal(spawnSync('mkfifo', [path.join(fx.app, 'data/pipe')]).status, 0),
      args: (fx) => baseArgs(fx) },
    { name: 'the same FIFO with an existing output folder', status: 1,
      message: /is neither a file, a folder nor a symlink/,
      setup: (fx) => {
        assert.equal(spawnSync('mkfifo', [path.join(fx.app, 'data/pipe')]).status, 0);
        fs.mkdirSync(fx.out);
        fs.writeFileSync(path.join(fx.out, 'unrelated.txt'), 'mine');
      },
      args: (fx) => baseArgs(fx) },
  ];

  function snapshot(target) {
    if (!fs.existsSync(target)) return null;
    return fs.statSync(target).isDirectory() ? describeTree(target) : fs.readFileSync(target, 'utf8');
  }

  for (const c of cases) {
    it(`refuses ${c.name}`, async () => {
      const fx = makeFixture();
      c.setup?.(fx);
      const out = fx.out;
      const before = snapshot(out);
      const result = await runBuilder(c.args(fx), c.env);
      assert.equal(result.status, c.status, result.stderr);
      assert.match(result.stderr, c.message);
      assert.match(result.stderr, /^make-bundle: /);
      assert.equal(result.stdout.includes('built'), false);
      assert.deepEqual(snapshot(out), before, 'the output folder changed');
    });
  }

  it('refuses to overwrite an existing bundle without --force and leaves it alone', async () => {
    const fx = makeFixture();
    await buildOk(baseArgs(fx));
    const before = describeTree(fx.out);
    writeFile(path.join(fx.app, 'desktop.js'), 'console.log("other");\n');
    const result = await runBuilder(baseArgs(fx, ['--version', '9.9.9']));
    assert.equal(result.status, 1);
    assert.match(result.stderr, /Tavrin Ruziz\.app already exists \(use --force to replace it\)/);
    assert.deepEqual(describeTree(fx.out), before);
  });
});

// A full disk, as root: a tmpfs of 64 KiB mounted in a mount namespace of
// the builder's own, so nothing outside it sees the mount.
const canMount = process.getuid?.() === 0 && fs.existsSync('/usr/bin/unshare')
  ? false : 'needs root and unshare (a tmpfs in a mount namespace of its own)';
describe('make-bundle on a full disk', { skip: canMount }, () => {
  it('names the file it was writing and leaves nothing behind', () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'full-'));
    const disk = path.join(dir, 'disk');
    fs.mkdirSync(disk);
    const app = path.join(dir, 'app');
    writeFile(path.join(app, 'desktop.js'), 'console.log("full");\n');
    // A launcher larger than the disk.
    const launcher = path.join(dir, 'launcher');
    fs.writeFileSync(launcher, Buffer.alloc(1 << 20, 0x90), { mode: 0o755 });
    const result = spawnSync('/usr/bin/unshare', ['-m', '/bin/sh', '-c',
      'mount -t tmpfs -o size=64k tmpfs "$1" || exit 9; disk=$1; shift; "$@"; status=$?; echo "left: $(ls -A "$disk")"; exit $status',
      'sh', disk,
      process.execPath, BUILDER, '--platform', 'linux', '--launcher', launcher, '--runtime', process.execPath,
      '--app', app, '--version', '1.0.0', '--out', path.join(disk, 'out')], { encoding: 'utf8' });
    assert.equal(result.status, 1, result.stderr);
    assert.match(result.stderr, new RegExp(`^make-bundle: no space left on the device \\(ENOSPC\\) writing ${
      disk.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/out/\\.tavrin-bundle-\\w+/${BUNDLE}/Contents/MacOS/Tavrin Ruziz: ` +
      'make room there or give --out another folder\\n$'));
    // What the disk held when the builder had ended: not even --out, which
    // the build made.
    assert.match(result.stdout, /^left: $/m);
  });

  it('has zip-app name the zip it was writing', () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'full-zip-'));
    const disk = path.join(dir, 'disk');
    fs.mkdirSync(disk);
    // Random bytes: deflating them does not make them smaller.
    fs.mkdirSync(path.join(dir, 'App.app'));
    fs.writeFileSync(path.join(dir, 'App.app', 'big'), Buffer.from(Array.from({ length: 1 << 18 }, () => Math.random() * 256)));
    const zip = path.join(disk, 'App.zip');
    const result = spawnSync('/usr/bin/unshare', ['-m', '/bin/sh', '-c',
      'mount -t tmpfs -o size=64k tmpfs "$1" || exit 9; disk=$1; shift; "$@"; status=$?; echo "left: $(ls -A "$disk")"; exit $status',
      'sh', disk, process.execPath, path.join(PACKAGING, 'zip-app.mjs'), path.join(dir, 'App.app'), zip], { encoding: 'utf8' });
    assert.equal(result.status, 1, result.stderr);
    assert.match(result.stderr, new RegExp(`zip-app: no space left on the device \\(ENOSPC\\) writing ${zip.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\n$`));
    assert.match(result.stdout, /^left: $/m);
  });
});
