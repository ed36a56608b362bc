// The bundle builder for its real target, macOS on arm64: which binaries it
// refuses and why, the icon, and the Info.plist keys a Mac user sees.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { icnsFromPng, icnsOf } from '../lib/icns.mjs';
import { arm64Slice, readMachO, signatureProblems } from '../lib/macho.mjs';
import { parsePlist } from '../lib/plist.mjs';
import { signatureParts } from '../lib/vendor-signature.mjs';
import {
  compileC, fatFile, flipByte, HELLO, macosLauncher, macosRuntime, scratchDir, zigHome,
} from '../test-support/macos-binaries.mjs';
import { pngHead } from '../test-support/png-head.mjs';

const PACKAGING = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILDER = path.join(PACKAGING, 'make-bundle.mjs');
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
  compileC(bin, 'x86_64', HELLO, { target: 'x86_64-macos.11.0' });
  compileC(bin, 'macos13', HELLO, { target: 'aarch64-macos.13.0' });
  compileC(bin, 'libbrew.dylib', LIB, { args: ['-shared', '-Wl,-install_name,/opt/homebrew/lib/libbrew.dylib'] });
  compileC(bin, 'brew.dylib', USES_LIB, { args: ['-shared', '-L.', '-lbrew'] });
  compileC(bin, 'libnear.dylib', LIB, { args: ['-shared', '-Wl,-install_name,@loader_path/libnear.dylib'] });
  compileC(bin, 'near.node', USES_LIB, { args: ['-shared', '-L.', '-lnear'] });
  fs.writeFileSync(path.join(bin, 'fat-x86_64'), fatFile([fs.readFileSync(path.join(bin, 'x86_64'))]));
  fs.writeFileSync(path.join(bin, 'fat-both'),
    fatFile([fs.readFileSync(path.join(bin, 'x86_64')), fs.readFileSync(path.join(bin, 'arm64'))]));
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
    if (fs.existsSync(from)) fs.copyFileSync(from, dest);
    else fs.writeFileSync(dest, from);
  }
  return { root, app, launcher, runtime, out: path.join(root, 'out') };
}

function build(fx, extra = []) {
  const args = ['--launcher', fx.launcher, '--runtime', fx.runtime, '--app', fx.app,
    '--version', '1.0.0', '--out', fx.out, ...extra];
  return spawnSync(process.execPath, [BUILDER, ...args], {
    encoding: 'utf8', env: { ...process.env, SOURCE_DATE_EPOCH: '1700000000' },
  });
}

function plistOf(fx) {
  return parsePlist(fs.readFileSync(path.join(fx.out, BUNDLE, 'Contents/Info.plist')));
}

describe('refuses what does not run on an arm64 Mac', { skip: zig.reason ?? false }, () => {
  const elf = '/bin/true';
  const cases = [
    ['an x86_64 launcher', { launcher: fromBin('x86_64') }, /launcher \S+x86_64 has no arm64 code \(x86_64\)/],
    ['a Linux runtime', { runtime: elf }, /runtime \/bin\/true is an ELF file \(Linux\)/],
    ['a runtime needing a newer macOS', { runtime: fromBin('macos13') },
      /runtime \S+macos13 needs macOS 13\.0, newer than the bundle's minimum 11\.0/],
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
    it(name, () => {
      const fx = makeCase(setup);
      const result = build(fx);
      assert.equal(result.status, 1, result.stderr);
      assert.match(result.stderr, message);
      assert.ok(!fs.existsSync(path.join(fx.out, BUNDLE)), 'no bundle after a refusal');
    });
  }

  it('names every refused file at once', () => {
    const fx = makeCase({ launcher: fromBin('x86_64'), runtime: elf });
    const lines = build(fx).stderr.trim().split('\n');
    assert.equal(lines.length, 2, lines.join('\n'));
    assert.ok(lines.every((l) => l.startsWith('make-bundle: ')));
  });
});

describe('accepts what runs', { skip: zig.reason ?? false }, () => {
  const cases = [
    ['a fat add-on with an arm64 slice', { files: { 'both.node': fromBin('fat-both') } }, []],
    ['an add-on and the library beside it', {
      files: { 'build/near.node': fromBin('near.node'), 'build/libnear.dylib': fromBin('libnear.dylib') },
    }, []],
    ['a program for macOS 13 with --min-macos 13.0', { files: { 'bin/helper': fromBin('macos13') } },
      ['--min-macos', '13.0']],
  ];
  for (const [name, setup, extra] of cases) {
    it(name, () => {
      const fx = makeCase(setup);
      const result = build(fx, extra);
      assert.equal(result.status, 0, result.stderr);
      for (const rel of Object.keys(setup.files)) {
        const copy = path.join(fx.out, BUNDLE, 'Contents/Resources/lib', rel);
        assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(setup.files[rel])), rel);
      }
    });
  }

  it('signs ad hoc an add-on whose signature does not hold, and makes it executable', () => {
    const fx = makeCase({ files: { 'broken.node': fromBin('broken-signature') } });
    fs.chmodSync(path.join(fx.app, 'broken.node'), 0o644);
    const result = build(fx);
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, /; 1 app binary signed ad hoc/);
    const copy = path.join(fx.out, BUNDLE, 'Contents/Resources/lib/broken.node');
    const bytes = fs.readFileSync(copy);
    assert.deepEqual(signatureProblems(bytes, arm64Slice(readMachO(bytes))), []);
    assert.equal(fs.statSync(copy).mode & 0o777, 0o755);
  });

  it('checks nothing with --platform linux', () => {
    const fx = makeCase({ launcher: fromBin('x86_64'), runtime: '/bin/true', files: { 'x.node': fromBin('x86_64') } });
    const result = build(fx, ['--platform', 'linux']);
    assert.equal(result.status, 0, result.stderr);
  });
});

describe('the cross-built launcher and the pinned runtime', () => {
  const launcher = macosLauncher();
  const runtime = macosRuntime();
  const skip = launcher.reason ?? runtime.reason ?? false;
  it('make a bundle signed ad hoc on any platform; the runtime keeps its vendor signature', { skip }, () => {
    const fx = makeCase({ launcher: launcher.file, runtime: runtime.file });
    const result = build(fx);
    assert.equal(result.status, 0, result.stderr);
    const signing = result.stdout.split('\n').filter((l) => /sign/.test(l));
    assert.deepEqual(signing, [
      'make-bundle: the runtime keeps the signature of Developer ID Application: Node.js Foundation (HX7739G8FX)',
      'make-bundle: signed ad hoc as org.tavrin.ruziz, sealing every file in Contents/_CodeSignature/CodeResources',
    ]);
    const node = path.join(fx.out, BUNDLE, 'Contents/Resources/runtime/node');
    assert.ok(fs.readFileSync(node).equals(fs.readFileSync(runtime.file)));
    assert.ok(fs.existsSync(path.join(fx.out, BUNDLE, 'Contents/_CodeSignature/CodeResources')));
  });

  it('refuses a runtime whose vendor signature does not verify', { skip }, () => {
    // A changed CodeDirectory byte outside the page hashes: only the CMS
    // signature over the CodeDirectory notices it.
    const bytes = fs.readFileSync(runtime.file);
    const { cd } = signatureParts(bytes);
    const tampered = path.join(scratch, 'tampered-node');
    fs.writeFileSync(tampered, flipByte(bytes, bytes.indexOf(cd) + cd.readUInt32BE(20)), { mode: 0o755 });
    const fx = makeCase({ launcher: launcher.file, runtime: tampered });
    const result = build(fx);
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
    it(`writes AppIcon.icns and CFBundleIconFile from ${name}`, () => {
      const fx = makeCase();
      const result = build(fx, ['--icon', icon]);
      assert.equal(result.status, 0, result.stderr);
      const written = path.join(fx.out, BUNDLE, 'Contents/Resources/AppIcon.icns');
      assert.ok(fs.readFileSync(written).equals(expected()));
      assert.equal(fs.statSync(written).mode & 0o777, 0o644);
      assert.equal(plistOf(fx).CFBundleIconFile, 'AppIcon');
    });
  }

  it('writes no icon key without --icon', () => {
    const fx = makeCase();
    assert.equal(build(fx).status, 0);
    assert.equal(plistOf(fx).CFBundleIconFile, undefined);
    assert.ok(!fs.existsSync(path.join(fx.out, BUNDLE, 'Contents/Resources/AppIcon.icns')));
  });

  const bad = path.join(scratch, 'odd.png');
  fs.writeFileSync(bad, pngHead(600, 600));
  for (const [name, icon, message] of [
    ['a PNG of an unusable size', bad, /icon \S+odd\.png is 600x600 pixels; give 512x512 or 1024x1024/],
    ['a missing file', path.join(scratch, 'none.png'), /icon \S+none\.png: does not exist/],
  ]) {
    it(`refuses ${name}`, () => {
      const fx = makeCase();
      const result = build(fx, ['--icon', icon]);
      assert.equal(result.status, 1);
      assert.match(result.stderr, message);
      assert.ok(!fs.existsSync(fx.out));
    });
  }
});

describe('Info.plist for a Mac user', { skip: zig.reason ?? false }, () => {
  it('holds the region, the folder-consent texts, the category and the copyright, escaped', () => {
    const fx = makeCase();
    const copyright = 'Copyright © 2026 Tavrin <&> "Ruziz" \'Ltd\'';
    const result = build(fx, ['--category', 'public.app-category.developer-tools', '--copyright', copyright]);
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
    it(`refuses ${JSON.stringify(args)}`, () => {
      const result = build(makeCase(), args);
      assert.equal(result.status, 2);
      assert.match(result.stderr, message);
    });
  }
});
