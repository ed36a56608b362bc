// The bundle's seal as the writer makes it: which files codesign's default
// rules record and how, the hash keys that follow the signature's hash
// types, the requirement of nested code in every architecture, and the
// rendering that the property-list parser reads back. seal-check.test.mjs
// judges seals; release/apple-signed.test.mjs compares ours with codesign's.

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { adhocSign } from '../../lib/signing/sign-macho.mjs';
import {
  DEFAULT_RULES, DEFAULT_RULES2, nestedSeal, renderCodeResources, requirementCdHashes, resourceScope, sealResources,
  SealError,
} from '../../lib/macos/code-resources.mjs';
import { bestCodeDirectory, cdHash, CSSLOT_CODEDIRECTORY, superBlob } from '../../lib/macos/code-signature.mjs';
import { readMachO, signatureBlobs } from '../../lib/macos/macho.mjs';
import { parsePlist } from '../../lib/bundle/plist.mjs';
import { compileC, fatFile, HELLO, replaceSignature, scratchDir, zigHome } from '../../test-support/macos-binaries.mjs';

const zig = zigHome();
const scratch = scratchDir('code-resources-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const MAIN = 'MacOS/Tavrin Ruziz';
const sha = (algorithm, text) => createHash(algorithm).update(text).digest();

describe('CodeResources', { skip: zig.reason ?? false }, () => {
  const program = fs.readFileSync(compileC(scratch, 'program', HELLO));
  // Room in the header for the signature that the x86_64 linker leaves out.
  const x86 = fs.readFileSync(compileC(scratch, 'x86', HELLO, { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad,0x1000'] }));
  const file = (rel, text) => ({ rel, type: 'file', data: Buffer.isBuffer(text) ? text : Buffer.from(text) });
  const entries = [
    { rel: 'MacOS', type: 'dir' },
    file(MAIN, program),
    file('MacOS/helper', program),
    file('Info.plist', '<plist/>'),
    file('PkgInfo', 'APPL????'),
    { rel: 'Resources', type: 'dir' },
    file('Resources/lib/app.js', 'app'),
    { rel: 'Resources/lib/link.js', type: 'symlink', target: 'app.js' },
    file('Resources/runtime/node', program),
    file('Resources/en.lproj/Main.strings', 'strings'),
    file('Resources/.DS_Store', 'finder'),
    file('_CodeSignature/CodeResources', 'old seal'),
    file('CodeResources', 'a stapled ticket'),
  ];
  const seal = sealResources(entries, { mainExecutable: MAIN });

  it('records each file as codesign\'s default rules say', () => {
    const kind = (s) => (s === undefined ? 'left out' : s.symlink !== undefined ? 'link'
      : s.cdhash !== undefined ? 'nested code' : s.optional ? 'optional file' : 'file');
    const table = [
      [MAIN, 'left out'], // bound by its own signature instead
      ['MacOS/helper', 'nested code'],
      ['Info.plist', 'left out'], // bound through special slot 1
      ['PkgInfo', 'left out'],
      ['Resources/lib/app.js', 'file'],
      ['Resources/lib/link.js', 'link'],
      ['Resources/runtime/node', 'file'], // code outside the nested places is sealed as a file
      ['Resources/en.lproj/Main.strings', 'optional file'],
      ['Resources/.DS_Store', 'left out'],
      ['_CodeSignature/CodeResources', 'left out'],
      ['CodeResources', 'left out'],
    ];
    for (const [rel, expected] of table) assert.equal(kind(seal.files2[rel]), expected, rel);
    assert.deepEqual(Object.keys(seal.files2).length, table.filter(([, k]) => k !== 'left out').length);
  });

  it('hashes files by the signature\'s hash types: hash2 for SHA-256, hash for SHA-1, the bare hash for SHA-1 alone', () => {
    const cases = [
      ['SHA-256 (what codesign and our signer write)', [2], { hash2: sha('sha256', 'app') }],
      ['SHA-1 and SHA-256', [1, 2], { hash: sha('sha1', 'app'), hash2: sha('sha256', 'app') }],
      ['SHA-1 only', [1], sha('sha1', 'app')],
    ];
    for (const [name, hashTypes, expected] of cases) {
      const { files, files2 } = sealResources(entries, { mainExecutable: MAIN, hashTypes });
      assert.deepEqual(files2['Resources/lib/app.js'], expected, name);
      assert.deepEqual(files2['Resources/en.lproj/Main.strings'].optional, true, name);
      // The version 1 seal is SHA-1 whatever the signature uses.
      assert.deepEqual(files['Resources/lib/app.js'], sha('sha1', 'app'), name);
    }
  });

  it('keeps the version 1 seal to regular files of Resources, optional ones in the long form', () => {
    assert.deepEqual(Object.keys(seal.files).sort(), [
      'Resources/.DS_Store', 'Resources/en.lproj/Main.strings', 'Resources/lib/app.js', 'Resources/runtime/node',
    ]);
    assert.deepEqual(seal.files['Resources/en.lproj/Main.strings'], { hash: sha('sha1', 'strings'), optional: true });
  });

  it('names nested code by the CDHash of its CodeDirectory and every architecture\'s in its requirement', () => {
    const cdhashOf = (bytes, slice) => cdHash(signatureBlobs(bytes, slice).get(CSSLOT_CODEDIRECTORY)).toString('hex');
    const thin = nestedSeal(program);
    assert.deepEqual(thin, { cdhash: Buffer.from(cdhashOf(program), 'hex'), requirement: `cdhash H"${cdhashOf(program)}"` });
    assert.deepEqual(seal.files2['MacOS/helper'], thin);

    // codesign on an arm64 Mac lists the arm64 code first, then the others.
    const fat = adhocSign(fatFile([x86, program]), { identifier: 'helper' });
    const [x86Slice, armSlice] = readMachO(fat).slices;
    const both = nestedSeal(fat);
    assert.equal(both.cdhash.toString('hex'), cdhashOf(fat, armSlice));
    assert.equal(both.requirement, `cdhash H"${cdhashOf(fat, armSlice)}" or cdhash H"${cdhashOf(fat, x86Slice)}"`);
    assert.deepEqual(requirementCdHashes(both.requirement), new Set([cdhashOf(fat, armSlice), cdhashOf(fat, x86Slice)]));
    assert.equal(requirementCdHashes('identifier "helper" and anchor apple'), null);
  });

  it('takes the CDHash of code signed with SHA-1 and SHA-256 from the SHA-256 CodeDirectory, listing both', () => {
    const signed = adhocSign(program, { identifier: 'helper' });
    const blobs = signatureBlobs(signed);
    const sha256Cd = blobs.get(CSSLOT_CODEDIRECTORY);
    // The same directory marked SHA-1: what an older codesign put in slot 0.
    const sha1Cd = Buffer.from(sha256Cd);
    sha1Cd[36] = 20;
    sha1Cd[37] = 1;
    const both = replaceSignature(signed, superBlob([
      [0, sha1Cd], [2, blobs.get(2)], [0x1000, sha256Cd], [0x10000, blobs.get(0x10000)],
    ]));
    assert.equal(bestCodeDirectory(signatureBlobs(both)).fields.hashType, 2);
    const sha1Hash = sha('sha1', sha1Cd).subarray(0, 20).toString('hex');
    const sha256Hash = sha('sha256', sha256Cd).subarray(0, 20).toString('hex');
    assert.deepEqual(nestedSeal(both), {
      cdhash: Buffer.from(sha256Hash, 'hex'), requirement: `cdhash H"${sha1Hash}" or cdhash H"${sha256Hash}"`,
    });
  });

  it('refuses what codesign cannot seal: unsigned nested code, a nested bundle', () => {
    const cases = [
      ['unsigned nested code', [...entries, file('Helpers/tool', replaceSignature(program, Buffer.alloc(16)))],
        /^Helpers\/tool is nested code without a code signature$/],
      ['a nested bundle', [...entries, { rel: 'Frameworks/Kit.framework', type: 'dir' }],
        /^Frameworks\/Kit\.framework is a nested bundle, which this sealer cannot sign$/],
    ];
    for (const [name, present, message] of cases) {
      assert.throws(() => sealResources(present, { mainExecutable: MAIN }), (err) => err instanceof SealError && message.test(err.message), name);
    }
  });

  it('keeps a link that points to the main executable in the seal\'s scope, but not one into _CodeSignature', () => {
    const scope = resourceScope(DEFAULT_RULES2, { mainExecutable: MAIN });
    const cases = [
      [MAIN, true], ['Resources/lib/app.js', true], ['Info.plist', false], ['_CodeSignature/CodeResources', false],
      ['Resources/.DS_Store', false], ['MacOS/helper', true],
    ];
    for (const [rel, expected] of cases) assert.equal(scope.includes(rel), expected, rel);
  });

  it('renders a property list that the parser reads back as the seal and the default rules', () => {
    const text = renderCodeResources(seal);
    const read = parsePlist(Buffer.from(text));
    assert.deepEqual(Object.keys(read), ['files', 'files2', 'rules', 'rules2']);
    assert.equal(read.files2['Resources/lib/app.js'].hash2.data, seal.files2['Resources/lib/app.js'].hash2.toString('hex'));
    assert.deepEqual(read.files2['Resources/lib/link.js'], { symlink: 'app.js' });
    assert.equal(read.rules2['^(.*/)?\\.DS_Store$'].weight, 2000);
    assert.equal(Object.keys(read.rules).length, Object.keys(DEFAULT_RULES).length);
    assert.equal(Object.keys(read.rules2).length, Object.keys(DEFAULT_RULES2).length);
    assert.match(text, /<key>weight<\/key>\n\t+<real>2000<\/real>/);
    // Quotes stay as they are, as Apple's writer leaves them.
    assert.match(text, /\t<string>cdhash H"[0-9a-f]{40}"<\/string>\n/);
    assert.deepEqual(read.files2['MacOS/helper'].requirement, seal.files2['MacOS/helper'].requirement);
  });
});
