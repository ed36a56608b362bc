// Binaries of other systems, named for what they are in the builder's
// messages: ELF files with their system (from EI_OSABI or an owner's note)
// and processor, Windows PE files with theirs.

import * as fs from 'node:fs';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { foreignBinary } from '../../lib/macos/binary-format.mjs';
import { macosProblems } from '../../lib/macos/macho-checks.mjs';
import { elfFile, peFile } from '../../test-support/foreign-binaries.mjs';

describe('binaries of other systems', () => {
  const cases = [
    ['a Linux add-on without a note', elfFile(), 'an ELF file (Linux, x86_64)'],
    ['an Android add-on (NDK note)', elfFile({ machine: 183, note: 'Android' }), 'an ELF file (Android, arm64)'],
    ['a 32-bit Android add-on', elfFile({ bits: 32, machine: 40, note: 'Android' }), 'an ELF file (Android, arm)'],
    ['a FreeBSD file by EI_OSABI', elfFile({ osabi: 9 }), 'an ELF file (FreeBSD, x86_64)'],
    ['a GNU ABI tag naming FreeBSD', elfFile({ note: 'GNU', desc: 3 }), 'an ELF file (FreeBSD, x86_64)'],
    ['a GNU build-id note, which names no system', elfFile({ note: 'GNU', noteType: 3, desc: 3 }), 'an ELF file (Linux, x86_64)'],
    ['a Windows DLL', peFile(), 'a Windows PE file (DLL, x64)'],
    ['a 32-bit Windows program', peFile({ machine: 0x14c, dll: false }), 'a Windows PE file (x86)'],
    ['an arm64 Windows DLL', peFile({ machine: 0xaa64 }), 'a Windows PE file (DLL, arm64)'],
    ['this machine\'s node', fs.readFileSync(process.execPath), /^an ELF file \(Linux, \w+\)$/],
  ];
  for (const [name, bytes, text] of cases) {
    it(name, () => {
      const found = foreignBinary(bytes);
      if (text instanceof RegExp) assert.match(found.text, text);
      else assert.equal(found.text, text);
      assert.deepEqual(macosProblems(bytes, { slices: ['arm64'], minMacos: [11, 0] }), [`is ${found.text}, not a macOS Mach-O file`]);
    });
  }

  it('takes an MS-DOS header without a PE header, or text, for no binary', () => {
    const dosOnly = peFile();
    dosOnly.writeUInt32BE(0, 0x80);
    assert.equal(foreignBinary(dosOnly), null);
    assert.equal(foreignBinary(Buffer.from('MZ and some text that goes on for a while, long enough to pass 0x40 bytes')), null);
  });

  it('reads a cut program header table as a Linux file, not a crash', () => {
    const cut = elfFile({ machine: 183, note: 'Android' }).subarray(0, 70);
    assert.equal(foreignBinary(cut).text, 'an ELF file (Linux, arm64)');
  });
});
