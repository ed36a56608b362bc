// What the release check keeps of a file it reads as a stream must judge as
// the whole file does: the Mach-O model and its verdicts on the kept
// headers, signatures and page digests equal those on the file itself,
// however the bytes come in pieces, also where the CodeDirectory hashes
// other pages than the reader guessed (a second pass), and with a byte
// changed. It keeps a small part of a large file, and of others only what
// tells their kind.

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { foreignBinary } from '../../lib/macos/binary-format.mjs';
import { nestedCdHashes } from '../../lib/macos/code-resources.mjs';
import { codeDirectory, CSSLOT_CODEDIRECTORY, readCodeDirectory, superBlob } from '../../lib/macos/code-signature.mjs';
import { macosProblems, signatureProblems } from '../../lib/macos/macho-checks.mjs';
import { headOf, readMachO, signatureBlobs } from '../../lib/macos/macho.mjs';
import { PartialFile } from '../../lib/macos/partial-file.mjs';
import { codeHash } from '../../lib/notary/code-hash.mjs';
import { entryPasses } from '../../lib/release/entry-reader.mjs';
import { adhocSign } from '../../lib/signing/sign-macho.mjs';
import { elfFile } from '../../test-support/foreign-binaries.mjs';
import {
  appleSignedApp, flipByte, loadCommands, macosLauncher, replaceSignature, scratchDir, withVersions,
} from '../../test-support/macos-binaries.mjs';

const scratch = scratchDir('entry-reader-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const launcher = macosLauncher();
const apple = appleSignedApp();

// What the reader keeps of `bytes` handed over `piece` bytes at a time, and
// how many passes it took.
function readInPieces(bytes, piece, job = {}) {
  const steps = entryPasses({ index: 0, size: bytes.length }, { whole: false, hashTypes: [], copyDir: null, ...job });
  for (let step = steps.next(), passes = 1; ; step = steps.next(), ++passes) {
    if (step.done) return { ...step.value, passes: passes - 1 };
    for (let at = 0; at < bytes.length; at += piece) step.value(bytes.subarray(at, at + piece));
  }
}

// Every verdict of the Mach-O model on `file`, for comparing a PartialFile
// with the whole.
function verdicts(file) {
  const macho = readMachO(file);
  const errorOf = (fn) => {
    try {
      return fn();
    } catch (err) {
      return `throws ${err.message}`;
    }
  };
  const cpus = macho.slices.map((s) => s.cpu).filter((cpu) => cpu !== 'big-endian');
  return {
    slices: macho.slices,
    macos: macosProblems(file, { minMacos: [11, 0], slices: cpus }),
    signatures: macho.slices.filter((s) => s.cpu !== 'big-endian').map((s) => signatureProblems(file, s)),
    cdhashes: nestedCdHashes(file),
    codeHashes: cpus.map((cpu) => errorOf(() => codeHash(file, cpu))),
  };
}

// The launcher with its linker's CodeDirectory (16 KiB pages, SHA-256)
// replaced by one of SHA-384 over 4 KiB pages: no guess of the reader's.
function sha384Signed(bytes) {
  const { signature } = loadCommands(bytes);
  const sign = (code) => superBlob([[CSSLOT_CODEDIRECTORY, codeDirectory({
    identifier: 'sha384', flags: 0x2, code: code.subarray(0, signature.dataoff), special: [],
    execSeg: { base: 0, limit: 0x4000, flags: 1 }, hashType: 4,
  })]]);
  // Sized first, then signed over the header that names its size.
  const sized = replaceSignature(bytes, sign(bytes));
  return replaceSignature(sized, sign(sized));
}

// The launcher as a program for macOS 10.9, signed ad hoc again: codesign's
// SHA-1 CodeDirectory in slot 0, SHA-256 as the alternate.
const oldMacos = (bytes) => adhocSign(withVersions(bytes, { minos: [10, 9] }), { identifier: 'old' });

describe('a Mach-O file read as a stream', () => {
  const files = [
    ['the launcher as the linker signed it, 16 KiB pages', () => fs.readFileSync(launcher.file), launcher.reason],
    ['the launcher with a SHA-384 CodeDirectory', () => sha384Signed(fs.readFileSync(launcher.file)), launcher.reason],
    ['terminal-notifier, universal, as codesign signed it (its arm64 code in 16 KiB pages)',
      () => fs.readFileSync(path.join(apple.dir ?? '', 'Contents/MacOS/terminal-notifier')), apple.reason],
    ['the launcher for macOS 10.9, signed with SHA-1 and SHA-256', () => oldMacos(fs.readFileSync(launcher.file)), launcher.reason],
  ];
  for (const [name, load, reason] of files) {
    it(`${name}: the verdicts on the whole file, in pieces of any size, and with a byte changed`, { skip: reason ?? false }, () => {
      const bytes = load();
      const whole = verdicts(bytes);
      assert.ok(whole.signatures.every((p) => p.length === 0), whole.signatures.flat().join('\n'));
      for (const piece of [997, 65536, bytes.length]) {
        const { data } = readInPieces(bytes, piece);
        assert.ok(data instanceof PartialFile);
        assert.equal(data.incomplete, null);
        assert.deepEqual(verdicts(data), whole, `pieces of ${piece} bytes`);
        assert.ok(data.keptBytes < bytes.length / 4, `kept ${data.keptBytes} of ${bytes.length} bytes`);
      }
      // A byte in the last slice's code, past its first page.
      const changed = flipByte(bytes, readMachO(bytes).slices.at(-1).base + 20000);
      const found = verdicts(changed);
      assert.ok(found.signatures.flat().some((p) => /page [1-9]\d* .*does not match/.test(p)), found.signatures.flat().join('\n'));
      assert.deepEqual(verdicts(readInPieces(changed, 4096).data), found);
    });
  }

  it('reads again where the CodeDirectory hashes other pages than guessed, and only there', { skip: launcher.reason ?? false }, () => {
    const bytes = fs.readFileSync(launcher.file);
    const cases = [
      ['16 KiB pages', bytes, 14, 2, 1], ['4 KiB pages, SHA-1 and SHA-256', oldMacos(bytes), 12, 1, 1],
      ['SHA-384', sha384Signed(bytes), 12, 4, 2],
    ];
    for (const [name, file, pageShift, hashType, passes] of cases) {
      const cd = readCodeDirectory(signatureBlobs(file).get(CSSLOT_CODEDIRECTORY));
      assert.deepEqual([cd.pageShift, cd.hashType], [pageShift, hashType], name);
      assert.equal(readInPieces(file, 65536).passes, passes, name);
    }
  });

  it('hashes the whole file by the seal\'s hash types and copies it whole where asked', { skip: launcher.reason ?? false }, () => {
    const bytes = fs.readFileSync(launcher.file);
    const copyDir = fs.mkdtempSync(path.join(scratch, 'copies-'));
    const { digests, data } = readInPieces(bytes, 10000, { hashTypes: [1, 2, 3, 4], copyDir });
    const hash = (algorithm) => createHash(algorithm).update(bytes).digest();
    assert.deepEqual(digests, new Map([[1, hash('sha1')], [2, hash('sha256')], [3, hash('sha256').subarray(0, 20)], [4, hash('sha384')]]));
    assert.equal(path.dirname(data.path), copyDir);
    assert.ok(fs.readFileSync(data.path).equals(bytes));
  });
});

describe('other files read as a stream', () => {
  it('keeps the head of an ELF file, which says what it is', () => {
    const bytes = Buffer.concat([elfFile({ machine: 183, note: 'Android' }), Buffer.alloc(100_000, 1)]);
    const { data } = readInPieces(bytes, 1000);
    assert.deepEqual(foreignBinary(headOf(data)), foreignBinary(bytes));
    assert.equal(foreignBinary(headOf(data)).system, 'Android');
    assert.ok(data.keptBytes <= 16 * 1024);
  });

  it('keeps nothing of a plain file but its digests', () => {
    const bytes = Buffer.alloc(300_000, 'text ');
    const { data, digests } = readInPieces(bytes, 4096, { hashTypes: [2] });
    assert.equal(data.keptBytes, 0);
    assert.deepEqual(digests.get(2), createHash('sha256').update(bytes).digest());
  });
});
