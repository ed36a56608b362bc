// The names a Mac will see: what one volume holds as one, and what it cannot
// hold or must not ship.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { collisions, foldedName, nameProblem, pathProblems, printable } from '../../lib/shared/mac-names.mjs';

const NFC = 'caf\u00e9.js';
const NFD = 'cafe\u0301.js';

describe('names a Mac holds as one', () => {
  const cases = [
    { name: 'case', paths: ['Foo.js', 'foo.js'], groups: [['Foo.js', 'foo.js']] },
    { name: 'the launched script', paths: ['lib/Desktop.js', 'lib/desktop.js'], groups: [['lib/Desktop.js', 'lib/desktop.js']] },
    { name: 'two normalization forms', paths: [NFC, NFD], groups: [[NFC, NFD]] },
    { name: 'case and form at once', paths: ['CAFE\u0301.JS', NFC], groups: [['CAFE\u0301.JS', NFC]] },
    { name: 'full folding: ß is ss', paths: ['Straße', 'STRASSE', 'strasse'], groups: [['Straße', 'STRASSE', 'strasse']] },
    { name: 'the capital ẞ too', paths: ['\u1e9e', 'ss'], groups: [['\u1e9e', 'ss']] },
    { name: 'ligatures fold apart', paths: ['\ufb01le', 'FILE'], groups: [['\ufb01le', 'FILE']] },
    { name: 'Kelvin and ohm signs', paths: ['\u212a', 'k', '\u2126', '\u03c9'], groups: [['\u212a', 'k'], ['\u2126', '\u03c9']] },
    { name: 'final and medial sigma', paths: ['ΟΔΟΣ', 'οδος', 'οδοσ'], groups: [['ΟΔΟΣ', 'οδος', 'οδοσ']] },
    { name: 'folders meet, reported once at the top', paths: ['Docs/a.js', 'docs/b.js', 'docs/A.js', 'Docs/c/x'], groups: [['Docs', 'docs']] },
    { name: 'below one folder', paths: ['lib/x/README', 'lib/x/readme', 'lib/y/README'], groups: [['lib/x/README', 'lib/x/readme']] },
    { name: 'a folder entry and its files are one spelling', paths: ['a/', 'a/b', 'a'], groups: [] },
    { name: 'dotless ı stays apart from i (non-Turkic folding)', paths: ['\u0131', 'i', 'I'], groups: [['i', 'I']] },
    { name: 'compatibility forms are not folded', paths: ['\u00bd', '1\u20442', 'ｆｏｏ', 'foo'], groups: [] },
    { name: 'distinct names', paths: ['a.js', 'b.js', 'node_modules/a/index.js', 'lib/desktop.js'], groups: [] },
    { name: 'bytes that are not UTF-8 are left to pathProblems', paths: [Uint8Array.of(0x41, 0xff), Uint8Array.of(0x61, 0xff)], groups: [] },
    { name: 'paths as bytes', paths: [Buffer.from('Foo.js'), Buffer.from('foo.js')], groups: [['Foo.js', 'foo.js']] },
  ];
  for (const c of cases) {
    it(c.name, () => assert.deepEqual(collisions(c.paths), c.groups));
  }

  it('folds a name as the Unicode Standard’s canonical caseless match', () => {
    assert.equal(foldedName('Ǆ'), foldedName('ǅ'));
    assert.equal(foldedName('\u0130'), 'i\u0307');
    assert.equal(foldedName('\u1f88'), foldedName('\u1f00\u03b9'));
    assert.notEqual(foldedName('\u0131'), foldedName('i'));
  });
});

describe('names a Mac cannot hold or that must not ship', () => {
  const long = (char, count) => char.repeat(count);
  const cases = [
    { name: "Finder's icon file", path: 'lib/Icon\r', kind: 'finder-icon', bad: 'Icon\r' },
    { name: 'a line feed', path: 'lib/a\nb.js', kind: 'control', bad: 'a\nb.js', why: /U\+000A/ },
    { name: 'an escape', path: 'x\u001b[31m', kind: 'control', bad: 'x\u001b[31m' },
    { name: 'DEL', path: 'a\u007f', kind: 'control', bad: 'a\u007f' },
    { name: 'a C1 control', path: 'a\u0085', kind: 'control', bad: 'a\u0085' },
    { name: 'bytes that are not UTF-8', path: Uint8Array.of(0x6c, 0x69, 0x62, 0x2f, 0x61, 0xff), kind: 'not-utf8', bad: Uint8Array.of(0x61, 0xff) },
    { name: 'an overlong encoding of "/"', path: Uint8Array.of(0x61, 0xc0, 0xaf), kind: 'not-utf8', bad: Uint8Array.of(0x61, 0xc0, 0xaf) },
    { name: 'a lone surrogate', path: 'a\ud800', kind: 'not-utf8', bad: 'a\ud800' },
    { name: '256 bytes', path: `lib/${long('a', 256)}`, kind: 'too-long', bad: long('a', 256), why: /256 bytes/ },
    { name: '258 bytes in 86 characters', path: long('€', 86), kind: 'too-long', bad: long('€', 86) },
    { name: 'an empty name', path: 'a//b', kind: 'not-a-name', bad: '' },
    { name: 'an absolute path', path: '/etc/passwd', kind: 'not-a-name', bad: '' },
    { name: 'a way up', path: 'lib/../x', kind: 'not-a-name', bad: '..' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const found = pathProblems(['lib/desktop.js', c.path]);
      assert.equal(found.length, 1, JSON.stringify(found));
      assert.equal(found[0].path, c.path);
      assert.deepEqual(found[0].name, c.bad);
      assert.equal(found[0].kind, c.kind);
      if (c.why) assert.match(found[0].why, c.why);
    });
  }

  it('takes what a Mac holds', () => {
    const fine = ['lib/desktop.js', 'a/', long('a', 255), long('€', 85), 'Icon', 'Icon\u000d\u000a'.slice(0, 4), 'a:b', 'back\\slash', ' space ', '.env.example', NFD, '日本語.txt', '🙂'];
    assert.deepEqual(pathProblems(fine), []);
    assert.equal(nameProblem(Buffer.from(long('é', 127))), null);
    assert.equal(nameProblem(Buffer.from(long('é', 128)))?.kind, 'too-long');
  });
});

describe('printable names', () => {
  const cases = [
    { name: 'carriage return', in: 'Icon\r', out: 'Icon\\r' },
    { name: 'escape sequences', in: 'a\u001b[2J', out: 'a\\u{1b}[2J' },
    { name: 'a right-to-left override', in: 'evil\u202egnp.js', out: 'evil\\u{202e}gnp.js' },
    { name: 'a backslash stays readable', in: 'a\\r', out: 'a\\\\r' },
    { name: 'bytes that are not UTF-8', in: Uint8Array.of(0x61, 0xff, 0xc3, 0xa9, 0xe2, 0x82), out: 'a\\xffé\\xe2\\x82' },
    { name: 'a lone surrogate', in: 'a\udc00', out: 'a\\u{dc00}' },
    { name: 'plain text unchanged', in: 'lib/café.js', out: 'lib/café.js' },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(printable(c.in), c.out));
  }
});
