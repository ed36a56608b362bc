// The builder for Intel Macs and for both kinds (--arch x64, universal), on
// small programs compiled here: the launcher and the runtime given once per
// architecture and merged, the packages and prebuilds each target keeps,
// every native package bringing both architectures to a universal bundle
// (or refused, in the package manager's words), and the release check
// judging what the target needs of each file.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { parsePlist } from '../../lib/bundle/plist.mjs';
import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { readMachO, sliceBytes } from '../../lib/macos/macho.mjs';
import { verifyRelease } from '../../lib/release/verify.mjs';
import { releaseZipName } from '../../lib/release/zip-name.mjs';
import { macTarget } from '../../lib/shared/target.mjs';
import { cpusOfPlace } from '../../lib/app/util/platforms.mjs';
import { adhocSign } from '../../lib/signing/sign-macho.mjs';
import { compileC, fatFile, HELLO, scratchDir, zigHome } from '../../test-support/macos-binaries.mjs';
import { runMain } from '../../test-support/builder.mjs';
import { elfFile } from '../../test-support/foreign-binaries.mjs';

const BUNDLE = 'Tavrin Ruziz.app';
const zig = zigHome();
const scratch = scratchDir('make-bundle-targets-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Programs of each architecture. The linker signs arm64 code only: the
// x86_64 runtime is signed here, as its vendor signs the real one; the
// x86_64 launcher stays unsigned, as Zig leaves it, for the builder signs it.
const bin = {};
if (zig.dir !== null) {
  const dir = path.join(scratch, 'bin');
  fs.mkdirSync(dir);
  const x86 = (name, args = []) => compileC(dir, name, HELLO,
    { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad_max_install_names', ...args] });
  bin.arm64 = compileC(dir, 'arm64', HELLO);
  bin.x86_64 = x86('x86_64');
  bin.x86Signed = path.join(dir, 'x86_64-signed');
  fs.writeFileSync(bin.x86Signed, adhocSign(fs.readFileSync(bin.x86_64), { identifier: 'node' }), { mode: 0o755 });
  bin.fat = path.join(dir, 'fat');
  fs.writeFileSync(bin.fat, fatFile([fs.readFileSync(bin.x86_64), fs.readFileSync(bin.arm64)]), { mode: 0o755 });
  bin.x86Addon = x86('x86.node', ['-shared']);
  bin.armAddon = compileC(dir, 'arm.node', 'int f(void) { return 1; }\n', { args: ['-shared'] });
}

// An app with a package published per platform (as esbuild is: a package
// per system and processor, pulled in as optional dependencies), one with
// prebuilds per platform, one with a universal add-on; `drop` leaves some
// of them uninstalled.
function appFiles(drop = []) {
  const files = {
    'desktop.js': 'console.log("hi");\n',
    'package.json': JSON.stringify({ name: 'app', version: '1.0.0', dependencies: { '@s/tool': '1', pb: '1', fat: '1' } }),
    'node_modules/@s/tool/package.json': JSON.stringify({ name: '@s/tool', optionalDependencies: {
      '@s/tool-darwin-arm64': '1', '@s/tool-darwin-x64': '1', '@s/tool-linux-x64': '1' } }),
    'node_modules/@s/tool-darwin-arm64/package.json': '{"name":"@s/tool-darwin-arm64","os":["darwin"],"cpu":["arm64"]}',
    'node_modules/@s/tool-darwin-arm64/bin/tool': bin.arm64,
    'node_modules/@s/tool-darwin-x64/package.json': '{"name":"@s/tool-darwin-x64","os":["darwin"],"cpu":["x64"]}',
    'node_modules/@s/tool-darwin-x64/bin/tool': bin.x86_64,
    'node_modules/@s/tool-linux-x64/package.json': '{"name":"@s/tool-linux-x64","os":["linux"],"cpu":["x64"]}',
    'node_modules/@s/tool-linux-x64/bin/tool': elfFile(),
    'node_modules/pb/package.json': '{"name":"pb"}',
    'node_modules/pb/prebuilds/darwin-arm64/pb.node': bin.armAddon,
    'node_modules/pb/prebuilds/darwin-x64/pb.node': bin.x86Addon,
    'node_modules/pb/prebuilds/linux-x64/pb.node': elfFile(),
    'node_modules/fat/package.json': '{"name":"fat"}',
    'node_modules/fat/build/Release/fat.node': bin.fat,
  };
  for (const prefix of drop) for (const rel of Object.keys(files)) if (rel.startsWith(prefix)) delete files[rel];
  return files;
}

let counter = 0;
function makeApp(files) {
  const app = path.join(scratch, `app-${++counter}`);
  for (const [rel, from] of Object.entries(files)) {
    const dest = path.join(app, rel);
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    if (Buffer.isBuffer(from)) fs.writeFileSync(dest, from);
    else if (from.startsWith('/')) fs.copyFileSync(from, dest);
    else fs.writeFileSync(dest, from);
  }
  return app;
}

const PROGRAMS = {
  arm64: ['--launcher', () => bin.arm64, '--runtime', () => bin.arm64],
  x64: ['--launcher', () => bin.x86_64, '--runtime', () => bin.x86Signed],
  universal: ['--launcher', () => bin.arm64, '--launcher', () => bin.x86_64,
    '--runtime', () => bin.arm64, '--runtime', () => bin.x86Signed],
};

// Builds `app` for `arch` with its programs; { status, stdout, stderr, out }.
async function build(app, arch, extra = []) {
  const out = path.join(scratch, `out-${++counter}`);
  const programs = PROGRAMS[arch].map((a) => (typeof a === 'function' ? a() : a));
  const result = await runMain([...programs, '--arch', arch, '--app', app, '--version', '1.0.0', '--out', out, ...extra],
    { ...process.env, SOURCE_DATE_EPOCH: '1700000000' });
  return { ...result, out };
}

async function zipOf(out) {
  const zip = path.join(scratch, `zip-${++counter}.zip`);
  await zipFolder(path.join(out, BUNDLE), zip, { seconds: 1700000000, level: 0 });
  return fs.readFileSync(zip);
}

const cpusOf = (file) => readMachO(fs.readFileSync(file)).slices.map((s) => s.cpu);

describe('bundles for Intel Macs and for both kinds', { skip: zig.reason ?? false }, () => {
  const cases = [
    // arch, LSArchitecturePriority, the launcher's and runtime's slices, shipped, left out
    ['universal', ['arm64', 'x86_64'], ['x86_64', 'arm64'],
      ['@s/tool-darwin-arm64', '@s/tool-darwin-x64', 'pb/prebuilds/darwin-arm64', 'pb/prebuilds/darwin-x64'],
      ['@s/tool-linux-x64', 'pb/prebuilds/linux-x64']],
    ['x64', ['x86_64'], ['x86_64'], ['@s/tool-darwin-x64', 'pb/prebuilds/darwin-x64'],
      ['@s/tool-darwin-arm64', 'pb/prebuilds/darwin-arm64', '@s/tool-linux-x64']],
    ['arm64', ['arm64'], ['arm64'], ['@s/tool-darwin-arm64', 'pb/prebuilds/darwin-arm64'],
      ['@s/tool-darwin-x64', 'pb/prebuilds/darwin-x64', '@s/tool-linux-x64']],
  ];
  for (const [arch, priority, slices, shipped, leftOut] of cases) {
    it(`--arch ${arch}: ${priority.join(' and ')} programs, the packages of its processors, and a zip the check accepts`, async () => {
      const result = await build(makeApp(appFiles()), arch);
      assert.equal(result.status, 0, result.stderr);
      const bundle = path.join(result.out, BUNDLE);
      const plist = parsePlist(fs.readFileSync(path.join(bundle, 'Contents/Info.plist')));
      assert.deepEqual(plist.LSArchitecturePriority, priority);
      for (const rel of ['Contents/MacOS/Tavrin Ruziz', 'Contents/Resources/runtime/node']) {
        assert.deepEqual(cpusOf(path.join(bundle, rel)), slices, rel);
      }
      const lib = path.join(bundle, 'Contents/Resources/lib/node_modules');
      for (const rel of shipped) assert.ok(fs.existsSync(path.join(lib, rel)), `${rel} is missing`);
      for (const rel of leftOut) assert.ok(!fs.existsSync(path.join(lib, rel)), `${rel} shipped`);

      const zip = await zipOf(result.out);
      const judged = verifyRelease(zip, { target: macTarget(arch) });
      assert.deepEqual(judged.problems, []);
      // Unasked, the check judges for what the launcher serves.
      assert.equal(verifyRelease(zip).target.arch, arch);
      // Judged for another target, it is short of that one's code.
      const other = arch === 'universal' ? 'x64' : 'universal';
      const wrong = verifyRelease(zip, { target: macTarget(other) }).problems.join('\n');
      assert.match(wrong, /Info\.plist LSArchitecturePriority is \[/);
      if (other === 'universal') {
        assert.match(wrong, new RegExp(`Contents/Resources/runtime/node has no ${arch === 'x64' ? 'arm64' : 'x86_64'} code`));
      }
    });
  }

  it('keeps the runtime\'s slices byte for byte, merged in one file', async () => {
    const result = await build(makeApp({ 'desktop.js': '' }), 'universal');
    assert.equal(result.status, 0, result.stderr);
    const node = fs.readFileSync(path.join(result.out, BUNDLE, 'Contents/Resources/runtime/node'));
    const [x86, arm] = readMachO(node).slices;
    assert.ok(sliceBytes(node, x86).equals(fs.readFileSync(bin.x86Signed)));
    assert.ok(sliceBytes(node, arm).equals(fs.readFileSync(bin.arm64)));
  });

  it('takes "arch" from package.json; the flag wins', async () => {
    const app = makeApp({ 'desktop.js': '', 'package.json': JSON.stringify({ version: '1.0.0', tavrin: { arch: 'x64' } }) });
    const out = path.join(scratch, `out-${++counter}`);
    const byFile = await runMain(['--launcher', bin.x86_64, '--runtime', bin.x86Signed, '--app', app, '--out', out]);
    assert.equal(byFile.status, 0, byFile.stderr);
    assert.match(byFile.stdout, /^make-bundle: from package\.json: arch, version$/m);
    assert.deepEqual(cpusOf(path.join(out, BUNDLE, 'Contents/MacOS/Tavrin Ruziz')), ['x86_64']);
    const byFlag = await build(app, 'arm64');
    assert.equal(byFlag.status, 0, byFlag.stderr);
  });
});

describe('a universal bundle needs both architectures of every native package', { skip: zig.reason ?? false }, () => {
  const tool = '@s/tool (node_modules/@s/tool) has no build for macOS x64, which the universal bundle needs: ' +
    'its optional dependency @s/tool-darwin-x64 is not installed; install the macOS ones with ';
  const managers = [
    ['npm', {}, 'pnpm, Yarn or bun, which keep both (npm installs the builds of one processor per node_modules: its ' +
      '--cpu takes one, and an install for another replaces them), or make one release per processor: --arch arm64 ' +
      'after npm install --os=darwin --cpu=arm64 --ignore-scripts, and --arch x64 after npm install --os=darwin --cpu=x64 --ignore-scripts'],
    ['pnpm', { 'node_modules/.modules.yaml': '{}\n' }, 'pnpm install --os=current --os=darwin --cpu=current --cpu=arm64 --cpu=x64 ' +
      '(or "supportedArchitectures" {os: [current, darwin], cpu: [current, arm64, x64]} in pnpm-workspace.yaml'],
    ['Yarn', { 'node_modules/.yarn-state.yml': '__metadata:\n' },
      'supportedArchitectures in .yarnrc.yml ({os: [current, darwin], cpu: [current, arm64, x64]}), then yarn install'],
    ['bun', { 'node_modules/.bun/x': '' }, 'bun install --os=darwin --cpu=arm64 --cpu=x64 after bun install'],
  ];
  for (const [manager, marker, words] of managers) {
    it(`refuses a package published per platform installed for arm64 only, in the words of ${manager}`, async () => {
      const result = await build(makeApp({ ...appFiles(['node_modules/@s/tool-darwin-x64/']), ...marker }), 'universal');
      assert.equal(result.status, 1, result.stdout);
      assert.equal(result.stderr.trim().split('\n').length, 1, result.stderr);
      assert.ok(result.stderr.startsWith(`make-bundle: ${tool}${words}`), result.stderr);
      assert.ok(!fs.existsSync(result.out), 'an output folder was left');
    });
  }

  const refusals = [
    ['a package that publishes no x64 build', (files) => {
      files['node_modules/@s/tool/package.json'] = JSON.stringify({ name: '@s/tool', optionalDependencies: {
        '@s/tool-darwin-arm64': '1', '@s/tool-linux-x64': '1' } });
      delete files['node_modules/@s/tool-darwin-x64/package.json'];
      delete files['node_modules/@s/tool-darwin-x64/bin/tool'];
    }, [/^make-bundle: @s\/tool \(node_modules\/@s\/tool\) publishes no build for macOS x64: its optional dependencies name @s\/tool-darwin-arm64 only, so it cannot run on Intel Macs; release for arm64 alone \(--arch\), or do without it$/]],
    ['prebuilds for arm64 alone', (files) => {
      delete files['node_modules/pb/prebuilds/darwin-x64/pb.node'];
    }, [/^make-bundle: pb \(node_modules\/pb\) holds builds for prebuilds\/darwin-arm64 and none for macOS x64, which the universal bundle needs; put its darwin-x64 build beside them \(built on an Intel Mac\), or make a release for arm64 alone \(--arch\)$/]],
    ['an add-on compiled for arm64 alone', (files) => {
      files['node_modules/fat/build/Release/fat.node'] = bin.armAddon;
    }, [/^make-bundle: app file \S+\/node_modules\/fat\/build\/Release\/fat\.node has no x86_64 code \(arm64\)$/,
      /^make-bundle: a universal bundle needs every native file in both architectures: one fat \(universal\) file, or one build per architecture in folders or packages named for it/]],
  ];
  for (const [name, change, messages] of refusals) {
    it(`refuses ${name}, and builds no bundle`, async () => {
      const files = appFiles();
      change(files);
      const result = await build(makeApp(files), 'universal');
      assert.equal(result.status, 1, result.stdout);
      const lines = result.stderr.trim().split('\n');
      assert.equal(lines.length, messages.length, result.stderr);
      messages.forEach((re, i) => assert.match(lines[i], re));
      assert.ok(!fs.existsSync(path.join(result.out, BUNDLE)));
    });
  }

  it('needs only the x64 build for an x64 bundle, and refuses one without it', async () => {
    const armOnly = appFiles(['node_modules/@s/tool-darwin-x64/']);
    assert.equal((await build(makeApp(armOnly), 'arm64')).status, 0);
    const result = await build(makeApp(armOnly), 'x64');
    assert.equal(result.status, 1);
    assert.match(result.stderr, /@s\/tool \(node_modules\/@s\/tool\) has no build for macOS x64: its optional dependency @s\/tool-darwin-x64 is not installed; install the macOS one with npm install --os=darwin --cpu=x64 --ignore-scripts/);
  });
});

describe('the builder\'s options for the target', { skip: zig.reason ?? false }, () => {
  const usage = [
    [['--arch', 'amd64'], /^make-bundle: --arch must be one of arm64, x64, universal, not "amd64"$/m],
    [['--arch', 'x64', '--platform', 'linux'], /^make-bundle: --arch is for the macos bundle$/m],
    [['--platform', 'linux', '--launcher', '/bin/true'], /^make-bundle: --launcher is given once for a linux bundle$/m],
  ];
  for (const [args, message] of usage) {
    it(`refuses ${args.join(' ')} as bad usage`, async () => {
      const result = await runMain(['--launcher', bin.arm64, '--app', makeApp({ 'desktop.js': '' }), '--version', '1.0.0',
        '--out', path.join(scratch, 'never'), ...args]);
      assert.equal(result.status, 2, result.stderr);
      assert.match(result.stderr, message);
    });
  }

  it('refuses a launcher that brings nothing the target needs, rather than leave it out unsaid', async () => {
    const app = makeApp({ 'desktop.js': '' });
    const result = await runMain(['--launcher', bin.arm64, '--launcher', bin.x86_64, '--runtime', bin.arm64,
      '--app', app, '--version', '1.0.0', '--out', path.join(scratch, 'never')]);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /launcher \S+x86_64 holds x86_64 code only, which macOS arm64 does not need: leave it out, or give --arch universal/);
    // A fat file brings what the target needs; the rest is left out, and said.
    const fat = await runMain(['--launcher', bin.fat, '--runtime', bin.arm64, '--app', app, '--version', '1.0.0',
      '--out', path.join(scratch, `out-${++counter}`)]);
    assert.equal(fat.status, 0, fat.stderr);
    assert.match(fat.stdout, /launcher: left out the x86_64 code of \S+fat, which macOS arm64 does not need/);
  });
});

describe('what a file must hold, by its place', () => {
  const universal = macTarget('universal');
  const cases = [
    ['node_modules/@s/tool-darwin-x64/bin/tool', ['x64']],
    ['node_modules/.pnpm/@s+tool-darwin-arm64@1.0.0/node_modules/@s/tool-darwin-arm64/bin/tool', ['arm64']],
    ['node_modules/pb/prebuilds/darwin-x64+arm64/pb.node', ['arm64', 'x64']],
    ['node_modules/zip/mac/x64/7za', ['x64']],
    ['node_modules/pre/lib/binding/napi-v6-darwin-unknown-arm64/pre.node', ['arm64']],
    ['node_modules/fat/build/Release/fat.node', ['arm64', 'x64']],
    ['node_modules/x64-tools/bin/tool', ['arm64', 'x64']],
  ];
  for (const [rel, cpus] of cases) {
    it(`${rel}: ${cpus.join(' and ')}`, () => assert.deepEqual(cpusOfPlace(rel, universal), cpus));
  }
  it('of an x64 target, what serves x64; a place named for another processor alone, all of it', () => {
    assert.deepEqual(cpusOfPlace('node_modules/pb/prebuilds/darwin-x64+arm64/pb.node', macTarget('x64')), ['x64']);
    assert.deepEqual(cpusOfPlace('node_modules/pb/prebuilds/darwin-arm64/pb.node', macTarget('x64')), ['x64']);
  });
});

describe('the release zip\'s name', () => {
  it('names the version and the Macs it is for, and refuses a version that is no file name', () => {
    assert.equal(releaseZipName('1.2.3', macTarget()), 'Tavrin-Ruziz-1.2.3-macos-arm64.zip');
    assert.equal(releaseZipName('1.2.3-beta.1', macTarget('x64')), 'Tavrin-Ruziz-1.2.3-beta.1-macos-x64.zip');
    assert.equal(releaseZipName('2.0.0+45', macTarget('universal')), 'Tavrin-Ruziz-2.0.0+45-macos-universal.zip');
    for (const bad of ['../1.0.0', '1.0.0/x', '', '.hidden', '1 0']) {
      assert.throws(() => releaseZipName(bad, macTarget()), { status: 2 }, bad);
    }
  });
});
