// Ad hoc signatures written in Node.js: the signed file must satisfy the
// independent page-hash check, carry codesign's fields, bind the special
// slots it is given, and keep the header consistent when the signature
// grows.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { adhocSign } from '../../lib/signing/sign-macho.mjs';
import {
  CS_ADHOC, CS_EXECSEG_MAIN_BINARY, CSSLOT_CODEDIRECTORY, readCodeDirectory, readSuperBlob, SignatureError,
} from '../../lib/macos/code-signature.mjs';
import { readMachO } from '../../lib/macos/macho.mjs';
import { signatureHashTypes, signatureProblems } from '../../lib/macos/macho-checks.mjs';
import { CODE_RESOURCES, nestedCdHashes } from '../../lib/macos/code-resources.mjs';
import { sealProblems } from '../../lib/macos/seal-check.mjs';
import { readTree, sealBundle } from '../../lib/signing/seal-bundle.mjs';
import {
  compileC, fatFile, flipByte, HELLO, loadCommands, LC_SEGMENT_64, macosLauncher, scratchDir, withoutSignature, withVersions,
  zigHome,
} from '../../test-support/macos-binaries.mjs';

const zig = zigHome();
const scratch = scratchDir('adhoc-sign-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The CodeDirectory blob of one slice (the first unless given).
function codeDirectoryOf(buf, slice = readMachO(buf).slices[0]) {
  const start = slice.base + slice.codeSignature.offset;
  return readSuperBlob(buf.subarray(start, start + slice.codeSignature.size)).get(CSSLOT_CODEDIRECTORY);
}

describe('ad hoc signing', { skip: zig.reason ?? false }, () => {
  const program = fs.readFileSync(compileC(scratch, 'program', HELLO));
  const library = fs.readFileSync(compileC(scratch, 'lib.dylib', 'int f(void) { return 1; }\n', { args: ['-shared'] }));
  // Unsigned, as x86_64 programs may be; room for LC_CODE_SIGNATURE as codesign needs.
  const x86 = fs.readFileSync(compileC(scratch, 'x86', HELLO,
    { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad_max_install_names'] }));
  const launcher = macosLauncher();

  const cases = [
    ['a linker-signed program', program, CS_EXECSEG_MAIN_BINARY],
    ['a library', library, 0],
    ['a program with no signature', withoutSignature(program), CS_EXECSEG_MAIN_BINARY],
    ['a fat file', fatFile([x86, program]), CS_EXECSEG_MAIN_BINARY],
  ];
  if (launcher.file !== null) cases.push(['the cross-built launcher', fs.readFileSync(launcher.file), CS_EXECSEG_MAIN_BINARY]);
  for (const [name, input, execFlags] of cases) {
    it(`signs ${name} so that every slice's signature holds`, () => {
      const signed = adhocSign(input, { identifier: 'org.example.t' });
      const { slices } = readMachO(signed);
      for (const slice of slices) {
        assert.deepEqual(signatureProblems(signed, slice), [], slice.cpu);
        const raw = codeDirectoryOf(signed, slice);
        const cd = readCodeDirectory(raw);
        assert.equal(cd.flags, CS_ADHOC, 'ad hoc, not linker-signed');
        assert.equal(cd.identifier, 'org.example.t');
        assert.equal(cd.hashType, 2);
        assert.equal(cd.pageShift, 12);
        assert.equal(Number(raw.readBigUInt64BE(80)), execFlags);
      }
      assert.ok(adhocSign(input, { identifier: 'org.example.t' }).equals(signed), 'the same bytes twice');
      assert.ok(adhocSign(signed, { identifier: 'org.example.t' }).equals(signed), 'signing again changes nothing');
    });
  }

  // codesign decides once per file: an x86_64 slice for an old macOS gives
  // the arm64 slice beside it both CodeDirectories too.
  it('gives every slice of a file with code for a macOS older than 10.11.4 a SHA-1 CodeDirectory in slot 0 and the SHA-256 one in 0x1000', () => {
    const cases = [
      // [minimum macOS of the x86_64 slice, the CodeDirectories of every slice by slot]
      [[10, 9, 0], [[0, 1], [0x1000, 2]]],
      [[10, 11, 3], [[0, 1], [0x1000, 2]]],
      [[10, 11, 4], [[0, 2]]],
    ];
    for (const [minos, expected] of cases) {
      const name = minos.join('.');
      const signed = adhocSign(fatFile([withVersions(x86, { minos }), program]), { identifier: 'old' });
      for (const slice of readMachO(signed).slices) {
        const which = `${name} ${slice.cpu}`;
        const blobs = readSuperBlob(signed.subarray(slice.base + slice.codeSignature.offset,
          slice.base + slice.codeSignature.offset + slice.codeSignature.size));
        const directories = [...blobs].filter(([slot]) => slot === 0 || slot === 0x1000)
          .map(([slot, cd]) => [slot, readCodeDirectory(cd).hashType]);
        assert.deepEqual(directories, expected, which);
        assert.deepEqual([...blobs.keys()], expected.length === 2 ? [0, 2, 0x1000, 0x10000] : [0, 2, 0x10000], which);
        for (const [, cd] of [...blobs].filter(([slot]) => slot === 0 || slot === 0x1000)) {
          const fields = readCodeDirectory(cd);
          assert.equal(fields.hashSize, fields.hashType === 1 ? 20 : 32, which);
          assert.equal(fields.flags, CS_ADHOC, which);
        }
        assert.deepEqual(signatureProblems(signed, slice), [], which);
        // Each CodeDirectory is checked on its own: a changed page fails both.
        const changed = signatureProblems(flipByte(signed, slice.base + 300), slice);
        assert.equal(changed.length, expected.length, changed.join('\n'));
        // The CDHash that names the slice is the SHA-256 one; the seal's
        // requirement names both.
        const hashes = nestedCdHashes(signed).find((h) => h.cpu === slice.cpu);
        assert.equal(hashes.all.length, expected.length, which);
        assert.ok(hashes.best.equals(hashes.all.at(-1)), which);
      }
    }
    // Code for a macOS that takes SHA-256 alone, in every slice: SHA-256 alone.
    const modern = adhocSign(fatFile([x86, program]), { identifier: 'new' });
    assert.deepEqual(signatureHashTypes(modern), [2]);
  });

  // A Mac reads the seal by the hash types of the main executable's slice it
  // runs: an Intel Mac by the x86_64 slice's, an arm64 Mac by the arm64's.
  it('seals a bundle by the hash types of its main executable, which every slice shares', async () => {
    const bundle = path.join(scratch, 'Old.app');
    const files = {
      'Contents/MacOS/main': fatFile([withVersions(x86, { minos: [10, 9, 0] }), program]),
      'Contents/Info.plist': '<plist version="1.0"><dict/></plist>\n',
      'Contents/Resources/app.js': 'app',
    };
    for (const [rel, data] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(bundle, rel)), { recursive: true });
      fs.writeFileSync(path.join(bundle, rel), data, { mode: 0o755 });
    }
    await sealBundle(bundle, { identifier: 'org.example.old', nativeFiles: [], launcher: 'Contents/MacOS/main' });
    const main = fs.readFileSync(path.join(bundle, 'Contents/MacOS/main'));
    assert.deepEqual(signatureHashTypes(main), [1, 2]);
    const seal = fs.readFileSync(path.join(bundle, 'Contents', CODE_RESOURCES), 'utf8');
    assert.match(seal, /<key>Resources\/app\.js<\/key>\n\t\t<dict>\n\t\t\t<key>hash<\/key>[\s\S]*?<key>hash2<\/key>/);
    const tree = new Map((await readTree(bundle)).map((e) => [e.rel, e]));
    assert.deepEqual(sealProblems(tree, { app: 'Old.app', mainExecutable: 'MacOS/main', hashTypes: signatureHashTypes(main) }), []);
    // Had the arm64 slice alone decided, the x86_64 one would want a hash
    // the seal lacks.
    const sha256Only = new Map(tree);
    const bare = Buffer.from(seal.replace(/\t\t\t<key>hash<\/key>\n\t\t\t<data>[^<]*<\/data>\n/g, ''));
    sha256Only.set(`Contents/${CODE_RESOURCES}`, { ...tree.get(`Contents/${CODE_RESOURCES}`), data: bare });
    assert.match(sealProblems(sha256Only, { app: 'Old.app', mainExecutable: 'MacOS/main', hashTypes: signatureHashTypes(main) })
      .join('\n'), /the entry for Old\.app\/Contents\/Resources\/app\.js has no hash/);
    // Slices signed one by one, as codesign never signs them: the judge
    // reads the seal for both kinds, whichever slice comes first.
    const oldX86 = adhocSign(withVersions(x86, { minos: [10, 9, 0] }), { identifier: 'x' });
    const arm = adhocSign(program, { identifier: 'x' });
    for (const slices of [[oldX86, arm], [arm, oldX86]]) {
      assert.deepEqual(signatureHashTypes(fatFile(slices)).sort(), [1, 2]);
    }
  });

  it('signs a fat file with 64-bit offsets and keeps its form', () => {
    const narrow = fatFile([x86, program]);
    const count = narrow.readUInt32BE(4);
    // The same slices behind a fat_arch_64 table: offsets and sizes in 64 bits.
    const wide = Buffer.from(narrow);
    wide.writeUInt32BE(0xcafebabf, 0);
    for (let i = count - 1; i >= 0; --i) {
      const from = 8 + i * 20;
      const to = 8 + i * 32;
      const [cputype, subtype, offset, size, align] = [0, 4, 8, 12, 16].map((k) => narrow.readUInt32BE(from + k));
      wide.writeUInt32BE(cputype, to);
      wide.writeUInt32BE(subtype, to + 4);
      wide.writeBigUInt64BE(BigInt(offset), to + 8);
      wide.writeBigUInt64BE(BigInt(size), to + 16);
      wide.writeUInt32BE(align, to + 24);
      wide.writeUInt32BE(0, to + 28);
    }
    const signed = adhocSign(wide, { identifier: 'wide' });
    const macho = readMachO(signed);
    assert.equal(macho.wide, true);
    assert.deepEqual(macho.slices.map((s) => s.cpu), ['x86_64', 'arm64']);
    for (const slice of macho.slices) assert.deepEqual(signatureProblems(signed, slice), [], slice.cpu);
  });

  it('binds the Info.plist and CodeResources it is given, and nothing else', () => {
    const info = Buffer.from('<plist/>');
    const seal = Buffer.from('<seal/>');
    const signed = adhocSign(program, { identifier: 'x.y', bound: { 1: info, 3: seal } });
    const slice = readMachO(signed).slices[0];
    assert.deepEqual(signatureProblems(signed, slice, { 1: info, 3: seal }), []);
    assert.match(signatureProblems(signed, slice, { 1: Buffer.from('other'), 3: seal }).join(),
      /binds Info\.plist, which has changed since signing/);
    assert.match(signatureProblems(signed, slice, { 1: info, 3: Buffer.from('other') }).join(),
      /binds Contents\/_CodeSignature\/CodeResources, which has changed since signing/);
    assert.equal(readCodeDirectory(codeDirectoryOf(signed)).nSpecialSlots, 3);
  });

  it('grows LC_CODE_SIGNATURE and __LINKEDIT for a larger signature, keeping the header true', () => {
    const before = loadCommands(program);
    const signed = adhocSign(program, { identifier: `org.example.${'long'.repeat(2000)}` });
    const after = loadCommands(signed);
    assert.ok(after.signature.datasize > before.signature.datasize);
    assert.equal(after.signature.dataoff, before.signature.dataoff);
    assert.equal(after.signature.dataoff + after.signature.datasize, signed.length);
    assert.equal(after.linkedit.fileoff + after.linkedit.filesize, signed.length);
    assert.equal(after.linkedit.vmsize % 0x4000, 0);
    assert.ok(after.linkedit.vmsize >= after.linkedit.filesize);
    assert.deepEqual(signatureProblems(signed, readMachO(signed).slices[0]), []);
  });

  it('refuses what it cannot sign', () => {
    assert.throws(() => adhocSign(Buffer.from('\x7fELF and more bytes of a Linux file'), { identifier: 'x' }), SignatureError);
    const noRoom = withoutSignature(program);
    // Sections start right after the header: no room for one more command.
    const firstSection = 32 + noRoom.readUInt32LE(20);
    const cramped = Buffer.from(noRoom);
    let at = 32;
    for (let i = 0; i < cramped.readUInt32LE(16); ++i) {
      if (cramped.readUInt32LE(at) === LC_SEGMENT_64 && cramped.readUInt32LE(at + 64) > 0) {
        cramped.writeUInt32LE(firstSection + 8, at + 72 + 48);
        break;
      }
      at += cramped.readUInt32LE(at + 4);
    }
    assert.throws(() => adhocSign(cramped, { identifier: 'x' }), /no room for LC_CODE_SIGNATURE/);
  });
});
