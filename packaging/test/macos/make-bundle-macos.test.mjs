// The bundle builder for its real target, macOS on arm64: which binaries it
// refuses and why, the icon, and the Info.plist keys a Mac user sees.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { icnsFromPng, icnsOf } from '../../lib/bundle/icns.mjs';
import { readMachO, sliceOf } from '../../lib/macos/macho.mjs';
import { compareVersions, formatVersion } from '../../lib/shared/versions.mjs';
import { signatureProblems } from '../../lib/macos/macho-checks.mjs';
import { runtimeModuleVersion } from '../../lib/macos/macos-target.mjs';
import { formatBytes } from '../../lib/shared/format.mjs';
import { parsePlist } from '../../lib/bundle/plist.mjs';
import { signatureParts } from '../../lib/signing/vendor-signature.mjs';
import { adhocSign } from '../../lib/signing/sign-macho.mjs';
import { nestedCdHashes, nestedSeal } from '../../lib/macos/code-resources.mjs';
import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { verifyRelease } from '../../lib/release/verify.mjs';
import {
  compileC, fatFile, flipByte, HELLO, macosLauncher, macosRuntime, scratchDir, zigHome,
} from '../../test-support/macos-binaries.mjs';
import { runMain } from '../../test-support/builder.mjs';
import { elfFile, peFile } from '../../test-support/foreign-binaries.mjs';
import { pngHead } from '../../test-support/png-head.mjs';

const PACKAGING = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SAMPLE_ICON = path.join(PACKAGING, 'sample-icon.png');
const BUNDLE = 'Tavrin Ruziz.app';
const zig = zigHome();
const scratch = scratchDir('make-bundle-macos-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Small programs, compiled once; each case copies what it needs.
const bin = path.join(scratch, 'bin');
fs.mkdirSync(bin);
const LIB = 'int answer(void) { return 42; }\n';
const USES_LIB = 'int answer(void);\nint main(void) { return answer() - 42; }\n';
if (zig.dir !== null) {
  compileC(bin, 'arm64', HELLO);
  // Room in the header for LC_CODE_SIGNATURE, as Apple's linker leaves.
  compileC(bin, 'x86_64', HELLO, { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad_max_install_names'] });
  compileC(bin, 'macos13', HELLO, { target: 'aarch64-macos.13.0' });
  compileC(bin, 'libbrew.dylib', LIB, { args: ['-shared', '-Wl,-install_name,/opt/homebrew/lib/libbrew.dylib'] });
  compileC(bin, 'brew.dylib', USES_LIB, { args: ['-shared', '-L.', '-lbrew'] });
  compileC(bin, 'libnear.dylib', LIB, { args: ['-shared', '-Wl,-install_name,@loader_path/libnear.dylib'] });
  compileC(bin, 'near.node', USES_LIB, { args: ['-shared', '-L.', '-lnear'] });
  fs.writeFileSync(path.join(bin, 'fat-x86_64'), fatFile([fs.readFileSync(path.join(bin, 'x86_64'))]));
  // As prebuilt universal add-ons ship: the arm64 slice signed by the
  // linker, the x86_64 one not at all.
  fs.writeFileSync(path.join(bin, 'fat-both'),
    fatFile([fs.readFileSync(path.join(bin, 'x86_64')), fs.readFileSync(path.join(bin, 'arm64'))]));
  fs.writeFileSync(path.join(bin, 'fat-signed'), fatFile([
    adhocSign(fs.readFileSync(path.join(bin, 'x86_64')), { identifier: 'both' }), fs.readFileSync(path.join(bin, 'arm64'))]));
  const arm64 = fs.readFileSync(path.join(bin, 'arm64'));
  fs.writeFileSync(path.join(bin, 'broken-signature'), flipByte(arm64, 100), { mode: 0o755 });
}
const fromBin = (name) => path.join(bin, name);

let counter = 0;
// A case folder: launcher and runtime (small arm64 programs unless given),
// an app holding desktop.js and `files` ({ rel: source path or text }).
function makeCase({ files = {}, launcher = fromBin('arm64'), runtime = fromBin('arm64') } = {}) {
  const root = path.join(scratch, `case-${++counter}`);
  const app = path.join(root, 'app');
  fs.mkdirSync(app, { recursive: true });
  fs.writeFileSync(path.join(app, 'desktop.js'), 'console.log("hi");\n');
  for (const [rel, from] of Object.entries(files)) {
    const dest = path.join(app, rel);
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    if (Buffer.isBuffer(from)) fs.writeFileSync(dest, from);
    else if (fs.existsSync(from)) fs.copyFileSync(from, dest);
    else fs.writeFileSync(dest, from);
  }
  return { root, app, launcher, runtime, out: path.join(root, 'out') };
}

function build(fx, extra = []) {
  const args = ['--launcher', fx.launcher, '--runtime', fx.runtime, '--app', fx.app,
    '--version', '1.0.0', '--out', fx.out, ...extra];
  return runMain(args, { ...process.env, SOURCE_DATE_EPOCH: '1700000000' });
}

function plistOf(fx) {
  return parsePlist(fs.readFileSync(path.join(fx.out, BUNDLE, 'Contents/Info.plist')));
}

describe('refuses what does not run on an arm64 Mac', { skip: zig.reason ?? false }, () => {
  const elf = '/bin/true';
  const cases = [
    ['an x86_64 launcher', { launcher: fromBin('x86_64') },
      /launcher \S+x86_64 has no arm64 code \(only x86_64\), which macOS arm64 needs: scripts\/build-macos arm64 builds it/],
    ['a Linux runtime', { runtime: elf }, /runtime \/bin\/true is an ELF file \(Linux, \w+\), not a macOS Mach-O file/],
    ['a runtime needing more than --min-macos', { runtime: fromBin('macos13'), args: ['--min-macos', '12.0'] },
      /runtime \S+macos13 needs macOS 13\.0, newer than the bundle's minimum 12\.0/],
    ['a launcher needing more than --min-macos', { launcher: fromBin('macos13'), args: ['--min-macos', '12.4'] },
      /launcher \S+macos13 needs macOS 13\.0, newer than the bundle's minimum 12\.4/],
    ['an x86_64 add-on', { files: { 'build/addon.node': fromBin('x86_64') } },
      /app file \S+\/app\/build\/addon\.node has no arm64 code \(x86_64\)/],
    ['a fat add-on without arm64', { files: { 'universal.node': fromBin('fat-x86_64') } },
      /universal\.node has no arm64 code \(fat file of x86_64\)/],
    ['a library linking Homebrew', { files: { 'lib/brew.dylib': fromBin('brew.dylib') } },
      /lib\/brew\.dylib links \/opt\/homebrew\/lib\/libbrew\.dylib, outside \/usr\/lib and \/System/],
    ['a library inside the app that is not there', { files: { 'near.node': fromBin('near.node') } },
      /near\.node links @loader_path\/libnear\.dylib, which leads to no file inside the bundle/],
    ['a program needing a newer macOS, whatever its name', { files: { 'bin/helper': fromBin('macos13') } },
      /app file \S+\/bin\/helper needs macOS 13\.0/],
    ['a Linux program in the app', { files: { 'bin/tool': elf } }, /app file \S+\/bin\/tool is an ELF file/],
    ['an add-on that is no binary at all', { files: { 'fake.node': 'module.exports = 1;\n' } },
      /fake\.node is not a readable Mach-O file/],
    // The runtime ships with the signature it has, so that must hold.
    ['a runtime whose signature does not hold', { runtime: fromBin('broken-signature') },
      /runtime \S+broken-signature has a code signature that does not hold: CodeDirectory 0: page 0 /],
  ];
  for (const [name, setup, message] of cases) {
    it(name, async () => {
      const fx = makeCase(setup);
      const result = await build(fx, setup.args);
      assert.equal(result.status, 1, result.stderr);
      assert.match(result.stderr, message);
      assert.ok(!fs.existsSync(path.join(fx.out, BUNDLE)), 'no bundle after a refusal');
    });
  }

  it('names every refused file at once', async () => {
    const fx = makeCase({ launcher: fromBin('x86_64'), runtime: elf });
    const lines = (await build(fx)).stderr.trim().split('\n');
    assert.equal(lines.length, 2, lines.join('\n'));
    assert.ok(lines.every((l) => l.startsWith('make-bundle: ')));
  });
});

describe('accepts what runs', { skip: zig.reason ?? false }, () => {
  const cases = [
    ['a fat add-on whose every slice is signed', { files: { 'both.node': fromBin('fat-signed') } }, []],
    ['an add-on and the library beside it', {
      files: { 'build/near.node': fromBin('near.node'), 'build/libnear.dylib': fromBin('libnear.dylib') },
    }, []],
    ['a program for macOS 13 with --min-macos 13.0', { files: { 'bin/helper': fromBin('macos13') } },
      ['--min-macos', '13.0']],
  ];
  for (const [name, setup, extra] of cases) {
    it(name, async () => {
      const fx = makeCase(setup);
      const result = await build(fx, extra);
      assert.equal(result.status, 0, result.stderr);
      for (const rel of Object.keys(setup.files)) {
        const copy = path.join(fx.out, BUNDLE, 'Contents/Resources/lib', rel);
        assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(setup.files[rel])), rel);
      }
    });
  }

  it('signs ad hoc an add-on whose signature does not hold, and makes it executable', async () => {
    const fx = makeCase({ files: { 'broken.node': fromBin('broken-signature') } });
    fs.chmodSync(path.join(fx.app, 'broken.node'), 0o644);
    const result = await build(fx);
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, /; 1 app binary signed ad hoc/);
    const copy = path.join(fx.out, BUNDLE, 'Contents/Resources/lib/broken.node');
    const bytes = fs.readFileSync(copy);
    assert.deepEqual(signatureProblems(bytes, sliceOf(readMachO(bytes), 'arm64')), []);
    assert.equal(fs.statSync(copy).mode & 0o777, 0o755);
  });

  it('signs every slice of a universal add-on whose x86_64 slice is unsigned, seals each CDHash, and the release check agrees', async () => {
    const fx = makeCase({ files: { 'prebuilds/darwin-x64+arm64/both.node': fromBin('fat-both') } });
    const result = await build(fx);
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, /; 1 app binary signed ad hoc/);
    const rel = 'Contents/Resources/lib/prebuilds/darwin-x64+arm64/both.node';
    const bytes = fs.readFileSync(path.join(fx.out, BUNDLE, rel));
    const { slices } = readMachO(bytes);
    assert.deepEqual(slices.map((s) => s.cpu), ['x86_64', 'arm64']);
    for (const slice of slices) assert.deepEqual(signatureProblems(bytes, slice), [], slice.cpu);
    // As nested code, the seal would name the CDHash of each architecture,
    // arm64 first.
    const hashes = nestedCdHashes(bytes);
    assert.deepEqual(hashes.map((h) => h.cpu), ['arm64', 'x86_64']);
    assert.equal(nestedSeal(bytes).requirement, hashes.map((h) => `cdhash H"${h.best.toString('hex')}"`).join(' or '));
    const zip = path.join(fx.root, 'app.zip');
    await zipFolder(path.join(fx.out, BUNDLE), zip, { seconds: 1700000000, level: 0 });
    assert.deepEqual(verifyRelease(fs.readFileSync(zip)).problems, []);
  });

  it('checks nothing with --platform linux', async () => {
    const fx = makeCase({ launcher: fromBin('x86_64'), runtime: '/bin/true', files: { 'x.node': fromBin('x86_64') } });
    const result = await build(fx, ['--platform', 'linux']);
    assert.equal(result.status, 0, result.stderr);
  });
});

describe('LSMinimumSystemVersion', { skip: zig.reason ?? false }, () => {
  // Without --min-macos: the highest minimum of the launcher and the runtime.
  const cases = [
    ['both for macOS 11.0', {}, [], '11.0', 'what the launcher and the runtime need'],
    ['a runtime for macOS 13.0', { runtime: fromBin('macos13') }, [], '13.0', 'what the runtime needs'],
    ['a launcher for macOS 13.0', { launcher: fromBin('macos13') }, [], '13.0', 'what the launcher needs'],
    ['an add-on for macOS 13.0 beside a runtime for 13.0',
      { runtime: fromBin('macos13'), files: { 'x.node': fromBin('macos13') } }, [], '13.0', 'what the runtime needs'],
    ['a --min-macos above what they need', { runtime: fromBin('macos13') }, ['--min-macos', '14.2'], '14.2', null],
  ];
  for (const [name, setup, extra, expected, why] of cases) {
    it(`${name}: ${expected}`, async () => {
      const fx = makeCase(setup);
      const result = await build(fx, extra);
      assert.equal(result.status, 0, result.stderr);
      assert.equal(plistOf(fx).LSMinimumSystemVersion, expected);
      const said = result.stdout.split('\n').filter((l) => l.includes('LSMinimumSystemVersion'));
      assert.deepEqual(said, why === null ? [] : [`make-bundle: LSMinimumSystemVersion ${expected}, ${why}`]);
    });
  }
});

describe('an add-on that needs a newer macOS than the bundle promises', { skip: zig.reason ?? false }, () => {
  it('is refused with both ways to raise the minimum, and either way builds', async () => {
    const files = { 'node_modules/vec/package.json': '{"name":"vec"}', 'node_modules/vec/vec.node': fromBin('macos13') };
    const refused = await build(makeCase({ files }));
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /vec\.node needs macOS 13\.0/);
    assert.match(refused.stderr, /\nmake-bundle: to promise macOS 13\.0 or later, give --min-macos 13\.0 \(to make-bundle or scripts\/release\), or put "tavrin": \{"min-macos": "13\.0"\} in the app's package\.json/);
    const flag = makeCase({ files });
    assert.equal((await build(flag, ['--min-macos', '13.0'])).status, 0);
    const config = makeCase({ files: { ...files, 'package.json': '{"tavrin": {"min-macos": "13.0"}}' } });
    const built = await build(config);
    assert.equal(built.status, 0, built.stderr);
    assert.equal(plistOf(config).LSMinimumSystemVersion, '13.0');
  });
});

describe('a host build beside a darwin prebuild', { skip: zig.reason ?? false }, () => {
  // node-pty as npm installs it on Linux: node-gyp compiled build/Release,
  // its loader falls back to prebuilds/PLATFORM-ARCH; Windows DLLs in a
  // folder whose name says nothing; the C++ sources without being needed.
  const files = {
    'package.json': JSON.stringify({ dependencies: { pty: '1' } }),
    'node_modules/pty/package.json': '{"name":"pty","main":"lib/index.js"}',
    'node_modules/pty/binding.gyp': '{}',
    'node_modules/pty/lib/index.js': '',
    'node_modules/pty/build/Release/pty.node': elfFile(),
    'node_modules/pty/prebuilds/darwin-arm64/pty.node': fromBin('arm64'),
    'node_modules/pty/prebuilds/darwin-arm64/spawn-helper': fromBin('arm64'),
    'node_modules/pty/prebuilds/win32-x64/pty.node': peFile(),
    'node_modules/pty/third_party/conpty/1.23/win10-x64/conpty.dll': peFile(),
    'node_modules/pty/third_party/conpty/1.23/win10-arm64/conpty.dll': peFile({ machine: 0xaa64 }),
    'node_modules/pty/src/unix/pty.cc': '// C++\n',
  };

  it('leaves the host build out and says so; the prebuild and its helper ship executable', async () => {
    const fx = makeCase({ files });
    // npm unpacks what the tarball says; the helper may come without execute bits.
    fs.chmodSync(path.join(fx.app, 'node_modules/pty/prebuilds/darwin-arm64/spawn-helper'), 0o644);
    const result = await build(fx);
    assert.equal(result.status, 0, result.stderr);
    const lib = path.join(fx.out, BUNDLE, 'Contents/Resources/lib/node_modules/pty');
    assert.ok(!fs.existsSync(path.join(lib, 'build')), 'the host build shipped');
    assert.ok(!fs.existsSync(path.join(lib, 'third_party')), 'the Windows DLLs shipped');
    assert.ok(!fs.existsSync(path.join(lib, 'src')), 'the C++ sources shipped');
    for (const name of ['pty.node', 'spawn-helper']) {
      const mode = fs.statSync(path.join(lib, 'prebuilds/darwin-arm64', name)).mode;
      assert.equal(mode & 0o111, 0o111, `${name} is not executable`);
    }
    const lines = result.stdout.split('\n');
    assert.ok(lines.some((l) => /^make-bundle: left out the host build of pty \(node_modules\/pty\): build\/Release\/pty\.node \(Linux, [\d.]+ [kK]?B\); its loader falls back to the kept prebuilds\/darwin-arm64$/.test(l)), result.stdout);
    assert.ok(lines.some((l) => /^make-bundle: left out Windows PE files of packages, which no Mac loads: 2 files \([\d.]+ [kK]?B\), node_modules\/pty\/third_party\/conpty\/1\.23\/win10-arm64\/conpty\.dll, node_modules\/pty\/third_party\/conpty\/1\.23\/win10-x64\/conpty\.dll$/.test(l)), result.stdout);
    assert.ok(lines.includes('make-bundle: left out C and C++ sources and headers of packages, never loaded at run time: ' +
      '1 file (7 B), node_modules/pty/src/unix/pty.cc'), result.stdout);
  });

  it('without a darwin prebuild, is refused with advice that works', async () => {
    const without = { ...files };
    for (const rel of Object.keys(without)) if (rel.includes('darwin-arm64')) delete without[rel];
    const result = await build(makeCase({ files: without }));
    assert.equal(result.status, 1);
    assert.equal(result.stderr, 'make-bundle: pty (node_modules/pty) holds Linux and Windows binaries only for other ' +
      'platforms (prebuilds/win32-x64, build/Release/pty.node, third_party/conpty/1.23/win10-arm64/conpty.dll, ' +
      'third_party/conpty/1.23/win10-x64/conpty.dll), none for macOS arm64; it compiles one when installed: run npm ' +
      'install on an arm64 Mac and build the bundle there (docs/releasing.md, "Building the bundle on a Mac")\n');
  });

  it('offers to leave out an optional binding built deeper in a package, and a Windows helper strands nothing', async () => {
    const result = await build(makeCase({ files: {
      'package.json': JSON.stringify({ dependencies: { ssh: '1' } }),
      'node_modules/ssh/package.json': '{"name":"ssh"}',
      'node_modules/ssh/lib/crypto/binding.gyp': '{}',
      'node_modules/ssh/lib/crypto/build/Release/sshcrypto.node': elfFile(),
      'node_modules/ssh/util/pagent.exe': peFile({ dll: false }),
    } }));
    assert.equal(result.status, 1);
    assert.match(result.stderr, /, or, if ssh works without its build \(one it loads only when it can\), leave that out with --exclude node_modules\/ssh\/lib\/crypto\/build\/Release\/\n$/);
    const fx = makeCase({ files: {
      'package.json': JSON.stringify({ dependencies: { ssh: '1' } }),
      'node_modules/ssh/package.json': '{"name":"ssh"}',
      'node_modules/ssh/util/pagent.exe': peFile({ dll: false }),
    } });
    const built = await build(fx);
    assert.equal(built.status, 0, built.stderr);
    assert.match(built.stdout, /left out Windows PE files of packages, which no Mac loads: 1 file \([\d.]+ k?B\), node_modules\/ssh\/util\/pagent\.exe\n/);
  });

  it('names prebuild-install\'s way for a package that downloads its build when installed', async () => {
    const result = await build(makeCase({ files: {
      'package.json': JSON.stringify({ dependencies: { sqlite: '1' } }),
      'node_modules/sqlite/package.json': JSON.stringify({ name: 'sqlite', scripts: { install: 'prebuild-install -r napi || node-gyp rebuild --release' } }),
      'node_modules/sqlite/binding.gyp': '{}',
      'node_modules/sqlite/build/Release/sqlite.node': elfFile(),
    } }));
    assert.equal(result.status, 1);
    assert.equal(result.stderr, 'make-bundle: sqlite (node_modules/sqlite) holds Linux binaries only for other platforms ' +
      '(build/Release/sqlite.node), none for macOS arm64; its install script downloads the build for the machine it runs ' +
      'on (prebuild-install): run npm install on an arm64 Mac and build the bundle there (docs/releasing.md, "Building ' +
      'the bundle on a Mac"), or put the macOS arm64 build in place here: cd node_modules/sqlite && npx prebuild-install ' +
      '-r napi --platform darwin --arch arm64 (it replaces this machine\'s build: run npm rebuild sqlite before a Linux try)\n');
  });
});

describe('native packages as npm installs them', { skip: zig.reason ?? false }, () => {
  const elf = '/bin/true';
  it('accepts an add-on that finds its library through the rpaths of a sibling package', async () => {
    // The layout of a package whose add-on and library come as two platform
    // packages: lib/x.node with @rpath/libv.dylib and an rpath into the other.
    const link = path.join(scratch, 'rpath-link');
    fs.mkdirSync(link);
    compileC(link, 'libv.dylib', LIB, { args: ['-shared', '-Wl,-install_name,@rpath/libv.dylib'] });
    compileC(link, 'x.node', USES_LIB, { args: ['-shared', '-L.', '-lv', '-Wl,-rpath,@loader_path',
      '-Wl,-rpath,@loader_path/../../libv-darwin-arm64/lib'] });
    const files = {
      'node_modules/@img/x-darwin-arm64/lib/x.node': path.join(link, 'x.node'),
      'node_modules/@img/libv-darwin-arm64/lib/libv.dylib': path.join(link, 'libv.dylib'),
    };
    assert.equal((await build(makeCase({ files }))).status, 0);
    delete files['node_modules/@img/libv-darwin-arm64/lib/libv.dylib'];
    const refused = await build(makeCase({ files }));
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /x\.node links @rpath\/libv\.dylib, which leads to no file inside the bundle/);
  });

  // sharp's case: the add-on's rpath @loader_path/../../OTHER/lib names its
  // sibling package. Hoisted (npm, its workspaces once copied, Yarn's
  // node-modules, pnpm's and bun's hoisted layouts) it is a folder; in
  // pnpm's default layout and bun's isolated one it is a link into the
  // store, which dyld follows. The builder and the release check must
  // both follow it; the builder's refusal without the library is the
  // case above.
  const layouts = [
    ['hoisted', { addon: 'node_modules/@img/x-darwin-arm64', lib: 'node_modules/@img/libv-darwin-arm64', link: null }],
    ...[['pnpm\'s default layout', '.pnpm'], ['bun\'s isolated layout', '.bun']].map(([name, store]) => [name, {
      addon: `node_modules/${store}/@img+x-darwin-arm64@1.0.0/node_modules/@img/x-darwin-arm64`,
      lib: `node_modules/${store}/@img+libv-darwin-arm64@1.0.0/node_modules/@img/libv-darwin-arm64`,
      link: [`node_modules/${store}/@img+x-darwin-arm64@1.0.0/node_modules/@img/libv-darwin-arm64`,
        '../../../@img+libv-darwin-arm64@1.0.0/node_modules/@img/libv-darwin-arm64'],
    }]),
  ];
  for (const [name, { addon, lib, link }] of layouts) {
    it(`finds an add-on's library through its sibling package, ${name}, as the release check does`, async () => {
      const dir = path.join(scratch, `sibling-${name.replace(/\W+/g, '-')}`);
      fs.mkdirSync(dir);
      compileC(dir, 'libv.dylib', LIB, { args: ['-shared', '-Wl,-install_name,@rpath/libv.dylib'] });
      compileC(dir, 'x.node', USES_LIB, { args: ['-shared', '-L.', '-lv', '-Wl,-rpath,@loader_path/../../libv-darwin-arm64/lib'] });
      const files = { [`${addon}/lib/x.node`]: path.join(dir, 'x.node'), [`${lib}/lib/libv.dylib`]: path.join(dir, 'libv.dylib') };
      const fx = makeCase({ files });
      if (link !== null) fs.symlinkSync(link[1], path.join(fx.app, link[0]));
      const result = await build(fx);
      assert.equal(result.status, 0, result.stderr);
      const zip = path.join(fx.root, 'app.zip');
      await zipFolder(path.join(fx.out, BUNDLE), zip, { seconds: 1700000000, level: 0 });
      assert.deepEqual(verifyRelease(fs.readFileSync(zip)).problems, []);
      const inBundle = (rel) => path.join(fx.out, BUNDLE, 'Contents/Resources/lib', rel);
      const judge = async () => {
        await zipFolder(path.join(fx.out, BUNDLE), zip, { seconds: 1700000000, level: 0 });
        const found = verifyRelease(fs.readFileSync(zip)).problems.filter((p) => /x\.node/.test(p));
        assert.equal(found.length, 1, found.join('\n'));
        return found[0];
      };
      if (link !== null) {
        // The same folder through an absolute link: there on this machine,
        // but the link leaves the bundle, and a Mac follows it elsewhere.
        fs.rmSync(inBundle(link[0]));
        fs.symlinkSync(inBundle(lib), inBundle(link[0]));
        const problem = await judge();
        assert.ok(problem.includes(`x.node links @rpath/libv.dylib through Contents/Resources/lib/${link[0]}, ` +
          `a link to ${inBundle(lib)}, which leaves the bundle`), problem);
        fs.rmSync(inBundle(link[0]));
        fs.symlinkSync(link[1], inBundle(link[0]));
      }
      // Without the library, the release check refuses the add-on too.
      fs.rmSync(inBundle(`${lib}/lib/libv.dylib`));
      assert.match(await judge(), /x\.node links @rpath\/libv\.dylib, which leads to no file inside the bundle$/);
    });
  }

  it('refuses an add-on that weak-links a library outside the system', async () => {
    const fx = makeCase({ files: { 'weak.node': compileC(bin, 'weak.node', USES_LIB, { args: ['-shared', '-L.', '-weak-lbrew'] }) } });
    const result = await build(fx);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /weak\.node links \/opt\/homebrew\/lib\/libbrew\.dylib, outside \/usr\/lib and \/System/);
  });

  it('names each package left without a macOS binary once, with what to do about it', async () => {
    const fx = makeCase({ files: {
      'package.json': JSON.stringify({ dependencies: { native: '1', '@scope/tool': '1' } }),
      'node_modules/native/package.json': '{"name":"native"}',
      'node_modules/native/build/Release/native.node': elf,
      'node_modules/native/build/Release/helper.node': peFile(),
      'node_modules/loose/package.json': '{"name":"loose"}',
      'node_modules/loose/build/Release/loose.node': elfFile({ machine: 183, note: 'Android' }),
      'node_modules/@scope/tool/package.json': '{"name":"@scope/tool","optionalDependencies":{"@scope/tool-darwin":"1"}}',
      'node_modules/@scope/tool/bin/tool': elf,
    } });
    const result = await build(fx);
    assert.equal(result.status, 1);
    const lines = result.stderr.trim().split('\n');
    const onMac = 'run npm install on an arm64 Mac and build the bundle there (docs/releasing.md, "Building the bundle on a Mac")';
    assert.deepEqual(lines.sort(), [
      'make-bundle: @scope/tool (node_modules/@scope/tool) has no build for macOS arm64: its optional dependency ' +
        '@scope/tool-darwin is not installed; remove node_modules/@scope/tool, into which an install script copied ' +
        'this machine\'s build, and install the macOS one with npm install --os=darwin --cpu=arm64 --ignore-scripts ' +
        '(an install script run here would fetch this machine\'s build again)',
      'make-bundle: loose (node_modules/loose) holds Android binaries only for other platforms (build/Release/loose.node), ' +
        `none for macOS arm64; it compiles one when installed: ${onMac}, or leave it out with --exclude ` +
        'node_modules/loose (nothing requires it)',
      // Required by the app: no advice to leave it out.
      'make-bundle: native (node_modules/native) holds Linux and Windows binaries only for other platforms ' +
        `(build/Release/helper.node, build/Release/native.node), none for macOS arm64; it compiles one when installed: ${onMac}`,
    ].sort());
  });

  it('names a Windows add-on of the app for what it is', async () => {
    const result = await build(makeCase({ files: { 'win.node': peFile({ machine: 0x14c }) } }));
    assert.equal(result.status, 1);
    assert.match(result.stderr, /app file \S+\/win\.node is a Windows PE file \(DLL, x86\), not a macOS Mach-O file/);
  });
});

describe('builds for other platforms', { skip: zig.reason ?? false }, () => {
  // Packages as their authors publish them: prebuilds for many platforms
  // (node-gyp-build, node-pre-gyp, folders by system and processor), and
  // one package per platform.
  const arm64 = fromBin('arm64');
  const many = {
    'package.json': JSON.stringify({ dependencies: { bu: '4', cl: '1', pre: '1', zip: '1', '@s/tool': '1' } }),
    'node_modules/bu/package.json': '{"name":"bu"}',
    'node_modules/bu/binding.gyp': '{}',
    'node_modules/bu/index.js': '',
    'node_modules/bu/prebuilds/darwin-arm64/bu.node': arm64,
    'node_modules/bu/prebuilds/darwin-x64/bu.node': fromBin('x86_64'),
    'node_modules/bu/prebuilds/linux-x64/bu.node': elfFile(),
    'node_modules/bu/prebuilds/linux-x64/bu.musl.node': elfFile(),
    'node_modules/bu/prebuilds/win32-ia32/bu.node': peFile({ machine: 0x14c }),
    'node_modules/bu/prebuilds/android-arm64/bu.armv8.node': elfFile({ machine: 183, note: 'Android' }),
    // Bare's builds for iOS are Mach-O files too, for another platform.
    'node_modules/bu/prebuilds/ios-arm64/bu.bare': arm64,
    'node_modules/cl/package.json': '{"name":"cl"}',
    'node_modules/cl/prebuilds/darwin-x64+arm64/cl.node': fromBin('fat-both'),
    'node_modules/cl/prebuilds/linux-arm64/cl.armv8.node': elfFile({ machine: 183 }),
    'node_modules/pre/package.json': '{"name":"pre"}',
    'node_modules/pre/lib/binding/napi-v6-darwin-arm64/pre.node': arm64,
    'node_modules/pre/lib/binding/napi-v6-linux-glibc-x64/pre.node': elfFile(),
    // A folder named for a platform but holding no binary stays.
    'node_modules/pre/docs/linux-x64/notes.md': '# notes\n',
    'node_modules/zip/package.json': '{"name":"zip"}',
    'node_modules/zip/mac/arm64/7za': arm64,
    'node_modules/zip/mac/x64/7za': fromBin('x86_64'),
    'node_modules/zip/linux/x64/7za': elfFile(),
    'node_modules/zip/win/x64/7za.exe': peFile({ dll: false }),
    'node_modules/@s/tool/package.json': JSON.stringify({ name: '@s/tool',
      optionalDependencies: { '@s/tool-darwin-arm64': '1', '@s/tool-linux-x64': '1' } }),
    'node_modules/@s/tool-darwin-arm64/package.json': '{"name":"@s/tool-darwin-arm64","os":["darwin"],"cpu":["arm64"]}',
    'node_modules/@s/tool-darwin-arm64/bin/tool': arm64,
    'node_modules/@s/tool-linux-x64/package.json': '{"name":"@s/tool-linux-x64","os":["linux"],"cpu":["x64"]}',
    'node_modules/@s/tool-linux-x64/bin/tool': elfFile(),
  };

  it('keeps what an arm64 Mac loads, leaves out the rest and says so, a line per package', async () => {
    const fx = makeCase({ files: many });
    const result = await build(fx);
    assert.equal(result.status, 0, result.stderr);
    const lib = path.join(fx.out, BUNDLE, 'Contents/Resources/lib');
    const kept = (rel) => fs.existsSync(path.join(lib, rel));
    for (const rel of ['node_modules/bu/prebuilds/darwin-arm64/bu.node', 'node_modules/cl/prebuilds/darwin-x64+arm64/cl.node',
      'node_modules/pre/lib/binding/napi-v6-darwin-arm64/pre.node', 'node_modules/pre/docs/linux-x64/notes.md',
      'node_modules/zip/mac/arm64/7za', 'node_modules/@s/tool-darwin-arm64/bin/tool']) {
      assert.ok(kept(rel), `${rel} is missing`);
    }
    for (const rel of ['node_modules/bu/prebuilds/darwin-x64', 'node_modules/bu/prebuilds/linux-x64',
      'node_modules/bu/prebuilds/win32-ia32', 'node_modules/bu/prebuilds/android-arm64', 'node_modules/bu/prebuilds/ios-arm64',
      'node_modules/cl/prebuilds/linux-arm64',
      'node_modules/pre/lib/binding/napi-v6-linux-glibc-x64', 'node_modules/zip/mac/x64', 'node_modules/zip/linux',
      'node_modules/zip/win', 'node_modules/@s/tool-linux-x64']) {
      assert.ok(!kept(rel), `${rel} shipped`);
    }
    const said = result.stdout.split('\n').filter((l) => /other platform/.test(l));
    // The bytes of the files below these folders, as formatted for people.
    const size = (...folders) => formatBytes(Object.entries(many)
      .filter(([rel]) => folders.some((f) => rel.startsWith(`node_modules/${f}/`)))
      .reduce((sum, [, from]) => sum + (Buffer.isBuffer(from) ? from.length
        : fs.existsSync(from) ? fs.statSync(from).size : Buffer.byteLength(from)), 0));
    assert.deepEqual(said, [
      'make-bundle: left out @s/tool-linux-x64 (node_modules/@s/tool-linux-x64), a package for another platform ' +
        `(os linux; ${size('@s/tool-linux-x64')})`,
      'make-bundle: left out the builds for other platforms of bu (node_modules/bu): prebuilds/android-arm64, ' +
        'prebuilds/darwin-x64, prebuilds/ios-arm64, prebuilds/linux-x64, prebuilds/win32-ia32 ' +
        `(${size('bu/prebuilds/android-arm64', 'bu/prebuilds/darwin-x64', 'bu/prebuilds/ios-arm64', 'bu/prebuilds/linux-x64', 'bu/prebuilds/win32-ia32')}); ` +
        'kept prebuilds/darwin-arm64',
      `make-bundle: left out the builds for other platforms of cl (node_modules/cl): prebuilds/linux-arm64 (${size('cl/prebuilds/linux-arm64')}); ` +
        'kept prebuilds/darwin-x64+arm64',
      'make-bundle: left out the builds for other platforms of pre (node_modules/pre): lib/binding/napi-v6-linux-glibc-x64 ' +
        `(${size('pre/lib/binding/napi-v6-linux-glibc-x64')}); kept lib/binding/napi-v6-darwin-arm64`,
      'make-bundle: left out the builds for other platforms of zip (node_modules/zip): linux, mac/x64, win ' +
        `(${size('zip/linux', 'zip/mac/x64', 'zip/win')}); kept mac, mac/arm64`,
    ]);
  });

  const managers = [
    ['npm', {}, 'npm install --os=darwin --cpu=arm64 --ignore-scripts'],
    ['pnpm', { 'node_modules/.modules.yaml': '{}\n' }, 'pnpm install --os=current --os=darwin --cpu=current --cpu=arm64'],
    ['Yarn', { 'node_modules/.yarn-state.yml': '__metadata:\n' }, 'supportedArchitectures in .yarnrc.yml'],
    ['Yarn 1', { 'node_modules/.yarn-integrity': '{}' }, 'yarn install --ignore-platform'],
  ];
  for (const [manager, marker, words] of managers) {
    it(`refuses a package installed for this platform only, in the words of ${manager}`, async () => {
      const files = { ...many, ...marker };
      delete files['node_modules/@s/tool-darwin-arm64/package.json'];
      delete files['node_modules/@s/tool-darwin-arm64/bin/tool'];
      const result = await build(makeCase({ files }));
      assert.equal(result.status, 1, result.stdout);
      assert.equal(result.stderr.trim().split('\n').length, 1, result.stderr);
      assert.ok(result.stderr.startsWith('make-bundle: @s/tool (node_modules/@s/tool) has no build for macOS arm64: ' +
        `its optional dependency @s/tool-darwin-arm64 is not installed; install the macOS one with ${words}`), result.stderr);
    });
  }

  it('says to remove a package into which an install script copied this machine\'s build', async () => {
    const files = { ...many, 'node_modules/@s/tool/bin/tool': elfFile() };
    delete files['node_modules/@s/tool-darwin-arm64/package.json'];
    delete files['node_modules/@s/tool-darwin-arm64/bin/tool'];
    const result = await build(makeCase({ files }));
    assert.equal(result.status, 1, result.stdout);
    assert.ok(result.stderr.startsWith('make-bundle: @s/tool (node_modules/@s/tool) has no build for macOS arm64: ' +
      'its optional dependency @s/tool-darwin-arm64 is not installed; remove node_modules/@s/tool, into which an ' +
      'install script copied this machine\'s build, and install the macOS one with npm install --os=darwin'), result.stderr);
  });

  const stranded = {
    'node_modules/only/package.json': '{"name":"only"}',
    'node_modules/only/binding.gyp': '{}',
    'node_modules/only/prebuilds/linux-x64/only.node': elfFile(),
    'node_modules/only/prebuilds/win32-x64/only.node': peFile(),
  };
  for (const [name, files, advice] of [
    ['nothing requires', stranded, ', or leave it out with --exclude node_modules/only (nothing requires it)'],
    ['the app requires', { ...stranded, 'package.json': '{"dependencies":{"only":"1"}}' }, ''],
  ]) {
    it(`refuses a package with binaries only for other platforms that ${name}`, async () => {
      const result = await build(makeCase({ files }));
      assert.equal(result.status, 1);
      assert.equal(result.stderr, 'make-bundle: only (node_modules/only) holds binaries only for other platforms ' +
        '(prebuilds/linux-x64, prebuilds/win32-x64), none for macOS arm64; it compiles one when installed: run ' +
        `npm install on an arm64 Mac and build the bundle there (docs/releasing.md, "Building the bundle on a Mac")${advice}\n`);
    });
  }
});

describe('the Node.js ABI of add-ons', { skip: zig.reason ?? false }, () => {
  // A runtime laid out as Node.js distributions are: bin/node beside
  // include/node/node_version.h.
  const runtimeWith = (header) => {
    const dir = path.join(scratch, `runtime-${++counter}`);
    fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
    fs.copyFileSync(fromBin('arm64'), path.join(dir, 'bin/node'));
    fs.chmodSync(path.join(dir, 'bin/node'), 0o755);
    if (header !== null) {
      fs.mkdirSync(path.join(dir, 'include/node'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'include/node/node_version.h'), header);
    }
    return path.join(dir, 'bin/node');
  };
  const addon = (name, symbol) => compileC(bin, name, `int ${symbol}(void) { return 0; }\n`, { args: ['-shared'] });
  const HEADER_127 = '#define NODE_MAJOR_VERSION 22\n#define NODE_MODULE_VERSION 127\n';
  const cases = [
    ['refuses an add-on of another ABI, naming both numbers', HEADER_127, 'node_register_module_v115', 1,
      /old\.node is built for Node\.js ABI 115 \(NODE_MODULE_VERSION\), but the runtime has 127/],
    ['accepts an add-on of the runtime\'s ABI', HEADER_127, 'node_register_module_v127', 0, null],
    ['accepts an N-API add-on', HEADER_127, 'napi_register_module_v1', 0, null],
    ['says so when the runtime does not tell its ABI', null, 'node_register_module_v115', 0,
      /NODE_MODULE_VERSION is unknown \(\S+node_version\.h does not exist\): not checked whether these add-ons fit it:\nmake-bundle: {3}old\.node\n/],
  ];
  for (const [name, header, symbol, status, message] of cases) {
    it(name, async () => {
      const fx = makeCase({ runtime: runtimeWith(header), files: { 'old.node': addon(`${symbol}.node`, symbol) } });
      const result = await build(fx);
      assert.equal(result.status, status, result.stderr);
      if (message === null) assert.doesNotMatch(result.stdout, /NODE_MODULE/);
      else assert.match(status === 0 ? result.stdout : result.stderr, message);
    });
  }

  const pinned = macosRuntime();
  it('takes the number from the pinned runtime', { skip: pinned.reason ?? false }, async () => {
    const { moduleVersion, from } = runtimeModuleVersion(pinned.file);
    assert.ok(Number.isInteger(moduleVersion), from);
    const off = makeCase({ runtime: pinned.file, files: { 'off.node': addon('off.node', `node_register_module_v${moduleVersion + 1}`) } });
    const refused = await build(off);
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, new RegExp(`ABI ${moduleVersion + 1} \\(NODE_MODULE_VERSION\\), but the runtime has ${moduleVersion}:`));
    const fits = makeCase({ runtime: pinned.file, files: { 'fits.node': addon('fits.node', `node_register_module_v${moduleVersion}`) } });
    assert.equal((await build(fits)).status, 0);
  });
});

describe('the cross-built launcher and the pinned runtime', () => {
  const launcher = macosLauncher();
  const runtime = macosRuntime();
  const skip = launcher.reason ?? runtime.reason ?? false;
  it('make a bundle signed ad hoc on any platform; the runtime keeps its vendor signature', { skip }, async () => {
    const fx = makeCase({ launcher: launcher.file, runtime: runtime.file });
    const result = await build(fx);
    assert.equal(result.status, 0, result.stderr);
    const signing = result.stdout.split('\n').filter((l) => /sign/.test(l));
    assert.deepEqual(signing, [
      'make-bundle: the runtime keeps the signature of Developer ID Application: Node.js Foundation (HX7739G8FX)',
      'make-bundle: signed ad hoc as org.tavrin.ruziz, sealing every file in Contents/_CodeSignature/CodeResources',
    ]);
    const node = path.join(fx.out, BUNDLE, 'Contents/Resources/runtime/node');
    assert.ok(fs.readFileSync(node).equals(fs.readFileSync(runtime.file)));
    assert.ok(fs.existsSync(path.join(fx.out, BUNDLE, 'Contents/_CodeSignature/CodeResources')));
    // The runtime needs a newer macOS than the launcher: the bundle says so.
    const needs = (file) => sliceOf(readMachO(fs.readFileSync(file)), 'arm64').minos;
    assert.ok(compareVersions(needs(runtime.file), needs(launcher.file)) > 0);
    assert.equal(plistOf(fx).LSMinimumSystemVersion, formatVersion(needs(runtime.file)));
  });

  it('refuses a runtime whose vendor signature does not verify', { skip }, async () => {
    // A changed CodeDirectory byte outside the page hashes: only the CMS
    // signature over the CodeDirectory notices it.
    const bytes = fs.readFileSync(runtime.file);
    const { cd } = signatureParts(bytes);
    const tampered = path.join(scratch, 'tampered-node');
    fs.writeFileSync(tampered, flipByte(bytes, bytes.indexOf(cd) + cd.readUInt32BE(20)), { mode: 0o755 });
    const fx = makeCase({ launcher: launcher.file, runtime: tampered });
    const result = await build(fx);
    assert.equal(result.status, 1, result.stdout);
    assert.match(result.stderr, /runtime \S+tampered-node its CMS signature does not verify over its CodeDirectory/);
    fs.rmSync(tampered);
  });
});

describe('icon', { skip: zig.reason ?? false }, () => {
  const icns1024 = path.join(scratch, 'given.icns');
  fs.writeFileSync(icns1024, icnsOf([{ type: 'ic10', data: pngHead(1024, 1024) }]));

  const cases = [
    ['a PNG', SAMPLE_ICON, () => icnsFromPng(fs.readFileSync(SAMPLE_ICON))],
    ['an .icns file', icns1024, () => fs.readFileSync(icns1024)],
  ];
  for (const [name, icon, expected] of cases) {
    it(`writes AppIcon.icns and CFBundleIconFile from ${name}`, async () => {
      const fx = makeCase();
      const result = await build(fx, ['--icon', icon]);
      assert.equal(result.status, 0, result.stderr);
      const written = path.join(fx.out, BUNDLE, 'Contents/Resources/AppIcon.icns');
      assert.ok(fs.readFileSync(written).equals(expected()));
      assert.equal(fs.statSync(written).mode & 0o777, 0o644);
      assert.equal(plistOf(fx).CFBundleIconFile, 'AppIcon');
    });
  }

  it('writes no icon key without --icon', async () => {
    const fx = makeCase();
    assert.equal((await build(fx)).status, 0);
    assert.equal(plistOf(fx).CFBundleIconFile, undefined);
    assert.ok(!fs.existsSync(path.join(fx.out, BUNDLE, 'Contents/Resources/AppIcon.icns')));
  });

  const bad = path.join(scratch, 'odd.png');
  fs.writeFileSync(bad, pngHead(600, 600));
  for (const [name, icon, message] of [
    ['a PNG of an unusable size', bad, /icon \S+odd\.png is 600x600 pixels; give 512x512 or 1024x1024/],
    ['a missing file', path.join(scratch, 'none.png'), /icon \S+none\.png: does not exist/],
  ]) {
    it(`refuses ${name}`, async () => {
      const fx = makeCase();
      const result = await build(fx, ['--icon', icon]);
      assert.equal(result.status, 1);
      assert.match(result.stderr, message);
      assert.ok(!fs.existsSync(fx.out));
    });
  }
});

describe('Info.plist for a Mac user', { skip: zig.reason ?? false }, () => {
  it('holds the region, the folder-consent texts, the category and the copyright, escaped', async () => {
    const fx = makeCase();
    const copyright = 'Copyright © 2026 Tavrin <&> "Ruziz" \'Ltd\'';
    const result = await build(fx, ['--category', 'public.app-category.developer-tools', '--copyright', copyright]);
    assert.equal(result.status, 0, result.stderr);
    const plist = plistOf(fx);
    assert.equal(plist.CFBundleDevelopmentRegion, 'en');
    assert.match(plist.NSDesktopFolderUsageDescription, /Desktop/);
    assert.match(plist.NSDownloadsFolderUsageDescription, /Downloads/);
    assert.equal(plist.LSApplicationCategoryType, 'public.app-category.developer-tools');
    assert.equal(plist.NSHumanReadableCopyright, copyright);
  });

  for (const [args, message] of [
    [['--category', 'Productivity'], /--category must look like public\.app-category\.NAME/],
    [['--copyright', ''], /--copyright must not be empty/],
    [['--copyright', 'bell\x07'], /--copyright must not hold control characters/],
  ]) {
    it(`refuses ${JSON.stringify(args)}`, async () => {
      const result = await build(makeCase(), args);
      assert.equal(result.status, 2);
      assert.match(result.stderr, message);
    });
  }
});
