// The bundle builder on an app folder made the way a developer makes one with
// npm: a linked local package, a devDependency, the status package installed
// from this checkout, a .env with a secret, editor clutter, links, and builder
// options in package.json.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { devOnlyPaths } from '../../lib/app/dev-dependencies.mjs';
import { detectPackageManager, plugAndPlayProblem, wordsOf } from '../../lib/app/package-manager.mjs';
import { hostTarget, macTarget } from '../../lib/shared/target.mjs';
import { makeMatcher } from '../../lib/app/util/patterns.mjs';
import { findWorkspaceRoot, workspaceDependencies } from '../../lib/app/workspace.mjs';
import { createProgress } from '../../progress.mjs';
import { runMain } from '../../test-support/builder.mjs';
import { elfFile } from '../../test-support/foreign-binaries.mjs';

const PACKAGING = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SDK = path.join(PACKAGING, 'sdk');
const BUNDLE = 'Tavrin Ruziz.app';
const LIB = 'Contents/Resources/lib';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'app-folder-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function writeFile(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  fs.chmodSync(file, mode);
}

const writeJson = (file, value) => writeFile(file, JSON.stringify(value, null, 2) + '\n');

// npm without the network: every package here is a local folder or tarball.
function npm(args, cwd) {
  const result = spawnSync('npm', [...args, '--offline', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd, encoding: 'utf8',
    env: { ...process.env, npm_config_cache: path.join(scratch, 'npm-cache'), npm_config_update_notifier: 'false' },
  });
  assert.equal(result.status, 0, `npm ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}
const hasNpm = !spawnSync('npm', ['--version']).error;

async function runBuilder(args) {
  const result = await runMain(['--platform', 'linux', ...args], { ...process.env, SOURCE_DATE_EPOCH: '' });
  assert.equal(result.status, 0, `builder failed: ${result.stderr}`);
  return result;
}

// Relative path, type and (for links) text of every entry below root.
function listTree(root) {
  const out = [];
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const childRel = rel === '' ? name : `${rel}/${name}`;
      const st = fs.lstatSync(path.join(root, childRel));
      if (st.isSymbolicLink()) {
        out.push(`${childRel} -> ${fs.readlinkSync(path.join(root, childRel))}`);
      } else if (st.isDirectory()) {
        out.push(`${childRel}/`);
        walk(childRel);
      } else {
        out.push(`${childRel} ${fs.readFileSync(path.join(root, childRel), 'utf8').length}`);
      }
    }
  };
  walk('');
  return out;
}

function plistString(bundle, key) {
  const xml = fs.readFileSync(path.join(bundle, 'Contents/Info.plist'), 'utf8');
  return xml.match(new RegExp(`<key>${key}</key>\\s*<string>([^<]*)</string>`))?.[1];
}

// The items a message lists under `head`, one a line.
function listedUnder(stdout, head) {
  const lines = stdout.split('\n');
  const at = lines.findIndex((l) => l.startsWith(head));
  if (at === -1) return null;
  const items = [];
  for (const line of lines.slice(at + 1)) {
    if (!line.startsWith('make-bundle:   ')) break;
    items.push(line.slice('make-bundle:   '.length));
  }
  return items;
}

const stampOf = (bundle) => JSON.parse(fs.readFileSync(path.join(bundle, 'Contents/Resources/ruziz-build.json'), 'utf8'));

describe('an app folder made with npm', { skip: !hasNpm && 'npm is not installed' }, () => {
  const root = path.join(scratch, 'project');
  const app = path.join(root, 'app');
  const launcher = path.join(root, 'launcher');
  let lib;
  let result;

  before(async () => {
    writeFile(launcher, '#!/bin/sh\nexit 0\n', 0o755);
    // A local package beside the app: npm links it, pointing outside the app.
    writeJson(path.join(root, 'shared/package.json'), { name: 'shared', version: '0.1.0', main: 'index.js' });
    writeFile(path.join(root, 'shared/index.js'), 'module.exports = require("./lib/greeting.js");\n');
    writeFile(path.join(root, 'shared/lib/greeting.js'), 'module.exports = "hello from shared";\n');
    // A development tool, installed from a tarball like one from a registry.
    writeJson(path.join(root, 'devtool/package.json'),
      { name: 'devtool', version: '2.0.0', bin: { devtool: 'cli.js' } });
    writeFile(path.join(root, 'devtool/cli.js'), '#!/usr/bin/env node\n' + '// big\n'.repeat(1000), 0o755);
    npm(['pack', './devtool'], root);

    writeJson(path.join(app, 'package.json'), {
      name: 'npm-app', version: '2.4.0-beta.3', private: true,
      tavrin: { identifier: 'com.example.npm-app', exclude: ['docs/'], include: ['.env.example'] },
    });
    writeFile(path.join(app, 'desktop.js'), [
      'const { reportReady } = require("tavrin-ready");',
      'console.log(require("shared"), require("./settings/default.json").port);',
      'reportReady();',
      '',
    ].join('\n'));
    writeFile(path.join(app, 'settings/default.json'), '{"port": 8080}\n');
    fs.symlinkSync('settings/default.json', path.join(app, 'config.json'));
    writeFile(path.join(app, 'assets-v2/logo.txt'), 'logo\n');
    fs.mkdirSync(path.join(app, 'assets'));
    fs.symlinkSync('../assets-v2', path.join(app, 'assets/current'));
    writeFile(path.join(app, '.env'), 'API_TOKEN=secret\n');
    writeFile(path.join(app, '.env.example'), 'API_TOKEN=\n');
    writeFile(path.join(app, '.DS_Store'), 'clutter');
    writeFile(path.join(app, 'desktop.js~'), 'backup');
    writeFile(path.join(app, '.vscode/settings.json'), '{}');
    writeFile(path.join(app, 'docs/guide.md'), '# guide\n');
    writeFile(path.join(app, 'logs/debug.log'), 'noise\n');
    writeFile(path.join(app, 'logs/keep.txt'), 'kept\n');
    // Version control's and npm's own files; the .gitkeep keeps its folder.
    writeFile(path.join(app, '.gitignore'), 'node_modules/\n');
    writeFile(path.join(app, '.npmrc'), '//registry.example/:_authToken=secret-token\n');
    writeFile(path.join(app, 'uploads/.gitkeep'), '');
    // A dangling link in a left-out folder stops nothing.
    fs.symlinkSync('../nowhere', path.join(app, 'docs/broken'));

    npm(['install', '../shared', SDK], app);
    npm(['install', '--save-dev', '../devtool-2.0.0.tgz'], app);
    assert.ok(fs.lstatSync(path.join(app, 'node_modules/shared')).isSymbolicLink(), 'npm should link shared');
    assert.ok(fs.lstatSync(path.join(app, 'node_modules/.bin/devtool')).isSymbolicLink());

    // Built twice into a folder inside the app: the second build must not
    // take the first bundle along. The launcher stands in for the runtime
    // too; the app is run below with this machine's node.
    const args = ['--launcher', launcher, '--runtime', launcher, '--app', app,
      '--out', path.join(app, 'dist'), '--exclude', '*.log'];
    await runBuilder(args);
    result = await runBuilder([...args, '--force']);
    lib = path.join(app, 'dist', BUNDLE, LIB);
  });

  it('leaves out secrets, clutter, excluded patterns, devDependencies and the output', () => {
    const tree = listTree(lib);
    const names = tree.map((line) => line.split(' ')[0].replace(/\/$/, ''));
    for (const gone of ['.env', '.DS_Store', 'desktop.js~', '.vscode', 'docs', 'logs/debug.log', 'dist',
      'node_modules/devtool', 'node_modules/.bin/devtool', '.gitignore', '.npmrc', 'package-lock.json',
      'node_modules/.package-lock.json']) {
      assert.ok(!names.includes(gone), `${gone} was copied`);
    }
    for (const kept of ['.env.example', 'logs/keep.txt', 'desktop.js', 'package.json', 'uploads/.gitkeep']) {
      assert.ok(names.includes(kept), `${kept} is missing`);
    }
    assert.ok(!tree.some((line) => line.includes('secret')));
  });

  it('says what it left out and why, one item a line', () => {
    const under = (head) => listedUnder(result.stdout, `make-bundle: ${head}`);
    assert.deepEqual(under('left out by default'), ['.DS_Store', '.gitignore', '.vscode', 'desktop.js~']);
    assert.match(result.stdout, /make-bundle: left out \.env, [^\n]*environment settings, where secrets live [^\n]*: --include \/\.env ships it\n/);
    assert.match(result.stdout, /make-bundle: left out \.npmrc, [^\n]*--include \/\.npmrc ships it\n/);
    assert.deepEqual(under('left out as package managers\' own files'), ['node_modules/.package-lock.json', 'package-lock.json']);
    assert.deepEqual(under('left out by --exclude'), ['docs', 'logs/debug.log']);
    assert.deepEqual(under('left out as devDependencies'), ['node_modules/devtool']);
    assert.deepEqual(under('left out as links to what was left out'), ['node_modules/.bin/devtool']);
    // The second build found the first one's bundle in --out, inside the app.
    assert.deepEqual(under('left out as app bundles of earlier builds'), ['dist/Tavrin Ruziz.app']);
  });

  it('copies the local packages that npm links to outside the app as their content', () => {
    for (const [name, source] of [['shared', path.join(root, 'shared')], ['tavrin-ready', SDK]]) {
      const copy = path.join(lib, 'node_modules', name);
      assert.ok(fs.lstatSync(copy).isDirectory(), `${name} is still a link`);
      assert.deepEqual(listTree(copy), listTree(source));
    }
    const copied = listedUnder(result.stdout, 'make-bundle: copied the local packages that links lead to out of the app folder:');
    assert.deepEqual(copied.map((item) => item.split(' (')[0]), ['node_modules/shared', 'node_modules/tavrin-ready']);
    assert.ok(copied.includes('node_modules/shared ("file:../shared")'), copied.join('\n'));
  });

  it('keeps links that stay inside the app as links', () => {
    assert.equal(fs.readlinkSync(path.join(lib, 'config.json')), 'settings/default.json');
    assert.equal(fs.readlinkSync(path.join(lib, 'assets/current')), '../assets-v2');
  });

  it('takes options and the version from package.json', () => {
    const bundle = path.dirname(path.dirname(path.dirname(lib)));
    assert.equal(plistString(bundle, 'CFBundleIdentifier'), 'com.example.npm-app');
    assert.equal(plistString(bundle, 'CFBundleShortVersionString'), '2.4.0');
    assert.equal(plistString(bundle, 'CFBundleVersion'), '2.4.0');
    assert.equal(stampOf(bundle).version, '2.4.0-beta.3');
    assert.match(result.stdout, /from package\.json: identifier, exclude, include, version/);
    assert.match(result.stdout, /version 2\.4\.0-beta\.3: Info\.plist gets 2\.4\.0/);
  });

  it('holds what the app needs to run', () => {
    const status = path.join(scratch, 'status.json');
    const run = spawnSync(process.execPath, [path.join(lib, 'desktop.js')],
      { cwd: scratch, encoding: 'utf8', env: { ...process.env, TAVRIN_DESKTOP_READY_FILE: status } });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, 'hello from shared 8080\n');
    assert.deepEqual(JSON.parse(fs.readFileSync(status, 'utf8')), { ready: true });
  });

  it('lets flags win over package.json and --include bring back a default exclusion', async () => {
    const out = path.join(root, 'flags');
    const again = await runBuilder(['--launcher', launcher, '--runtime', launcher, '--app', app,
      '--out', out, '--identifier', 'org.flag.wins', '--version', '3.0.0', '--include', '.env',
      '--exclude', 'assets-v2']);
    const bundle = path.join(out, BUNDLE);
    assert.equal(plistString(bundle, 'CFBundleIdentifier'), 'org.flag.wins');
    assert.equal(plistString(bundle, 'CFBundleShortVersionString'), '3.0.0');
    assert.equal(stampOf(bundle).version, '3.0.0');
    assert.doesNotMatch(again.stdout, /Info\.plist gets/);
    const names = listTree(path.join(bundle, LIB)).map((line) => line.split(' ')[0]);
    assert.ok(names.includes('.env'), '--include .env');
    assert.ok(names.includes('.env.example'), 'the include from package.json adds to the flag');
    assert.ok(!names.includes('docs/'), 'the exclude from package.json still holds');
    // The link into a left-out folder goes too, rather than dangle.
    assert.ok(!names.some((n) => n.startsWith('assets-v2') || n.startsWith('assets/current')), names.join('\n'));
    assert.deepEqual(listedUnder(again.stdout, 'make-bundle: left out as links to what was left out'),
      ['assets/current', 'node_modules/.bin/devtool']);
  });
});

describe('what never ships', () => {
  // An app folder with earlier output, a compiled add-on and devDependencies
  // that npm marked in its hidden lockfile only.
  const root = path.join(scratch, 'never');
  const app = path.join(root, 'app');
  const lib = path.join(root, 'out', BUNDLE, LIB);
  const addon = 'node_modules/addon';
  let result;

  before(async () => {
    writeFile(path.join(root, 'launcher'), '#!/bin/sh\nexit 0\n', 0o755);
    writeJson(path.join(app, 'package.json'), { version: '1.0.0', tavrin: { out: 'release' } });
    writeFile(path.join(app, 'desktop.js'), 'require("addon");\n');
    // A bundle that an earlier --out dist left, and what the configured
    // output folder holds; --out below points elsewhere.
    writeFile(path.join(app, 'dist/Tavrin Ruziz.app/Contents/Info.plist'), '<plist/>');
    writeFile(path.join(app, 'dist/notes.txt'), 'kept\n');
    writeFile(path.join(app, 'release/Tavrin-Ruziz-0.9.0.zip'), 'old release');
    writeFile(path.join(app, 'docs/Guide.app/readme.txt'), 'a folder so named, no bundle');
    // What node-gyp leaves after compiling an add-on.
    const files = {
      'package.json': '{"name":"addon","main":"lib/index.js"}', 'binding.gyp': '{}', 'lib/index.js': '',
      'src/addon.cc': '', 'src/addon.h': '', 'deps/zlib/zlib.c': '', 'deps/zlib/zlib.gyp': '', 'deps/download.js': '',
      'build/Makefile': '', 'build/config.gypi': '', 'build/addon.target.mk': '', 'build/Release/addon.node': 'binary',
      'build/Release/libhelper.dylib': 'binary', 'build/Release/addon.a': '',
      'build/Release/obj.target/addon.node': 'binary', 'build/Release/obj.target/addon/src/addon.o': '',
      'build/Release/.deps/Release/addon.node.d': '',
    };
    for (const [rel, text] of Object.entries(files)) writeFile(path.join(app, addon, rel), text);
    // node-gyp links the build machine's python here.
    fs.mkdirSync(path.join(app, addon, 'build/node_gyp_bins'));
    fs.symlinkSync(process.execPath, path.join(app, addon, 'build/node_gyp_bins/python3'));
    // Sources of a package without binding.gyp (koffi ships its src/ so) are as dead.
    writeFile(path.join(app, 'node_modules/plain/src/plain.c'), 'int x;\n');
    writeFile(path.join(app, 'node_modules/plain/index.js'), '');
    // What some apps read at run time: kept, and weighed.
    writeFile(path.join(app, 'node_modules/plain/index.js.map'), '{}');
    writeFile(path.join(app, 'node_modules/plain/index.d.ts'), 'export {};\n');
    writeFile(path.join(app, 'node_modules/plain/test/plain.test.js'), '// test\n');
    // Yarn 2+'s own state: zips for every platform, the install state.
    writeFile(path.join(app, '.yarn/cache/left-pad-npm-1.3.0-abc.zip'), 'zip');
    writeFile(path.join(app, '.yarn/install-state.gz'), 'gz');
    writeFile(path.join(app, '.yarnrc.yml'), 'nodeLinker: node-modules\n');
    // devDependencies that leave their scope folder empty.
    writeFile(path.join(app, 'node_modules/@types/node/index.d.ts'), '');
    writeFile(path.join(app, 'node_modules/.bin/.keep'), '');
    fs.mkdirSync(path.join(app, 'empty-by-design'));
    writeJson(path.join(app, 'node_modules/.package-lock.json'), { lockfileVersion: 3, packages: {
      'node_modules/@types/node': { dev: true }, 'node_modules/addon': {}, 'node_modules/plain': {} } });
    result = await runBuilder(['--launcher', path.join(root, 'launcher'), '--runtime', path.join(root, 'launcher'),
      '--app', app, '--out', path.join(root, 'out')]);
  });

  it('leaves out earlier bundles, and only them, and says so', () => {
    const names = listTree(lib).map((line) => line.split(' ')[0]);
    assert.ok(!names.some((n) => n.startsWith('dist/Tavrin')), names.join('\n'));
    // What else sits in an output folder, configured or not, is the app's.
    for (const kept of ['dist/notes.txt', 'release/Tavrin-Ruziz-0.9.0.zip', 'docs/Guide.app/readme.txt']) {
      assert.ok(names.includes(kept), `${kept} is missing`);
    }
    assert.deepEqual(listedUnder(result.stdout, 'make-bundle: left out as app bundles of earlier builds'),
      ['dist/Tavrin Ruziz.app']);
    assert.doesNotMatch(result.stdout, /output folder/);
  });

  it('keeps of a compiled add-on only what loads, and says each kind left out once, with a count and size', () => {
    assert.deepEqual(listTree(path.join(lib, addon)), [
      'build/', 'build/Release/', 'build/Release/addon.node 6', 'build/Release/libhelper.dylib 6',
      'deps/', 'deps/download.js 0', 'lib/', 'lib/index.js 0', 'package.json 38',
    ]);
    assert.deepEqual(listTree(path.join(lib, 'node_modules/plain')),
      ['index.d.ts 11', 'index.js 0', 'index.js.map 2', 'test/', 'test/plain.test.js 8']);
    const lines = result.stdout.split('\n');
    assert.ok(lines.includes('make-bundle: left out C and C++ sources and headers of packages, never loaded at run ' +
      'time: 4 files (7 B), node_modules/addon/deps/zlib/zlib.c, node_modules/addon/src/addon.cc, node_modules/addon/src/addon.h ' +
      'and 1 more'), result.stdout);
    const build = lines.find((l) => l.includes('build files of packages')) ?? '';
    // binding.gyp, zlib.gyp, Makefile, config.gypi, addon.target.mk, addon.a,
    // and the two files of obj.target and one of .deps; the python link is no file.
    assert.match(build, /^make-bundle: left out build files of packages \(makefiles, \*\.gyp, objects, node-gyp's build\/ but its binaries\), never loaded at run time: 9 files \(8 B\), node_modules\/addon\/binding\.gyp, /);
  });

  it('weighs what some apps read at run time and names the setting that leaves it out', () => {
    assert.ok(result.stdout.includes('make-bundle: kept what some apps read at run time, in packages: source maps (1 file, 2 B), ' +
      'type declarations (1 file, 11 B), test folders (1 folder, 8 B); if this app does not, "exclude": ["node_modules/**/*.map",' +
      '"node_modules/**/*.d.ts","node_modules/**/*.d.mts","node_modules/**/*.d.cts","node_modules/*/**/test/",' +
      '"node_modules/*/**/tests/","node_modules/*/**/__tests__/"] in the "tavrin" object of package.json leaves them out'),
    result.stdout);
  });

  it('leaves out Yarn\'s and npm\'s own state, and Yarn\'s settings, where tokens live', () => {
    for (const gone of ['.yarn', '.yarnrc.yml', 'node_modules/.package-lock.json']) {
      assert.ok(!fs.existsSync(path.join(lib, gone)), `${gone} was copied`);
    }
    assert.deepEqual(listedUnder(result.stdout, 'make-bundle: left out as package managers\' own files'),
      ['.yarn', 'node_modules/.package-lock.json']);
    assert.match(result.stdout, /left out \.yarnrc\.yml, Yarn's settings, where registry tokens live \(npmAuthToken\): --include \/\.yarnrc\.yml ships it\n/);
  });

  it('drops folders that devDependencies emptied, not those empty in the app', () => {
    const names = listTree(lib).map((line) => line.split(' ')[0]);
    assert.ok(!names.includes('node_modules/@types/'), names.join('\n'));
    assert.ok(names.includes('node_modules/.bin/'));
    assert.ok(names.includes('empty-by-design/'));
    assert.deepEqual(listedUnder(result.stdout, 'make-bundle: left out as devDependencies (from node_modules/.package-lock.json)'),
      ['node_modules/@types/node']);
  });
});

describe('an output folder inside the app', () => {
  // app/desktop.js loads dist/main.js, as a TypeScript app compiled by tsc.
  const cases = [
    { name: 'holding only earlier bundles is fine; the bundles stay out', out: 'out',
      files: { 'out/Old Name.app/Contents/Info.plist': '<plist/>' },
      status: 0, stdout: /left out as app bundles of earlier builds:\nmake-bundle:   out\/Old Name\.app\n/ },
    { name: 'that does not exist yet is fine', out: 'out', files: {}, status: 0, stdout: /built / },
    { name: 'holding the app\'s compiled code is refused, never dropped', out: 'dist',
      files: { 'dist/main.js': '', 'dist/main.js.map': '' }, status: 1,
      stderr: /--out \S+\/app\/dist is a folder the app ships \(dist\/main\.js, dist\/main\.js\.map\): give an output folder outside the app folder, such as --out \S+\/app-bundle, or leave it out with --exclude \/dist if the app does not need it/ },
    { name: 'that the developer left out is fine', out: 'dist', files: { 'dist/old.txt': '' }, args: ['--exclude', '/dist'],
      status: 0, stdout: /left out by --exclude:\nmake-bundle:   dist\n/ },
    { name: 'that is the app folder itself is refused', out: '.', files: {}, status: 1,
      stderr: /--out \S+\/app is the app folder itself: give an output folder outside the app folder/ },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const root = fs.mkdtempSync(path.join(scratch, 'out-'));
      const app = path.join(root, 'app');
      writeFile(path.join(root, 'launcher'), '#!/bin/sh\n', 0o755);
      writeFile(path.join(app, 'desktop.js'), 'require("./dist/main.js");\n');
      for (const [rel, text] of Object.entries(c.files)) writeFile(path.join(app, rel), text);
      const out = path.join(app, c.out);
      const run = await runMain(['--platform', 'linux', '--launcher', path.join(root, 'launcher'),
        '--runtime', path.join(root, 'launcher'), '--app', app, '--version', '1.0.0', '--out', out, ...(c.args ?? [])]);
      assert.equal(run.status, c.status, run.stderr);
      if (c.stdout) assert.match(run.stdout, c.stdout);
      if (c.stderr) assert.match(run.stderr, c.stderr);
      const lib = path.join(out, BUNDLE, LIB);
      assert.equal(fs.existsSync(lib), c.status === 0);
      if (c.status === 0) assert.ok(!fs.readdirSync(lib).includes(c.out), 'the output folder shipped');
    });
  }
});

describe('a workspace of an npm monorepo', { skip: !hasNpm && 'npm is not installed' }, () => {
  const root = path.join(scratch, 'mono');
  const desk = path.join(root, 'apps/desk');
  const launcher = path.join(scratch, 'mono-launcher');
  const args = (out) => ['--launcher', launcher, '--runtime', launcher, '--app', desk, '--out', out];

  before(() => {
    writeFile(launcher, '#!/bin/sh\nexit 0\n', 0o755);
    // Packages as a registry would serve them: tarballs, so npm hoists them.
    const pack = (name, files, pkg = {}) => {
      const dir = path.join(root, 'src', name);
      writeJson(path.join(dir, 'package.json'), { name, version: '1.0.0', ...pkg });
      for (const [rel, text] of Object.entries(files)) writeFile(path.join(dir, rel), text);
      npm(['pack', dir, '--pack-destination', path.join(root, 'tarballs')], root);
      return `file:../../tarballs/${name}-1.0.0.tgz`;
    };
    fs.mkdirSync(path.join(root, 'tarballs'), { recursive: true });
    const leaf = pack('leaf', { 'index.js': 'module.exports = "leaf";\n' });
    const mid = pack('mid', { 'index.js': 'module.exports = "mid+" + require("leaf");\n' },
      { dependencies: { leaf: leaf.replace('../../', '../') } });
    const tool = pack('tool', { 'index.js': '// a development tool\n' });
    writeJson(path.join(root, 'package.json'), { name: 'mono', private: true, workspaces: ['apps/*', 'packages/*'] });
    writeJson(path.join(root, 'packages/shared/package.json'),
      { name: '@acme/shared', version: '1.0.0', dependencies: { mid }, devDependencies: { tool } });
    writeFile(path.join(root, 'packages/shared/index.js'), 'module.exports = "shared+" + require("mid");\n');
    writeJson(path.join(desk, 'package.json'), {
      name: 'desk', version: '1.0.0', private: true,
      dependencies: { '@acme/shared': '1.0.0', 'tavrin-ready': `file:${path.relative(desk, SDK)}` },
      devDependencies: { tool },
    });
    writeFile(path.join(desk, 'desktop.js'),
      'console.log(require("@acme/shared"));\nrequire("tavrin-ready").reportReady();\n');
    npm(['install'], root);
    assert.ok(fs.existsSync(path.join(root, 'node_modules/leaf')), 'npm should hoist leaf to the root');
    assert.ok(!fs.existsSync(path.join(desk, 'node_modules/mid')));
  });

  it('gets its production dependencies from above it and runs when built elsewhere', async () => {
    const out = path.join(scratch, 'mono-out');
    const run = await runBuilder(args(out));
    assert.match(run.stdout, /the app is a workspace of \S+mono: it gets the 4 packages its dependencies reach/);
    const lib = path.join(out, BUNDLE, LIB);
    const names = listTree(path.join(lib, 'node_modules')).map((line) => line.split(' ')[0]);
    for (const name of ['@acme/shared/', 'mid/', 'leaf/', 'tavrin-ready/']) assert.ok(names.includes(name), names.join('\n'));
    assert.ok(!names.some((n) => n.startsWith('tool')), 'a devDependency shipped');
    // Nothing above the bundle to fall back on: a copy in a bare folder.
    const bare = fs.mkdtempSync(path.join(os.tmpdir(), 'bare-'));
    try {
      fs.cpSync(lib, path.join(bare, 'lib'), { recursive: true, verbatimSymlinks: true });
      const status = path.join(bare, 'status.json');
      const ran = spawnSync(process.execPath, [path.join(bare, 'lib/desktop.js')],
        { cwd: bare, encoding: 'utf8', env: { ...process.env, TAVRIN_DESKTOP_READY_FILE: status } });
      assert.equal(ran.status, 0, ran.stderr);
      assert.equal(ran.stdout, 'shared+mid+leaf\n');
    } finally {
      fs.rmSync(bare, { recursive: true, force: true });
    }
  });

  it('refuses, naming the package, when a dependency is installed nowhere', async () => {
    fs.renameSync(path.join(root, 'node_modules/leaf'), path.join(root, 'leaf-aside'));
    try {
      const out = path.join(scratch, 'mono-missing');
      const run = await runMain(['--platform', 'linux', ...args(out)]);
      assert.equal(run.status, 1, run.stderr);
      assert.equal(run.stderr, `make-bundle: the app is a workspace of ${root}, and these packages it needs are installed ` +
        `nowhere there:\nmake-bundle:   leaf (needed by mid)\nmake-bundle: run npm install (in ${root})\n`);
      assert.ok(!fs.existsSync(out));
    } finally {
      fs.renameSync(path.join(root, 'leaf-aside'), path.join(root, 'node_modules/leaf'));
    }
  });
});

describe('workspace dependencies, as npm lays them out', () => {
  // root/package.json names apps/*; each case adds packages: { rel: package.json }.
  const layout = (packages) => {
    const root = fs.mkdtempSync(path.join(scratch, 'ws-'));
    writeJson(path.join(root, 'package.json'), { private: true, workspaces: { packages: ['apps/*'] } });
    for (const [rel, pkg] of Object.entries(packages)) writeJson(path.join(root, rel, 'package.json'), pkg);
    return { root, app: path.join(root, 'apps/desk') };
  };
  const cases = [
    { name: 'an optional or peer dependency installed nowhere is no fault',
      packages: {
        'apps/desk': { dependencies: { a: '1' }, optionalDependencies: { fsevents: '2' }, peerDependencies: { react: '18' } },
        'node_modules/a': { name: 'a' },
      },
      hoisted: ['node_modules/a'], missing: [], clashes: [] },
    { name: 'a package nested under a hoisted one comes along with it',
      packages: {
        'apps/desk': { dependencies: { a: '1' } },
        'node_modules/a': { name: 'a', dependencies: { b: '2' } },
        'node_modules/a/node_modules/b': { name: 'b', version: '2.0.0' },
        'node_modules/b': { name: 'b', version: '1.0.0' },
      },
      hoisted: ['node_modules/a'], missing: [], clashes: [] },
    { name: 'a hoisted package needing another version of one the app holds',
      packages: {
        'apps/desk': { dependencies: { a: '1', b: '2' } },
        'apps/desk/node_modules/b': { name: 'b', version: '2.0.0' },
        'node_modules/a': { name: 'a', dependencies: { b: '1' } },
        'node_modules/b': { name: 'b', version: '1.0.0' },
      },
      hoisted: ['node_modules/a'], missing: [], clashes: [/^b \(\S+apps\/desk\/node_modules\/b and \S+\/node_modules\/b\)$/] },
    { name: 'a required package installed nowhere, named with who needs it',
      packages: {
        'apps/desk': { dependencies: { '@s/a': '1' } },
        'node_modules/@s/a': { name: '@s/a', dependencies: { gone: '1' } },
      },
      hoisted: ['node_modules/@s/a'], missing: ['gone (needed by @s/a)'], clashes: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { root, app } = layout(c.packages);
      assert.equal(findWorkspaceRoot(app), fs.realpathSync(root));
      const got = workspaceDependencies({ app, root: fs.realpathSync(root) });
      assert.deepEqual(got.hoisted.map((h) => h.rel), c.hoisted);
      assert.deepEqual(got.missing, c.missing);
      assert.equal(got.clashes.length, c.clashes.length, got.clashes.join());
      c.clashes.forEach((re, i) => assert.match(got.clashes[i], re));
    });
  }

  it('takes a folder for no workspace root when its workspaces do not name the app', () => {
    const { app } = layout({ 'apps/desk': {} });
    writeJson(path.join(app, '..', '..', 'package.json'), { workspaces: ['packages/*'] });
    assert.equal(findWorkspaceRoot(app), null);
  });
});

describe('builder options in package.json', () => {
  const fixture = (pkg) => {
    const dir = fs.mkdtempSync(path.join(scratch, 'config-'));
    writeFile(path.join(dir, 'launcher'), '#!/bin/sh\n', 0o755);
    writeFile(path.join(dir, 'app/desktop.js'), '');
    writeFile(path.join(dir, 'app/package.json'), typeof pkg === 'string' ? pkg : JSON.stringify(pkg));
    return dir;
  };
  const cases = [
    { name: 'an unknown key', pkg: { tavrin: { colour: 'red' } }, message: /"tavrin" has "colour", which is not a builder option/ },
    { name: 'a key that only a flag may give', pkg: { tavrin: { app: '.' } }, message: /"tavrin" has "app"/ },
    { name: 'a list where a text belongs', pkg: { tavrin: { identifier: ['a.b'] } }, message: /"tavrin"\.identifier must be a text/ },
    { name: 'a number in a pattern list', pkg: { tavrin: { exclude: [1] } }, message: /"tavrin"\.exclude must be a text or a list of texts/ },
    { name: '"tavrin" that is not an object', pkg: { tavrin: 'yes' }, message: /"tavrin" must be an object/ },
    { name: 'a version that is not X.Y.Z', pkg: { version: '1.2' }, message: /the version from package\.json must look like X\.Y\.Z/ },
    { name: 'a package.json that is not JSON', pkg: '{ nope', message: /package\.json is not JSON/ },
  ];
  for (const c of cases) {
    it(`refuses ${c.name}`, async () => {
      const dir = fixture(c.pkg);
      const run = await runMain(['--platform', 'linux', '--launcher', path.join(dir, 'launcher'),
        '--app', path.join(dir, 'app'), '--out', path.join(dir, 'out')]);
      assert.equal(run.status, 2, run.stderr);
      assert.match(run.stderr, c.message);
      assert.ok(!fs.existsSync(path.join(dir, 'out')));
    });
  }

  it('resolves paths in package.json against the app folder', async () => {
    const dir = fixture({ version: '1.0.0', tavrin: { launcher: '../launcher', out: '../from-config' } });
    // From another working folder, which the paths must not be taken against.
    const cwd = process.cwd();
    process.chdir(scratch);
    let run;
    try {
      run = await runMain(['--platform', 'linux', '--app', path.join(dir, 'app')]);
    } finally {
      process.chdir(cwd);
    }
    assert.equal(run.status, 0, run.stderr);
    assert.ok(fs.existsSync(path.join(dir, 'from-config', BUNDLE, 'Contents/Info.plist')));
  });
});

describe('patterns', () => {
  // [pattern, relative path, is a folder, matches]
  const cases = [
    ['.env', '.env', false, true],
    ['.env', 'server/.env', false, true],
    ['.env', '.envrc', false, false],
    ['.env.*', '.env.local', false, true],
    ['*.log', 'logs/a/debug.log', false, true],
    ['*.log', 'debug.log.txt', false, false],
    ['*~', 'lib/index.js~', false, true],
    ['docs/*.md', 'docs/guide.md', false, true],
    ['docs/*.md', 'docs/deep/guide.md', false, false],
    ['docs/*.md', 'other/docs/guide.md', false, false],
    ['/docs', 'docs', true, true],
    ['docs/**/*.md', 'docs/guide.md', false, true],
    ['docs/**/*.md', 'docs/a/b/guide.md', false, true],
    ['**/fixtures', 'test/unit/fixtures', true, true],
    ['build/', 'build', true, true],
    ['build/', 'build', false, false],
    ['file?.txt', 'file1.txt', false, true],
    ['file?.txt', 'file10.txt', false, false],
    ['a+b(c).js', 'a+b(c).js', false, true],
    ['a+b(c).js', 'aab(c).js', false, false],
  ];
  for (const [pattern, rel, isDir, want] of cases) {
    it(`${pattern} ${want ? 'matches' : 'does not match'} ${rel}${isDir ? '/' : ''}`, () => {
      assert.equal(makeMatcher([pattern])(rel, isDir) === pattern, want);
    });
  }
});

describe('devDependencies from package-lock.json', () => {
  const cases = [
    { name: 'no lockfile', lock: undefined, rels: [], note: false },
    { name: 'marks of npm 7 and later, nested and linked packages included',
      lock: { lockfileVersion: 3, packages: {
        '': { devDependencies: { tool: '1', local: 'file:../local' } },
        'node_modules/tool': { dev: true },
        'node_modules/tool/node_modules/helper': { dev: true },
        'node_modules/runtime-dep': {},
        'node_modules/optional-in-dev': { devOptional: true },
        'node_modules/local': { resolved: '../local', link: true },
        '../local': { dev: true },
      } },
      rels: ['node_modules/local', 'node_modules/tool', 'node_modules/tool/node_modules/helper'], note: false },
    { name: 'a lockfile of npm 6', lock: { lockfileVersion: 1, dependencies: { tool: { dev: true } } },
      rels: [], note: true },
    { name: 'npm\'s hidden lockfile when package-lock.json is missing',
      hidden: { lockfileVersion: 3, packages: { 'node_modules/tool': { dev: true }, 'node_modules/dep': {} } },
      rels: ['node_modules/tool'], note: false },
    { name: 'nothing, with devDependencies installed', devDependencies: { tool: '1' }, rels: [], note: true },
  ];
  for (const c of cases) {
    it(`reads ${c.name}`, () => {
      const dir = fs.mkdtempSync(path.join(scratch, 'lock-'));
      if (c.lock !== undefined) writeJson(path.join(dir, 'package-lock.json'), c.lock);
      if (c.hidden !== undefined) writeJson(path.join(dir, 'node_modules/.package-lock.json'), c.hidden);
      if (c.devDependencies !== undefined) {
        writeJson(path.join(dir, 'package.json'), { devDependencies: c.devDependencies });
        fs.mkdirSync(path.join(dir, 'node_modules/tool'), { recursive: true });
      }
      const got = devOnlyPaths(dir);
      assert.deepEqual([...got.rels].sort(), c.rels);
      assert.equal(got.note !== undefined, c.note);
    });
  }
});

// A tree laid out as pnpm installs it: every package in
// node_modules/.pnpm/NAME@VERSION/node_modules/NAME, its dependencies links
// beside it, the app's direct dependencies links into there.
function pnpmTree(app, { packages, direct }) {
  writeFile(path.join(app, 'node_modules/.modules.yaml'), 'layoutVersion: 5\n');
  for (const { name, version, deps = {}, files = {} } of packages) {
    const home = path.join(app, 'node_modules/.pnpm', `${name}@${version}`, 'node_modules');
    writeJson(path.join(home, name, 'package.json'), { name, version, dependencies: deps });
    for (const [rel, text] of Object.entries(files)) writeFile(path.join(home, name, rel), text);
    for (const [dep, depVersion] of Object.entries(deps)) {
      fs.symlinkSync(`../../${dep}@${depVersion}/node_modules/${dep}`, path.join(home, dep));
    }
  }
  for (const [name, version] of Object.entries(direct)) {
    fs.symlinkSync(`.pnpm/${name}@${version}/node_modules/${name}`, path.join(app, 'node_modules', name));
  }
}

const PNPM_LOCK = `lockfileVersion: '9.0'

importers:

  .:
    dependencies:
      debug:
        specifier: 4.4.0
        version: 4.4.0
    devDependencies:
      typescript:
        specifier: 5.6.3
        version: 5.6.3

packages:

  debug@4.4.0:
    resolution: {integrity: sha512-x}

  ms@2.1.3:
    resolution: {integrity: sha512-x}

  typescript@5.6.3:
    resolution: {integrity: sha512-x}

snapshots:

  debug@4.4.0:
    dependencies:
      ms: 2.1.3

  ms@2.1.3: {}

  typescript@5.6.3: {}
`;

describe('an app installed by pnpm', () => {
  const root = path.join(scratch, 'pnpm');
  const app = path.join(root, 'app');
  const launcher = path.join(root, 'launcher');
  const build = (out, extra = []) => runMain(['--platform', 'linux', '--launcher', launcher,
    '--runtime', launcher, '--app', app, '--version', '1.0.0', '--out', path.join(root, out), ...extra]);

  before(() => {
    writeFile(launcher, '#!/bin/sh\nexit 0\n', 0o755);
    writeJson(path.join(app, 'package.json'),
      { name: 'pnpm-app', dependencies: { debug: '4.4.0' }, devDependencies: { typescript: '5.6.3' } });
    writeFile(path.join(app, 'pnpm-lock.yaml'), PNPM_LOCK);
    writeFile(path.join(app, 'desktop.js'), 'console.log(require("debug"));\nrequire("tavrin-ready").reportReady();\n');
    pnpmTree(app, {
      packages: [
        { name: 'debug', version: '4.4.0', deps: { ms: '2.1.3' }, files: { 'index.js': 'module.exports = "debug+" + require("ms");\n' } },
        { name: 'ms', version: '2.1.3', files: { 'index.js': 'module.exports = "ms";\n' } },
        { name: 'typescript', version: '5.6.3', files: { 'lib/tsc.js': '// a compiler\n'.repeat(1000) } },
      ],
      direct: { debug: '4.4.0', typescript: '5.6.3' },
    });
    // pnpm's own links for packages that rely on hoisting.
    fs.mkdirSync(path.join(app, 'node_modules/.pnpm/node_modules'));
    fs.symlinkSync('../ms@2.1.3/node_modules/ms', path.join(app, 'node_modules/.pnpm/node_modules/ms'));
  });

  it('bundles its links, leaves out devDependencies by pnpm-lock.yaml, and runs', async () => {
    const run = await build('out');
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(listedUnder(run.stdout, 'make-bundle: left out as devDependencies (from pnpm-lock.yaml)'),
      ['node_modules/.pnpm/typescript@5.6.3', 'node_modules/typescript']);
    const lib = path.join(root, 'out', BUNDLE, LIB);
    const tree = listTree(path.join(lib, 'node_modules'));
    assert.ok(tree.includes('debug -> .pnpm/debug@4.4.0/node_modules/debug'), tree.join('\n'));
    assert.ok(tree.includes('.pnpm/debug@4.4.0/node_modules/ms -> ../../ms@2.1.3/node_modules/ms'), tree.join('\n'));
    assert.ok(!tree.some((line) => line.includes('typescript')), tree.join('\n'));
    const status = path.join(root, 'status.json');
    const ran = spawnSync(process.execPath, [path.join(lib, 'desktop.js')],
      { cwd: root, encoding: 'utf8', env: { ...process.env, TAVRIN_DESKTOP_READY_FILE: status } });
    assert.equal(ran.status, 0, ran.stderr);
    assert.equal(ran.stdout, 'debug+ms\n');
  });

  it('refuses to leave out what a package requires, naming who requires it', async () => {
    const run = await build('refused', ['--exclude', 'node_modules/.pnpm/ms@*']);
    assert.equal(run.status, 1, run.stdout);
    assert.equal(run.stderr, 'make-bundle: --exclude node_modules/.pnpm/ms@* leaves out ms, which debug requires ("dependencies"): ' +
      'the app would stop at "Cannot find module \'ms\'"; keep it, or, if the app does without it, name it in ' +
      '"allow-missing" of the "tavrin" object in package.json\n');
    assert.ok(!fs.existsSync(path.join(root, 'refused')));
  });
});

describe('an app in a pnpm workspace', () => {
  // apps/desktop needs @mono/shared (workspace:*), which needs canvas, whose
  // build for this machine pnpm installed beside it in the root's store.
  const root = path.join(scratch, 'pnpm-workspace');
  const app = path.join(root, 'apps/desktop');
  const native = `canvas-${process.platform}-${process.arch}`;
  const store = path.join(root, 'node_modules/.pnpm');
  const build = (out) => runMain(['--platform', 'linux', '--launcher', path.join(root, 'launcher'),
    '--runtime', path.join(root, 'launcher'), '--app', app, '--version', '1.0.0', '--out', path.join(root, out)]);

  before(() => {
    writeFile(path.join(root, 'launcher'), '#!/bin/sh\n', 0o755);
    writeFile(path.join(root, 'pnpm-workspace.yaml'), 'packages:\n  - apps/*\n  - packages/*\n');
    writeFile(path.join(root, 'node_modules/.modules.yaml'), 'layoutVersion: 5\n');
    writeFile(path.join(root, 'pnpm-lock.yaml'), `lockfileVersion: '9.0'
importers:
  .: {}
  apps/desktop:
    dependencies:
      '@mono/shared':
        specifier: workspace:*
        version: link:../../packages/shared
    devDependencies:
      typescript:
        specifier: 5.6.3
        version: 5.6.3
  packages/shared:
    dependencies:
      canvas:
        specifier: 0.1.0
        version: 0.1.0
    devDependencies:
      typescript:
        specifier: 5.6.3
        version: 5.6.3
packages:
  canvas@0.1.0:
    resolution: {integrity: sha512-x}
  ${native}@0.1.0:
    resolution: {integrity: sha512-x}
  typescript@5.6.3:
    resolution: {integrity: sha512-x}
snapshots:
  canvas@0.1.0:
    optionalDependencies:
      ${native}: 0.1.0
  ${native}@0.1.0:
    optional: true
  typescript@5.6.3: {}
`);
    const inStore = (entry, name) => path.join(store, entry, 'node_modules', name);
    writeJson(path.join(inStore('canvas@0.1.0', 'canvas'), 'package.json'),
      { name: 'canvas', version: '0.1.0', optionalDependencies: { [native]: '0.1.0' } });
    writeFile(path.join(inStore('canvas@0.1.0', 'canvas'), 'index.js'),
      'module.exports = require(`canvas-${process.platform}-${process.arch}`);\n');
    fs.symlinkSync(`../../${native}@0.1.0/node_modules/${native}`, inStore('canvas@0.1.0', native));
    writeJson(path.join(inStore(`${native}@0.1.0`, native), 'package.json'),
      { name: native, version: '0.1.0', os: [process.platform], cpu: [process.arch] });
    writeFile(path.join(inStore(`${native}@0.1.0`, native), 'index.js'), 'module.exports = "drawn";\n');
    writeJson(path.join(inStore('typescript@5.6.3', 'typescript'), 'package.json'), { name: 'typescript', version: '5.6.3' });

    writeJson(path.join(root, 'packages/shared/package.json'),
      { name: '@mono/shared', version: '1.0.0', dependencies: { canvas: '0.1.0' }, devDependencies: { typescript: '5.6.3' } });
    writeFile(path.join(root, 'packages/shared/index.js'), 'module.exports = require("canvas");\n');
    fs.mkdirSync(path.join(root, 'packages/shared/node_modules'), { recursive: true });
    fs.symlinkSync('../../../node_modules/.pnpm/canvas@0.1.0/node_modules/canvas', path.join(root, 'packages/shared/node_modules/canvas'));
    fs.symlinkSync('../../../node_modules/.pnpm/typescript@5.6.3/node_modules/typescript',
      path.join(root, 'packages/shared/node_modules/typescript'));

    writeJson(path.join(app, 'package.json'),
      { name: 'desktop', dependencies: { '@mono/shared': 'workspace:*' }, devDependencies: { typescript: '5.6.3' } });
    writeFile(path.join(app, 'desktop.js'), 'console.log(require("@mono/shared"));\nrequire("tavrin-ready").reportReady();\n');
    fs.mkdirSync(path.join(app, 'node_modules/@mono'), { recursive: true });
    fs.symlinkSync('../../../../packages/shared', path.join(app, 'node_modules/@mono/shared'));
    fs.symlinkSync('../../../node_modules/.pnpm/typescript@5.6.3/node_modules/typescript', path.join(app, 'node_modules/typescript'));
  });

  it('brings the store entries the app reaches, with the builds pnpm installed beside them, and runs', async () => {
    const run = await build('out');
    assert.equal(run.status, 0, run.stderr);
    const lib = path.join(root, 'out', BUNDLE, LIB);
    const tree = listTree(path.join(lib, 'node_modules'));
    assert.ok(tree.includes(`.pnpm/canvas@0.1.0/node_modules/${native} -> ../../${native}@0.1.0/node_modules/${native}`), tree.join('\n'));
    assert.ok(tree.includes('@mono/shared/node_modules/canvas -> ../../../.pnpm/canvas@0.1.0/node_modules/canvas'), tree.join('\n'));
    assert.ok(!tree.some((line) => line.includes('typescript')), tree.join('\n'));
    assert.match(run.stdout, /brought 2 entries of the workspace's package store into node_modules/);
    const ran = spawnSync(process.execPath, [path.join(lib, 'desktop.js')],
      { cwd: root, encoding: 'utf8', env: { ...process.env, TAVRIN_DESKTOP_READY_FILE: path.join(root, 'status.json') } });
    assert.equal(ran.status, 0, ran.stderr);
    assert.equal(ran.stdout, 'drawn\n');
  });

  it('without the build for this machine, says what to run in pnpm\'s words, at the workspace root', async () => {
    fs.rmSync(path.join(store, 'canvas@0.1.0/node_modules', native));
    try {
      const run = await build('refused');
      assert.equal(run.status, 1);
      assert.match(run.stderr, new RegExp(`canvas \\(node_modules/\\.pnpm/canvas@0\\.1\\.0/node_modules/canvas\\) has no build for Linux ` +
        `${process.arch}: its optional dependency ${native} is not installed; run pnpm install \\(in ${root}\\)`));
    } finally {
      fs.symlinkSync(`../../${native}@0.1.0/node_modules/${native}`, path.join(store, 'canvas@0.1.0/node_modules', native));
    }
  });
});

describe('an app in a bun workspace with isolated installs', () => {
  // bun keeps every package in the root's node_modules/.bun, and the app's
  // node_modules holds links into it; the root's package.json names the
  // workspaces, so only what the app's dependencies reach goes.
  it('brings the store entries it reaches, not its devDependencies, and runs', async () => {
    const root = path.join(scratch, 'bun-workspace');
    const app = path.join(root, 'apps/desktop');
    const store = path.join(root, 'node_modules/.bun');
    writeFile(path.join(root, 'launcher'), '#!/bin/sh\n', 0o755);
    writeJson(path.join(root, 'package.json'), { name: 'mono', private: true, workspaces: ['apps/*'] });
    for (const [entry, name, deps] of [['xxhash@1.0.0', 'xxhash', { helper: '1.0.0' }], ['helper@1.0.0', 'helper', {}],
      ['prettier@3.4.2', 'prettier', {}]]) {
      writeJson(path.join(store, entry, 'node_modules', name, 'package.json'), { name, version: entry.split('@')[1], dependencies: deps });
      writeFile(path.join(store, entry, 'node_modules', name, 'index.js'),
        `module.exports = ${Object.keys(deps).map((d) => `require("${d}") + `).join('')}"${name}";\n`);
      for (const dep of Object.keys(deps)) {
        fs.symlinkSync(`../../${dep}@1.0.0/node_modules/${dep}`, path.join(store, entry, 'node_modules', dep));
      }
    }
    writeJson(path.join(app, 'package.json'),
      { name: 'desktop', version: '1.0.0', dependencies: { xxhash: '1.0.0' }, devDependencies: { prettier: '3.4.2' } });
    writeFile(path.join(app, 'desktop.js'), 'console.log(require("xxhash"));\n');
    fs.mkdirSync(path.join(app, 'node_modules'));
    fs.symlinkSync('../../../node_modules/.bun/xxhash@1.0.0/node_modules/xxhash', path.join(app, 'node_modules/xxhash'));
    fs.symlinkSync('../../../node_modules/.bun/prettier@3.4.2/node_modules/prettier', path.join(app, 'node_modules/prettier'));
    assert.equal(detectPackageManager(app).workspace, root);
    const run = await runMain(['--platform', 'linux', '--launcher', path.join(root, 'launcher'),
      '--runtime', path.join(root, 'launcher'), '--app', app, '--out', path.join(root, 'out')]);
    assert.equal(run.status, 0, run.stderr);
    const lib = path.join(root, 'out', BUNDLE, LIB);
    const tree = listTree(path.join(lib, 'node_modules'));
    assert.ok(tree.includes('xxhash -> .bun/xxhash@1.0.0/node_modules/xxhash'), tree.join('\n'));
    assert.ok(!tree.some((line) => line.includes('prettier')), tree.join('\n'));
    const ran = spawnSync(process.execPath, [path.join(lib, 'desktop.js')], { encoding: 'utf8' });
    assert.equal(ran.stdout, 'helperxxhash\n', ran.stderr);
  });
});

describe('requirements after selection', () => {
  // The app requires a and c; a requires b; c is optional for nobody.
  const cases = [
    { name: 'an excluded dependency of the app is refused, naming the pattern', args: ['--exclude', 'node_modules/a'],
      status: 1, stderr: /^make-bundle: --exclude node_modules\/a leaves out a, which the app requires \("dependencies"\)/ },
    { name: 'a dependency of a package, left out by a name pattern', args: ['--exclude', 'b'],
      status: 1, stderr: /^make-bundle: --exclude b leaves out b, which a requires \("dependencies"\)/ },
    { name: 'one required twice is named once, with both who require it', appDeps: { a: '1', b: '1' },
      args: ['--exclude', 'b'], status: 1,
      stderr: /^make-bundle: --exclude b leaves out b, which the app and a require \("dependencies"\)[^\n]*\n$/ },
    { name: 'one the app does without on purpose is built, with a word', args: ['--exclude', 'b'],
      tavrin: { 'allow-missing': ['b'] }, status: 0,
      stdout: /make-bundle: b, which a requires, is not in the bundle: "allow-missing" says the app does without it\n/ },
    { name: 'an optional dependency may go', args: ['--exclude', 'opt'], status: 0 },
    { name: 'a peer nobody installed is the host\'s to bring', pkgA: { peerDependencies: { host: '1' } }, status: 0 },
    { name: 'a peer that was installed may not go', pkgA: { peerDependencies: { b: '1' } }, args: ['--exclude', 'b'],
      status: 1, stderr: /--exclude b leaves out b, which a requires/ },
    { name: 'a dependency installed nowhere', pkgA: { dependencies: { b: '1', gone: '1' } }, status: 1,
      stderr: /^make-bundle: gone, which a requires \("dependencies"\), is installed nowhere in the app folder: run npm install\n$/ },
    { name: 'a dependency installed nowhere, in the words of Yarn', pkgA: { dependencies: { b: '1', gone: '1' } },
      files: { 'yarn.lock': '# yarn lockfile v1\n' }, status: 1, stderr: /is installed nowhere in the app folder: run yarn install\n$/ },
    { name: 'a package for another platform that the app requires', status: 1,
      files: { 'node_modules/b/package.json': '{"name":"b","os":["win32"]}' },
      stderr: /^make-bundle: b, which a requires \("dependencies"\), was left out as a package for another platform \(os win32\) \(node_modules\/b\)/ },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const root = fs.mkdtempSync(path.join(scratch, 'needs-'));
      const app = path.join(root, 'app');
      writeFile(path.join(root, 'launcher'), '#!/bin/sh\n', 0o755);
      writeJson(path.join(app, 'package.json'), {
        version: '1.0.0', dependencies: c.appDeps ?? { a: '1' }, optionalDependencies: { opt: '1' }, tavrin: c.tavrin ?? {},
      });
      writeFile(path.join(app, 'desktop.js'), '');
      writeJson(path.join(app, 'node_modules/a/package.json'), { name: 'a', dependencies: { b: '1' }, ...c.pkgA });
      writeJson(path.join(app, 'node_modules/b/package.json'), { name: 'b' });
      writeJson(path.join(app, 'node_modules/opt/package.json'), { name: 'opt' });
      for (const [rel, text] of Object.entries(c.files ?? {})) writeFile(path.join(app, rel), text);
      const run = await runMain(['--platform', 'linux', '--launcher', path.join(root, 'launcher'),
        '--runtime', path.join(root, 'launcher'), '--app', app, '--out', path.join(root, 'out'), ...(c.args ?? [])]);
      assert.equal(run.status, c.status, run.stderr);
      if (c.stderr) assert.match(run.stderr, c.stderr);
      if (c.stdout) assert.match(run.stdout, c.stdout);
    });
  }
});

describe('devDependencies from pnpm\'s and Yarn\'s lockfiles', () => {
  // The app needs debug (which needs ms); typescript is for development.
  const installed = { debug: '4.4.0', ms: '2.1.3', typescript: '5.6.3' };
  const pkg = { dependencies: { debug: '^4.4.0' }, devDependencies: { typescript: '^5.6.3' } };
  const cases = [
    { name: 'pnpm lockfile 9', manager: 'pnpm', lockfile: 'pnpm-lock.yaml', text: PNPM_LOCK },
    { name: 'pnpm lockfile 6', manager: 'pnpm', lockfile: 'pnpm-lock.yaml', text: `lockfileVersion: '6.0'
dependencies:
  debug:
    specifier: ^4.4.0
    version: 4.4.0
devDependencies:
  typescript:
    specifier: ^5.6.3
    version: 5.6.3
packages:
  /debug@4.4.0:
    dependencies:
      ms: 2.1.3
    dev: false
  /ms@2.1.3:
    dev: false
  /typescript@5.6.3:
    dev: true
` },
    { name: 'pnpm lockfile 5.4', manager: 'pnpm', lockfile: 'pnpm-lock.yaml', text: `lockfileVersion: 5.4
specifiers:
  debug: ^4.4.0
  typescript: ^5.6.3
dependencies:
  debug: 4.4.0
devDependencies:
  typescript: 5.6.3
packages:
  /debug/4.4.0:
    dependencies:
      ms: 2.1.3
  /ms/2.1.3: {}
  /typescript/5.6.3: {}
` },
    { name: 'Yarn 1', manager: 'yarn1', lockfile: 'yarn.lock', text: `# yarn lockfile v1


debug@^4.4.0:
  version "4.4.0"
  resolved "https://example.invalid/debug-4.4.0.tgz"
  dependencies:
    ms "^2.1.3"

"ms@^2.1.3":
  version "2.1.3"

typescript@^5.6.3, "typescript@>= 5":
  version "5.6.3"
` },
    { name: 'Yarn 4', manager: 'yarn', lockfile: 'yarn.lock', text: `__metadata:
  version: 8

"debug@npm:^4.4.0":
  version: 4.4.0
  resolution: "debug@npm:4.4.0"
  dependencies:
    ms: "npm:^2.1.3"

"ms@npm:^2.1.3":
  version: 2.1.3

"typescript@npm:^5.6.3":
  version: 5.6.3

"typescript@patch:typescript@npm%3A^5.6.3#optional!builtin<compat/typescript>":
  version: 5.6.3
` },
    { name: 'Yarn 4, with local packages as Yarn binds them to the app', manager: 'yarn', lockfile: 'yarn.lock',
      pkg: { dependencies: { debug: 'patch:debug@npm%3A4.4.0#~/.yarn/patches/debug-npm-4.4.0-1b2c3d.patch',
        'tavrin-ready': './tavrin-ready-1.1.0.tgz', shared: 'portal:../shared' }, devDependencies: { typescript: '^5.6.3' } },
      installed: { 'tavrin-ready': '1.1.0', shared: '0.1.0' }, text: `__metadata:
  version: 8

"debug@npm:4.4.0":
  version: 4.4.0

"debug@patch:debug@npm%3A4.4.0#~/.yarn/patches/debug-npm-4.4.0-1b2c3d.patch::locator=app%40workspace%3A.":
  version: 4.4.0
  resolution: "debug@patch:debug@npm%3A4.4.0#~/.yarn/patches/debug-npm-4.4.0-1b2c3d.patch::version=4.4.0&hash=abc&locator=app%40workspace%3A."
  dependencies:
    ms: "npm:^2.1.3"

"ms@npm:^2.1.3":
  version: 2.1.3

"shared@portal:../shared::locator=app%40workspace%3A.":
  version: 0.0.0-use.local
  dependencies:
    tslib: "npm:^2.8.0"

"tavrin-ready@file:./tavrin-ready-1.1.0.tgz::locator=app%40workspace%3A.":
  version: 1.1.0
  resolution: "tavrin-ready@file:./tavrin-ready-1.1.0.tgz#./tavrin-ready-1.1.0.tgz::hash=0a1b2c&locator=app%40workspace%3A."

"tslib@npm:^2.8.0":
  version: 2.8.1

"typescript@npm:^5.6.3":
  version: 5.6.3
` },
    { name: 'bun.lock, JSON with trailing commas, a nested copy and a local package', manager: 'bun', lockfile: 'bun.lock',
      pkg: { dependencies: { debug: '^4.4.0', shared: 'file:../shared' }, devDependencies: { typescript: '^5.6.3' } },
      installed: { shared: '0.1.0', ms: '2.0.0', 'debug/node_modules/ms': '2.1.3' }, text: `{
  "lockfileVersion": 1,
  "workspaces": {
    "": {
      "name": "app",
      "dependencies": {
        "debug": "^4.4.0",
        "shared": "file:../shared",
      },
      "devDependencies": {
        "typescript": "^5.6.3",
      },
    },
  },
  "packages": {
    "debug": ["debug@4.4.0", "", { "dependencies": { "ms": "^2.1.3" } }, "sha512-x"],

    "debug/ms": ["ms@2.1.3", "", {}, "sha512-x"],

    "ms": ["ms@2.0.0", "", {}, "sha512-x"],

    "shared": ["shared@file:../shared", {}],

    "typescript": ["typescript@5.6.3", "", { "bin": { "tsc": "bin/tsc" } }, "sha512-x"],
  }
}
`, devOnly: ['node_modules/ms', 'node_modules/typescript'] },
    { name: 'a Yarn lockfile that lacks a production package', manager: 'yarn1', lockfile: 'yarn.lock',
      text: '# yarn lockfile v1\n\nms@^2.1.3:\n  version "2.1.3"\n', kept: /yarn\.lock: it has no entry for debug@\^4\.4\.0: devDependencies kept/ },
  ];
  for (const c of cases) {
    it(`reads ${c.name}`, () => {
      const app = fs.mkdtempSync(path.join(scratch, 'lock-'));
      writeJson(path.join(app, 'package.json'), c.pkg ?? pkg);
      writeFile(path.join(app, c.lockfile), c.text);
      for (const [rel, version] of Object.entries({ ...installed, ...c.installed })) {
        writeJson(path.join(app, 'node_modules', rel, 'package.json'), { name: rel.split('/').pop(), version });
      }
      const got = devOnlyPaths(app, { id: c.manager });
      assert.equal(got.lockfile, c.lockfile);
      if (c.kept) {
        assert.deepEqual([...got.rels], []);
        assert.match(got.note, c.kept);
      } else {
        assert.deepEqual([...got.rels].sort(), c.devOnly ?? ['node_modules/typescript']);
        assert.equal(got.note, undefined);
      }
    });
  }
});

describe('which package manager installed the app', () => {
  const cases = [
    ['nothing at all', {}, 'npm', null],
    ['npm\'s hidden lockfile', { 'node_modules/.package-lock.json': '{}' }, 'npm', 'node_modules/.package-lock.json'],
    ['pnpm\'s node_modules', { 'node_modules/.modules.yaml': '' }, 'pnpm', 'node_modules/.modules.yaml'],
    ['Yarn\'s node-modules linker', { 'node_modules/.yarn-state.yml': '' }, 'yarn', 'node_modules/.yarn-state.yml'],
    ['Yarn 1\'s node_modules', { 'node_modules/.yarn-integrity': '' }, 'yarn1', 'node_modules/.yarn-integrity'],
    ['the tree over a lockfile', { 'package-lock.json': '{}', 'node_modules/.modules.yaml': '' }, 'pnpm', 'node_modules/.modules.yaml'],
    ['pnpm\'s lockfile', { 'pnpm-lock.yaml': '' }, 'pnpm', 'pnpm-lock.yaml'],
    ['a Yarn 1 lockfile', { 'yarn.lock': '# THIS IS AN AUTOGENERATED FILE.\n# yarn lockfile v1\n' }, 'yarn1', 'yarn.lock'],
    ['a Yarn 4 lockfile', { 'yarn.lock': '__metadata:\n  version: 8\n' }, 'yarn', 'yarn.lock'],
    ['package.json "packageManager"', { 'package.json': '{"packageManager":"pnpm@9.15.0"}' }, 'pnpm', 'package.json "packageManager"'],
    ['Plug\'n\'Play', { '.pnp.cjs': '', 'yarn.lock': '__metadata:\n' }, 'yarn', '.pnp.cjs'],
    ['bun\'s lockfile', { 'bun.lock': '{}' }, 'bun', 'bun.lock'],
    ['bun\'s binary lockfile', { 'bun.lockb': '' }, 'bun', 'bun.lockb'],
  ];
  for (const [name, files, id, by] of cases) {
    it(`tells it by ${name}`, () => {
      const app = fs.mkdtempSync(path.join(scratch, 'manager-'));
      for (const [rel, text] of Object.entries(files)) writeFile(path.join(app, rel), text);
      assert.deepEqual(detectPackageManager(app), { id, by, pnp: name === 'Plug\'n\'Play' ? '.pnp.cjs' : null });
    });
  }

  it('names the root of an npm workspaces monorepo where its advice is to be run', () => {
    const root = fs.mkdtempSync(path.join(scratch, 'npm-ws-'));
    writeJson(path.join(root, 'package.json'), { name: 'mono', private: true, workspaces: ['apps/*'] });
    writeJson(path.join(root, 'apps/desk/package.json'), { name: 'desk', version: '1.0.0' });
    const manager = detectPackageManager(path.join(root, 'apps/desk'));
    assert.deepEqual(manager, { id: 'npm', by: null, pnp: null, workspace: root });
    const words = wordsOf(manager, ['arm64']);
    assert.equal(words.install, `npm install (in ${root})`);
    assert.ok(words.macBuilds.startsWith('npm install --os=darwin --cpu=arm64 --ignore-scripts'), words.macBuilds);
    assert.ok(words.macBuilds.endsWith(`, in ${root}, the workspace root`), words.macBuilds);
  });

  it('refuses an app installed by Yarn Plug\'n\'Play, saying how to get a node_modules', async () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'pnp-'));
    writeFile(path.join(dir, 'launcher'), '#!/bin/sh\n', 0o755);
    writeFile(path.join(dir, 'app/desktop.js'), '');
    writeFile(path.join(dir, 'app/.pnp.cjs'), '');
    const run = await runMain(['--platform', 'linux', '--launcher', path.join(dir, 'launcher'),
      '--app', path.join(dir, 'app'), '--version', '1.0.0', '--out', path.join(dir, 'out')]);
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'make-bundle: the app was installed by Yarn Plug\'n\'Play (.pnp.cjs), whose packages live in ' +
      'zip archives that the bundle\'s runtime cannot read; put this line in .yarnrc.yml:\n' +
      'make-bundle:   nodeLinker: node-modules\n' +
      'make-bundle: then run yarn install, which writes a node_modules folder\n');
  });

  // For macOS the same install must bring the builds published per
  // platform, or the next run stops for them: one message gives both.
  const berry = '__metadata:\n  version: 8\n\n"left-pad@npm:1.3.0":\n  version: 1.3.0\n';
  const pnpCases = [
    { name: 'no yarn.lock to tell', files: {}, arch: true },
    { name: 'a yarn.lock with builds for one platform',
      files: { 'yarn.lock': `${berry}\n"@esbuild/darwin-arm64@npm:0.25.0":\n  conditions: os=darwin & cpu=arm64\n` }, arch: true },
    { name: 'a yarn.lock without them', files: { 'yarn.lock': berry }, arch: false },
    { name: 'the setting already in .yarnrc.yml', files: { '.yarnrc.yml': 'supportedArchitectures:\n  os: [current, darwin]\n' },
      arch: false },
    { name: 'a Linux bundle', files: {}, target: hostTarget(), arch: false },
  ];
  for (const c of pnpCases) {
    it(`says in one message what Plug'n'Play needs, with ${c.name}`, () => {
      const app = fs.mkdtempSync(path.join(scratch, 'pnp-'));
      for (const [rel, text] of Object.entries({ '.pnp.cjs': '', ...c.files })) writeFile(path.join(app, rel), text);
      const lines = plugAndPlayProblem(detectPackageManager(app), { app, target: c.target ?? macTarget() });
      const settings = lines.filter((l) => l.startsWith('  ')).map((l) => l.trim());
      assert.deepEqual(settings, ['nodeLinker: node-modules',
        ...(c.arch ? ['supportedArchitectures: {os: [current, darwin], cpu: [current, arm64]}'] : [])]);
      assert.match(lines.at(-1), /^then run yarn install/);
    });
  }
});

describe('builds for other platforms in a Linux bundle', () => {
  it('keeps this machine\'s prebuilds and leaves out the others', async () => {
    const root = fs.mkdtempSync(path.join(scratch, 'host-'));
    const app = path.join(root, 'app');
    writeFile(path.join(root, 'launcher'), '#!/bin/sh\n', 0o755);
    writeFile(path.join(app, 'desktop.js'), '');
    const other = process.arch === 'arm64' ? 'x64' : 'arm64';
    const files = {
      'node_modules/bu/package.json': '{"name":"bu"}',
      [`node_modules/bu/prebuilds/linux-${process.arch}/bu.node`]: elfFile(),
      [`node_modules/bu/prebuilds/linux-${other}/bu.node`]: elfFile(),
      'node_modules/bu/prebuilds/darwin-x64+arm64/bu.node': Buffer.from([0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 2]),
    };
    for (const [rel, bytes] of Object.entries(files)) writeFile(path.join(app, rel), bytes);
    const run = await runBuilder(['--launcher', path.join(root, 'launcher'), '--runtime', path.join(root, 'launcher'),
      '--app', app, '--version', '1.0.0', '--out', path.join(root, 'out')]);
    const prebuilds = path.join(root, 'out', BUNDLE, LIB, 'node_modules/bu/prebuilds');
    assert.deepEqual(fs.readdirSync(prebuilds), [`linux-${process.arch}`]);
    assert.match(run.stdout, new RegExp(`left out the builds for other platforms of bu \\(node_modules/bu\\): ` +
      `prebuilds/darwin-x64\\+arm64, prebuilds/linux-${other} \\(\\d+ B\\); kept prebuilds/linux-${process.arch}\\n`));
  });
});

describe('progress', () => {
  it('redraws one line on a terminal and clears it at the end', () => {
    let text = '';
    let clock = 0;
    const progress = createProgress({ stream: { write: (s) => { text += s; } }, interactive: true, now: () => clock });
    progress.start('copying', 3, 3_000_000);
    progress.advance(1, 1_000_000);
    clock += 50; // too soon to redraw
    progress.advance(1, 1_500_000);
    clock += 100;
    progress.advance(1, 500_000);
    clock += 1050;
    progress.finish();
    const frames = text.split('\r\x1b[K').filter((s) => s !== '');
    assert.deepEqual(frames, [
      'make-bundle: copying: 0/3 files, 0 B of 3.0 MB',
      'make-bundle: copying: 3/3 files, 3.0 MB of 3.0 MB',
    ]);
    assert.ok(text.endsWith('\r\x1b[K'), 'the line must be cleared at the end');
    assert.equal(progress.summary(), 'copied 3 files (3.0 MB) in 1.2 s');
  });

  it('writes nothing while it runs elsewhere', () => {
    let text = '';
    const progress = createProgress({ stream: { write: (s) => { text += s; } }, interactive: false });
    progress.start('hashing');
    progress.advance(2, 2048);
    progress.finish();
    assert.equal(text, '');
    assert.match(progress.summary(), /^hashed 2 files \(2\.0 kB\) in \d+\.\d s$/);
  });

  it('gives a build without a terminal one summary line', async () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'summary-'));
    writeFile(path.join(dir, 'launcher'), '#!/bin/sh\n', 0o755);
    writeFile(path.join(dir, 'app/desktop.js'), 'x'.repeat(5000));
    const run = await runBuilder(['--launcher', path.join(dir, 'launcher'), '--runtime', path.join(dir, 'launcher'),
      '--app', path.join(dir, 'app'), '--version', '1.0.0', '--out', path.join(dir, 'out')]);
    const lines = run.stdout.split('\n').filter((l) => /copied|hashed/.test(l));
    assert.equal(lines.length, 1, run.stdout);
    assert.match(lines[0], /^make-bundle: copied 1 file \(5\.0 kB\) in \d+\.\d s; hashed \d+ files \([^)]+\) in \d+\.\d s$/);
    assert.equal(run.stderr.includes('\r'), false);
  });
});
