// A program for a target from the files given: thin files merged into one
// fat file whose slices keep their bytes (and so their signatures), one
// slice taken out of a fat file, a file that already is the program copied
// as it is; a missing or doubled architecture refused.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { fatLayout, programFor, writeProgram } from '../../lib/macos/fat-file.mjs';
import { readMachO, sliceBytes } from '../../lib/macos/macho.mjs';
import { signatureProblems } from '../../lib/macos/macho-checks.mjs';
import { adhocSign } from '../../lib/signing/sign-macho.mjs';
import { macTarget } from '../../lib/shared/target.mjs';
import { compileC, fatFile, HELLO, scratchDir, zigHome } from '../../test-support/macos-binaries.mjs';

const zig = zigHome();
const scratch = scratchDir('fat-file-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const files = {};
if (zig.dir !== null) {
  // The linker signs arm64 code only; the x86_64 program is signed here, so
  // that both slices carry a signature to keep.
  files.arm64 = compileC(scratch, 'arm64', HELLO);
  const x86 = compileC(scratch, 'x86_64', HELLO, { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad_max_install_names'] });
  fs.writeFileSync(x86, adhocSign(fs.readFileSync(x86), { identifier: 'x86_64' }));
  files.x86_64 = x86;
  files.fat = path.join(scratch, 'fat');
  fs.writeFileSync(files.fat, fatFile([fs.readFileSync(x86), fs.readFileSync(files.arm64)]));
}
const bytes = (file) => fs.readFileSync(file);

describe('a program for a target', { skip: zig.reason ?? false }, () => {
  let counter = 0;
  async function written(given, arch) {
    const { parts, problems } = programFor(given, macTarget(arch));
    assert.deepEqual(problems, []);
    const dest = path.join(scratch, `out-${++counter}`);
    await writeProgram(parts, dest);
    return bytes(dest);
  }

  it('merges two thin files into one fat file, x86_64 first, each slice as it was and its signature holding', async () => {
    const out = await written([files.arm64, files.x86_64], 'universal');
    const macho = readMachO(out);
    assert.equal(macho.fat, true);
    assert.deepEqual(macho.slices.map((s) => s.cpu), ['x86_64', 'arm64']);
    for (const slice of macho.slices) {
      assert.equal(slice.base % 2 ** 14, 0, `${slice.cpu} starts on a 16 KiB boundary`);
      assert.ok(sliceBytes(out, slice).equals(bytes(files[slice.cpu])), `${slice.cpu} slice changed`);
      assert.deepEqual(signatureProblems(out, slice), [], slice.cpu);
    }
    // The order given does not matter.
    assert.ok((await written([files.x86_64, files.arm64], 'universal')).equals(out));
  });

  it('takes a fat file that holds every slice as it is, and one slice of it for a one-architecture target', async () => {
    assert.ok((await written([files.fat], 'universal')).equals(bytes(files.fat)));
    assert.ok((await written([files.fat], 'arm64')).equals(bytes(files.arm64)));
    assert.ok((await written([files.fat], 'x64')).equals(bytes(files.x86_64)));
    const { left } = programFor([files.fat], macTarget('arm64'));
    assert.deepEqual(left, [{ file: files.fat, cpu: 'x86_64' }]);
  });

  const refusals = [
    ['a slice missing', [files.arm64], 'universal', [/^has no x86_64 code \(only arm64\), which macOS universal \(arm64 and x64\) needs$/]],
    ['the only slice the wrong one', [files.arm64], 'x64', [/^has no x86_64 code \(only arm64\), which macOS x64 needs$/]],
    ['a slice given twice', [files.fat, files.arm64], 'universal', [/^is given twice for arm64: \S+fat and \S+arm64 \(give one file per architecture\)$/]],
  ];
  for (const [name, given, arch, messages] of refusals) {
    it(`refuses ${name}`, () => {
      const { parts, problems } = programFor(given, macTarget(arch));
      assert.deepEqual(parts, []);
      assert.equal(problems.length, messages.length, problems.join('\n'));
      messages.forEach((re, i) => assert.match(problems[i], re));
    });
  }
});

describe('the fat header', () => {
  it('says 64-bit offsets only when a slice lies beyond 4 GiB', () => {
    const arch = (size) => ({ cputype: 0x01000007, cpusubtype: 3, size });
    const small = fatLayout([arch(100), { ...arch(200), cputype: 0x0100000c, cpusubtype: 0 }]);
    assert.equal(small.header.readUInt32BE(0), 0xcafebabe);
    assert.deepEqual(small.places, [0x4000, 0x8000]);
    const large = fatLayout([arch(3 * 2 ** 30), { ...arch(2 ** 30 + 1), cputype: 0x0100000c, cpusubtype: 0 }]);
    assert.equal(large.header.readUInt32BE(0), 0xcafebabf);
    assert.equal(Number(large.header.readBigUInt64BE(8 + 32 + 8)), large.places[1]);
    assert.ok(large.places[1] + 2 ** 30 + 1 > 2 ** 32);
  });
});
