// The bundle's seal: which files codesign's default rules record and how,
// the rendering that the property-list parser reads back, and the check that
// recomputes a seal from the files present.

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { adhocSign } from '../lib/macos/sign-macho.mjs';
import {
  codeResourcesProblems, DEFAULT_RULES, DEFAULT_RULES2, renderCodeResources, sealResources,
} from '../lib/macos/code-resources.mjs';
import { cdHash, CSSLOT_CODEDIRECTORY } from '../lib/macos/code-signature.mjs';
import { signatureBlobs } from '../lib/macos/macho.mjs';
import { parsePlist } from '../lib/bundle/plist.mjs';
import { compileC, HELLO, scratchDir, zigHome } from '../test-support/macos-binaries.mjs';

const zig = zigHome();
const scratch = scratchDir('code-resources-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const MAIN = 'MacOS/Tavrin Ruziz';

describe('CodeResources', { skip: zig.reason ?? false }, () => {
  const program = fs.readFileSync(compileC(scratch, 'program', HELLO));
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
    ];
    for (const [rel, expected] of table) assert.equal(kind(seal.files2[rel]), expected, rel);
    assert.deepEqual(Object.keys(seal.files2).length, table.filter(([, k]) => k !== 'left out').length);
  });

  it('holds SHA-1 and SHA-256 in files2, SHA-1 of regular Resources files in files, links by their text', () => {
    const app = seal.files2['Resources/lib/app.js'];
    assert.deepEqual(app.hash, createHash('sha1').update('app').digest());
    assert.deepEqual(app.hash2, createHash('sha256').update('app').digest());
    assert.deepEqual(seal.files['Resources/lib/app.js'], app.hash);
    assert.deepEqual(seal.files2['Resources/lib/link.js'], { symlink: 'app.js' });
    assert.deepEqual(Object.keys(seal.files).sort(), [
      'Resources/.DS_Store', 'Resources/en.lproj/Main.strings', 'Resources/lib/app.js', 'Resources/runtime/node',
    ]);
    const cd = signatureBlobs(program).get(CSSLOT_CODEDIRECTORY);
    assert.deepEqual(seal.files2['MacOS/helper'],
      { cdhash: cdHash(cd), requirement: `cdhash H"${cdHash(cd).toString('hex')}"` });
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
    assert.deepEqual(codeResourcesProblems(entries, read, { mainExecutable: MAIN }), []);
  });

  const parsed = parsePlist(Buffer.from(renderCodeResources(seal)));
  const change = (rel, replacement) => entries.flatMap((e) => (e.rel === rel ? replacement : [e]));
  const rows = [
    ['a file added after sealing', [...entries, file('Resources/lib/new.js', 'new')], parsed,
      /^files2 is missing Resources\/lib\/new\.js$/],
    ['a sealed file removed', change('Resources/lib/app.js', []), parsed,
      /^files2 has Resources\/lib\/app\.js, which the bundle does not hold under its rules$/],
    ['a file changed', change('Resources/lib/app.js', [file('Resources/lib/app.js', 'changed')]), parsed,
      /^files2 entry Resources\/lib\/app\.js does not match the file$/],
    ['a link pointed elsewhere', change('Resources/lib/link.js', [{ rel: 'Resources/lib/link.js', type: 'symlink', target: 'x.js' }]),
      parsed, /^files2 entry Resources\/lib\/link\.js does not match the link to x\.js$/],
    ['nested code signed again', change('MacOS/helper', [file('MacOS/helper', adhocSign(program, { identifier: 'helper' }))]),
      parsed, /^files2 entry MacOS\/helper does not match the code$/],
    ['rules that omit the runtime', entries,
      { ...parsed, rules2: { ...parsed.rules2, '^Resources/runtime/': { omit: true, weight: 5000 } } },
      /^Resources\/runtime\/node is code that the rules leave unsealed$/],
    ['a version 1 seal', entries, { files: parsed.files, rules: parsed.rules },
      /has no rules2 and files2/],
  ];
  for (const [name, present, against, message] of rows) {
    it(`finds ${name}`, () => {
      const problems = codeResourcesProblems(present, against, { mainExecutable: MAIN });
      assert.ok(problems.some((p) => message.test(p)), problems.join('\n'));
    });
  }
});
