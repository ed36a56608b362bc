// The Mach-O reader and the code-signature check, on real macOS binaries:
// the cross-built launcher, the pinned runtime and programs compiled here.

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { binaryKind, MachOError, readMachO, sliceOf } from '../../lib/macos/macho.mjs';
import { macosProblems, signatureProblems } from '../../lib/macos/macho-checks.mjs';
import { binaryProblems, entriesOnDisk } from '../../lib/macos/macos-target.mjs';
import { addonAbi } from '../../lib/macos/symbols.mjs';
import {
  compileC, fatFile, flipByte, HELLO, macosLauncher, macosRuntime, scratchDir, zigHome,
} from '../../test-support/macos-binaries.mjs';

const MIN = [11, 0];
// The architectures an arm64 bundle's programs must hold.
const ARM64 = ['arm64'];
const launcher = macosLauncher();
const runtime = macosRuntime();
const zig = zigHome();
const scratch = scratchDir('macho-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Compiled once for the cases below.
const built = {};
if (zig.dir !== null) {
  built.arm64 = fs.readFileSync(compileC(scratch, 'arm64', HELLO));
  built.x86_64 = fs.readFileSync(compileC(scratch, 'x86_64', HELLO, { target: 'x86_64-macos.11.0' }));
  built.macos13 = fs.readFileSync(compileC(scratch, 'macos13', HELLO, { target: 'aarch64-macos.13.0' }));
  compileC(scratch, 'libbrew.dylib', 'int answer(void) { return 42; }\n',
    { args: ['-shared', '-Wl,-install_name,/opt/homebrew/lib/libbrew.dylib'] });
  built.brew = fs.readFileSync(compileC(scratch, 'brew', 'int answer(void);\nint main(void) { return answer() - 42; }\n',
    { args: ['-L.', '-lbrew'] }));
}

describe('real binaries', () => {
  // The launcher keeps macOS 11.0; Node.js 26 for macOS is built for 13.5.
  const cases = [
    ['launcher', launcher, [11, 0, 0], ['/usr/lib/libSystem.B.dylib']],
    ['runtime', runtime, [13, 5, 0], null],
  ];
  for (const [name, tool, minos, dylibs] of cases) {
    it(`reads the ${name}: arm64 for macOS ${minos.slice(0, 2).join('.')}, system libraries, a signature that holds`,
      { skip: tool.reason ?? false }, () => {
        const buf = fs.readFileSync(tool.file);
        const slice = sliceOf(readMachO(buf), 'arm64');
        assert.equal(slice.cpu, 'arm64');
        assert.equal(slice.platform, 1);
        assert.deepEqual(slice.minos, minos);
        if (dylibs !== null) assert.deepEqual(slice.dylibs, dylibs);
        assert.ok(slice.dylibs.length > 0);
        assert.ok(slice.dylibs.every((d) => d.startsWith('/usr/lib/') || d.startsWith('/System/')), slice.dylibs.join());
        assert.ok(slice.codeSignature.offset > 0);
        assert.deepEqual(macosProblems(buf, { slices: ARM64, minMacos: minos }), []);
        assert.deepEqual(signatureProblems(buf, slice), []);
      });

    it(`finds a byte changed inside a signed page of the ${name}`, { skip: tool.reason ?? false }, () => {
      const buf = fs.readFileSync(tool.file);
      const slice = sliceOf(readMachO(buf), 'arm64');
      // A byte in the middle of the code, away from the header.
      const offset = Math.floor(slice.codeSignature.offset / 2);
      const problems = signatureProblems(flipByte(buf, offset), slice);
      assert.ok(problems.length > 0);
      // Every CodeDirectory names the one page that holds the byte.
      for (const p of problems) {
        const [, from, to] = p.match(/page \d+ \(bytes (\d+)-(\d+)\) does not match/) ?? [];
        assert.ok(Number(from) <= offset && offset <= Number(to), p);
      }
    });
  }

  it('finds entitlements changed after signing the runtime', { skip: runtime.reason ?? false }, () => {
    const buf = fs.readFileSync(runtime.file);
    const slice = sliceOf(readMachO(buf), 'arm64');
    // The vendor's signature carries entitlements (slot 5), hashed into the
    // CodeDirectory but outside every page.
    const sig = slice.codeSignature.offset;
    const count = buf.readUInt32BE(sig + 8);
    const index = Array.from({ length: count }, (_, i) => buf.readUInt32BE(sig + 12 + i * 8));
    const slot = index.indexOf(5);
    assert.notEqual(slot, -1, 'the runtime carries entitlements');
    const blob = sig + buf.readUInt32BE(sig + 16 + slot * 8);
    assert.deepEqual(signatureProblems(flipByte(buf, blob + 20), slice), ['CodeDirectory 0: special slot 5 does not match its entitlements blob']);
  });

  it('checks the files a bundle signature binds: Info.plist and the seal', { skip: runtime.reason ?? false }, () => {
    // The runtime's CodeDirectory has room for both special slots, empty as
    // for any program outside a bundle; write into them what codesign writes
    // for a bundle's main executable.
    const buf = Buffer.from(fs.readFileSync(runtime.file));
    const slice = sliceOf(readMachO(buf), 'arm64');
    const sig = slice.codeSignature.offset;
    const cd = sig + buf.readUInt32BE(sig + 16); // slot 0 comes first in the index
    const hashOffset = cd + buf.readUInt32BE(cd + 16);
    const plist = Buffer.from('<plist version="1.0"><dict/></plist>\n');
    const seal = Buffer.from('<plist version="1.0"><dict><key>files</key><dict/></dict></plist>\n');
    assert.deepEqual(signatureProblems(buf, slice, { 1: plist, 3: seal }), [], 'empty slots bind nothing');
    createHash('sha256').update(plist).digest().copy(buf, hashOffset - 32);
    createHash('sha256').update(seal).digest().copy(buf, hashOffset - 3 * 32);
    assert.deepEqual(signatureProblems(buf, slice, { 1: plist, 3: seal }), []);
    assert.deepEqual(signatureProblems(buf, slice, { 1: Buffer.from('<plist/>'), 3: null }), [
      'CodeDirectory 0: binds Info.plist, which has changed since signing',
      'CodeDirectory 0: binds Contents/_CodeSignature/CodeResources, which is missing',
    ]);
    assert.deepEqual(signatureProblems(buf, slice), [], 'without the files, only the binary is checked');
  });

  it('refuses a signature cut off the end of the launcher', { skip: launcher.reason ?? false }, () => {
    const buf = fs.readFileSync(launcher.file);
    const slice = sliceOf(readMachO(buf), 'arm64');
    const cut = buf.subarray(0, slice.codeSignature.offset);
    const shortSlice = sliceOf(readMachO(cut), 'arm64');
    assert.match(signatureProblems(cut, shortSlice).join(), /outside the file/);
  });

  it('takes an ELF file for what it is', () => {
    const buf = fs.readFileSync(process.execPath);
    assert.equal(binaryKind(buf), 'elf');
    assert.throws(() => readMachO(buf), MachOError);
    assert.match(macosProblems(buf, { slices: ARM64, minMacos: MIN }).join('\n'), /^is an ELF file \(Linux, \w+\), not a macOS Mach-O file$/);
  });

  it('reads a header cut short as a damaged file, not a crash', { skip: launcher.reason ?? false }, () => {
    const buf = fs.readFileSync(launcher.file).subarray(0, 100);
    assert.throws(() => readMachO(buf), /truncated load commands/);
    assert.match(macosProblems(buf, { slices: ARM64, minMacos: MIN })[0], /^is not a readable Mach-O file \(truncated/);
  });
});

describe('compiled programs', { skip: zig.reason ?? false }, () => {
  it('refuses an x86_64-only program', () => {
    assert.deepEqual(macosProblems(built.x86_64, { slices: ARM64, minMacos: MIN }), ['has no arm64 code (x86_64)']);
  });

  it('picks the arm64 slice of a fat file and checks its signature', () => {
    const fat = fatFile([built.x86_64, built.arm64]);
    const macho = readMachO(fat);
    assert.equal(macho.fat, true);
    assert.deepEqual(macho.slices.map((s) => s.cpu), ['x86_64', 'arm64']);
    const slice = sliceOf(macho, 'arm64');
    assert.ok(slice.base > 0);
    assert.deepEqual(macosProblems(fat, { slices: ARM64, minMacos: MIN }), []);
    assert.deepEqual(signatureProblems(fat, slice), []);
    // A change inside the arm64 slice's first page shows in that slice.
    assert.match(signatureProblems(flipByte(fat, slice.base + 200), slice).join(), /page 0 /);
  });

  it('gives each slice of a fat file what the signer needs, offsets counted from the slice', () => {
    const fat = fatFile([built.x86_64, built.arm64]);
    const macho = readMachO(fat);
    for (const [slice, thin] of macho.slices.map((s, i) => [s, readMachO([built.x86_64, built.arm64][i]).slices[0]])) {
      assert.equal(slice.align, 2 ** 14);
      assert.deepEqual(slice.segments.map((s) => s.name), thin.segments.map((s) => s.name));
      assert.ok(slice.segments.some((s) => s.name === '__TEXT') && slice.segments.some((s) => s.name === '__LINKEDIT'), slice.cpu);
      for (const key of ['codeSignature', 'firstData', 'sizeofcmds', 'ncmds', 'minos', 'sdk', 'filetype']) {
        assert.deepEqual(slice[key], thin[key], `${slice.cpu} ${key}`);
      }
      assert.ok(slice.firstData >= 32 + slice.sizeofcmds, slice.cpu);
      assert.deepEqual(slice.minos, [11, 0, 0]);
    }
    assert.equal(macho.slices[0].codeSignature, null, 'the linker signs arm64 code only');
  });

  it('refuses a fat file without arm64 code', () => {
    assert.deepEqual(macosProblems(fatFile([built.x86_64]), { slices: ARM64, minMacos: MIN }), ['has no arm64 code (fat file of x86_64)']);
  });

  it('compares the minimum macOS with the bundle\'s', () => {
    assert.deepEqual(sliceOf(readMachO(built.macos13), 'arm64').minos, [13, 0, 0]);
    assert.deepEqual(macosProblems(built.macos13, { slices: ARM64, minMacos: MIN }),
      ['needs macOS 13.0, newer than the bundle\'s minimum 11.0']);
    assert.deepEqual(macosProblems(built.macos13, { slices: ARM64, minMacos: [13, 0] }), []);
    assert.deepEqual(macosProblems(built.arm64, { slices: ARM64, minMacos: [12] }), []);
  });

  it('compares each architecture of a universal file: arm64 with 11.0 at least, x86_64 with the bundle\'s own', () => {
    const x86For12 = fs.readFileSync(compileC(scratch, 'x86-12', HELLO, { target: 'x86_64-macos.12.0' }));
    const arm64ForOld = ' (LSMinimumSystemVersion 10.14, and no arm64 Mac runs an older macOS than 11.0)';
    const cases = [
      // Every arm64 Mac has macOS 11 or later: an older minimum is no fault.
      ['arm64 11.0, x86_64 11.0, bundle 10.14', [built.x86_64, built.arm64], [10, 14],
        ['x86_64 code needs macOS 11.0, newer than the bundle\'s minimum 10.14']],
      ['arm64 11.0, x86_64 11.0, bundle 11.0', [built.x86_64, built.arm64], MIN, []],
      ['arm64 13.0, bundle 10.14', [built.x86_64, built.macos13], [10, 14], [
        'x86_64 code needs macOS 11.0, newer than the bundle\'s minimum 10.14',
        `arm64 code needs macOS 13.0, newer than the bundle's minimum 11.0${arm64ForOld}`]],
      ['x86_64 12.0, bundle 11.0', [x86For12, built.arm64], MIN,
        ['x86_64 code needs macOS 12.0, newer than the bundle\'s minimum 11.0']],
      ['thin arm64 11.0, bundle 10.14', [built.arm64], [10, 14], []],
    ];
    for (const [name, slices, minMacos, expected] of cases) {
      const buf = slices.length === 1 ? slices[0] : fatFile(slices);
      assert.deepEqual(macosProblems(buf, { slices: ARM64, minMacos }), expected, name);
    }
  });

  it('refuses a library outside /usr/lib and /System', () => {
    assert.deepEqual(sliceOf(readMachO(built.brew), 'arm64').dylibs,
      ['/opt/homebrew/lib/libbrew.dylib', '/usr/lib/libSystem.B.dylib']);
    assert.deepEqual(macosProblems(built.brew, { slices: ARM64, minMacos: MIN }),
      ['links /opt/homebrew/lib/libbrew.dylib, outside /usr/lib and /System']);
  });

  it('does not take a Java class file for a fat file', () => {
    const klass = Buffer.from([0xca, 0xfe, 0xba, 0xbe, 0x00, 0x00, 0x00, 0x41]);
    assert.equal(binaryKind(klass), null);
  });
});

// A thin arm64 library of load commands alone: enough for the model's
// platform, minimum and SDK.
function commandsOnly(commands) {
  const header = Buffer.alloc(32);
  header.writeUInt32LE(0xfeedfacf, 0);
  header.writeUInt32LE(0x0100000c, 4);
  header.writeUInt32LE(6, 12); // MH_DYLIB
  header.writeUInt32LE(commands.length, 16);
  header.writeUInt32LE(commands.reduce((n, c) => n + c.length, 0), 20);
  return Buffer.concat([header, ...commands]);
}
const packed = ([major, minor = 0]) => ((major << 16) | (minor << 8)) >>> 0;
function buildVersion(platform, minos, sdk = minos, cmdsize = 24) {
  const cmd = Buffer.alloc(Math.max(cmdsize, 24));
  cmd.writeUInt32LE(0x32, 0);
  cmd.writeUInt32LE(cmdsize, 4);
  cmd.writeUInt32LE(platform, 8);
  cmd.writeUInt32LE(packed(minos), 12);
  cmd.writeUInt32LE(packed(sdk), 16);
  return cmd.subarray(0, cmdsize);
}
function versionMin(cmdType, version, sdk = version) {
  const cmd = Buffer.alloc(16);
  cmd.writeUInt32LE(cmdType, 0);
  cmd.writeUInt32LE(16, 4);
  cmd.writeUInt32LE(packed(version), 8);
  cmd.writeUInt32LE(packed(sdk), 12);
  return cmd;
}

// As Apple's Security framework reads them (MachOBase::version): the first
// LC_BUILD_VERSION, else the first LC_VERSION_MIN_* command, whatever the
// order of the two kinds.
describe('the platform, minimum and SDK of a slice', () => {
  const MACOS = 1;
  const CATALYST = 6;
  const cases = [
    ['a zippered library: macOS, then Mac Catalyst', [buildVersion(MACOS, [11]), buildVersion(CATALYST, [14])], [MACOS, [11, 0, 0]], []],
    ['Mac Catalyst, then macOS', [buildVersion(CATALYST, [14]), buildVersion(MACOS, [11])], [CATALYST, [14, 0, 0]],
      ['is built for Mac Catalyst, not macOS']],
    ['LC_VERSION_MIN_MACOSX, then LC_BUILD_VERSION', [versionMin(0x24, [10, 13]), buildVersion(MACOS, [12])], [MACOS, [12, 0, 0]],
      ['needs macOS 12.0, newer than the bundle\'s minimum 11.0']],
    ['LC_BUILD_VERSION, then LC_VERSION_MIN_MACOSX', [buildVersion(MACOS, [11]), versionMin(0x24, [13])], [MACOS, [11, 0, 0]], []],
    ['two LC_VERSION_MIN_MACOSX', [versionMin(0x24, [10, 13], [10, 14]), versionMin(0x24, [12])], [MACOS, [10, 13, 0]], []],
    ['LC_VERSION_MIN_IPHONEOS', [versionMin(0x25, [9])], [2, [9, 0, 0]], ['is built for iOS, not macOS']],
    ['none', [], [null, null], ['names no macOS version (no LC_BUILD_VERSION or LC_VERSION_MIN_MACOSX)']],
  ];
  for (const [name, commands, [platform, minos], problems] of cases) {
    it(name, () => {
      const buf = commandsOnly(commands);
      const [slice] = readMachO(buf).slices;
      assert.deepEqual([slice.platform, slice.minos], [platform, minos]);
      assert.deepEqual(macosProblems(buf, { slices: ARM64, minMacos: MIN }), problems);
    });
  }

  it('takes a first LC_BUILD_VERSION too short for its fields as a damaged file', () => {
    assert.throws(() => readMachO(commandsOnly([buildVersion(MACOS, [11], [11], 16), buildVersion(MACOS, [11])])),
      /LC_BUILD_VERSION is cut short/);
    // Apple reads no further than the first.
    assert.deepEqual(readMachO(commandsOnly([buildVersion(MACOS, [11]), buildVersion(MACOS, [11], [11], 16)])).slices[0].minos,
      [11, 0, 0]);
  });
});

describe('a library inside the bundle', { skip: zig.reason ?? false }, () => {
  const dir = path.join(scratch, 'inside');
  fs.mkdirSync(dir);
  if (zig.reason === null) {
    compileC(dir, 'libin.dylib', 'int answer(void) { return 42; }\n',
      { args: ['-shared', '-Wl,-install_name,@loader_path/libin.dylib'] });
  }
  const program = zig.reason === null && compileC(dir, 'uses', 'int answer(void);\nint main(void) { return answer() - 42; }\n',
    { args: ['-L.', '-lin'] });
  const where = { root: dir, rootName: 'the bundle', loaderDir: dir, executableDir: dir };

  it('is accepted when it exists inside the root', () => {
    assert.deepEqual(binaryProblems(fs.readFileSync(program), 'uses', { slices: ARM64, minMacos: MIN, where }), []);
  });

  it('is refused when it is missing, or when nothing places the file', () => {
    fs.renameSync(path.join(dir, 'libin.dylib'), path.join(dir, 'aside'));
    try {
      assert.deepEqual(binaryProblems(fs.readFileSync(program), 'uses', { slices: ARM64, minMacos: MIN, where }),
        ['uses links @loader_path/libin.dylib, which leads to no file inside the bundle']);
    } finally {
      fs.renameSync(path.join(dir, 'aside'), path.join(dir, 'libin.dylib'));
    }
    assert.deepEqual(binaryProblems(fs.readFileSync(program), 'uses', { slices: ARM64, minMacos: MIN }),
      ['uses links @loader_path/libin.dylib, outside /usr/lib and /System']);
  });

  it('is refused when it lies outside the root', () => {
    fs.mkdirSync(path.join(dir, 'sub'), { recursive: true });
    const outer = { root: path.join(dir, 'sub'), loaderDir: dir, executableDir: dir, rootName: 'sub' };
    assert.deepEqual(binaryProblems(fs.readFileSync(program), 'uses', { slices: ARM64, minMacos: MIN, where: outer }),
      ['uses links @loader_path/libin.dylib, which leads to no file inside sub']);
  });
});

// The load command of `kind` that names `dylib` in a thin file, rewritten to
// `cmd`: the linker here writes no re-exported or upward links, yet dyld
// follows them like any other.
function relinkAs(buf, dylib, cmd) {
  const copy = Buffer.from(buf);
  const ncmds = copy.readUInt32LE(16);
  for (let i = 0, at = 32; i < ncmds; ++i, at += copy.readUInt32LE(at + 4)) {
    const name = at + copy.readUInt32LE(at + 8);
    if (copy.readUInt32LE(at) === 0xc && copy.toString('utf8', name, name + dylib.length) === dylib) {
      copy.writeUInt32LE(cmd, at);
      return copy;
    }
  }
  throw new Error(`no LC_LOAD_DYLIB of ${dylib}`);
}

describe('every kind of link, every path variable', { skip: zig.reason ?? false }, () => {
  // root/lib/addon/x.node, libraries in root/lib/libs and root/lib/vendor,
  // the program that loads it in root/runtime.
  const root = path.join(scratch, 'links');
  const USES = 'int answer(void);\nint f(void) { return answer() - 42; }\n';
  const addon = {};
  if (zig.reason === null) {
    for (const dir of ['lib/addon', 'lib/libs', 'lib/vendor', 'runtime', 'link']) fs.mkdirSync(path.join(root, dir), { recursive: true });
    const link = path.join(root, 'link');
    const shared = (name, installName) => compileC(link, name, 'int answer(void) { return 42; }\n',
      { args: ['-shared', `-Wl,-install_name,${installName}`] });
    shared('libbrew.dylib', '/opt/homebrew/lib/libbrew.dylib');
    shared('librp.dylib', '@rpath/librp.dylib');
    shared('libexe.dylib', '@executable_path/../lib/vendor/libexe.dylib');
    const build = (name, args) => fs.readFileSync(compileC(link, name, USES, { args: ['-shared', '-L.', ...args] }));
    addon.weak = build('weak.node', ['-weak-lbrew']);
    addon.brew = build('brew.node', ['-lbrew']);
    addon.rpath = build('rpath.node', ['-lrp', '-Wl,-rpath,/opt/homebrew/lib', '-Wl,-rpath,@loader_path/../missing',
      '-Wl,-rpath,@loader_path/../libs']);
    addon.exe = build('exe.node', ['-lexe']);
    addon.reexport = relinkAs(addon.brew, '/opt/homebrew/lib/libbrew.dylib', 0x8000001f);
    addon.upward = relinkAs(addon.brew, '/opt/homebrew/lib/libbrew.dylib', 0x80000023);
  }
  const check = (buf) => macosProblems(buf, {
    slices: ARM64, minMacos: MIN, where: { rootName: 'the bundle', loaderDir: 'lib/addon', executableDir: 'runtime', entryAt: entriesOnDisk(root) },
  });

  it('reads every rpath in order', () => {
    assert.deepEqual(sliceOf(readMachO(addon.rpath), 'arm64').rpaths,
      ['/opt/homebrew/lib', '@loader_path/../missing', '@loader_path/../libs']);
  });

  const outside = 'links /opt/homebrew/lib/libbrew.dylib, outside /usr/lib and /System';
  for (const [name, kind] of [['weak', 'weak'], ['re-exported', 'reexport'], ['upward', 'upward']]) {
    it(`refuses a ${name} link to a library outside the system`, () => {
      assert.ok(sliceOf(readMachO(addon[kind]), 'arm64').dylibs.includes('/opt/homebrew/lib/libbrew.dylib'));
      assert.deepEqual(check(addon[kind]), [outside]);
    });
  }

  const placed = [
    ['@rpath, found at the last of three rpaths', 'rpath', 'lib/libs/librp.dylib', '@rpath/librp.dylib'],
    ['@executable_path, the runtime\'s folder', 'exe', 'lib/vendor/libexe.dylib', '@executable_path/../lib/vendor/libexe.dylib'],
  ];
  for (const [name, kind, rel, linked] of placed) {
    it(`follows ${name}: accepted with the library there, refused without`, () => {
      const lib = path.join(root, rel);
      fs.rmSync(lib, { force: true });
      assert.deepEqual(check(addon[kind]), [`links ${linked}, which leads to no file inside the bundle`]);
      fs.copyFileSync(path.join(root, 'link', path.basename(rel)), lib);
      assert.deepEqual(check(addon[kind]), []);
    });
  }
});

describe('the Node.js ABI of an add-on', { skip: zig.reason ?? false }, () => {
  const dir = path.join(scratch, 'abi');
  fs.mkdirSync(dir);
  const addon = (name, source, target) =>
    fs.readFileSync(compileC(dir, name, source, { target, args: ['-shared'] }));
  const abiOf = (buf) => addonAbi(buf, sliceOf(readMachO(buf), 'arm64'));
  const cases = zig.reason !== null ? [] : [
    ['exports node_register_module_v127', addon('v127.node', 'int node_register_module_v127(void) { return 0; }\n'),
      { napi: false, moduleVersion: 127 }],
    ['exports napi_register_module_v1', addon('napi.node',
      'int napi_register_module_v1(void) { return 0; }\nint node_api_module_get_api_version_v1(void) { return 8; }\n'),
    { napi: true }],
    ['exports neither', addon('plain.node', 'int answer(void) { return 42; }\n'), null],
    ['keeps the symbol hidden', addon('hidden.node',
      '__attribute__((visibility("hidden"))) int node_register_module_v1(void) { return 0; }\nint f(void) { return node_register_module_v1(); }\n'),
    null],
    ['is the arm64 slice of a fat file', fatFile([
      addon('x86.node', 'int node_register_module_v115(void) { return 0; }\n', 'x86_64-macos.11.0'),
      addon('arm.node', 'int node_register_module_v131(void) { return 0; }\n')]),
    { napi: false, moduleVersion: 131 }],
  ];
  for (const [name, buf, expected] of cases) {
    it(`reads an add-on that ${name}`, () => {
      assert.deepEqual(abiOf(buf), expected);
    });
  }

  it('refuses a symbol table that runs past the file', () => {
    const buf = addon('cut.node', 'int node_register_module_v127(void) { return 0; }\n');
    const slice = sliceOf(readMachO(buf), 'arm64');
    assert.throws(() => addonAbi(buf.subarray(0, slice.symtab.stroff + 4), slice), /truncated string table/);
  });
});
