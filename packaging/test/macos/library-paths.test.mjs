// Library paths looked up as dyld and the kernel look them up: through the
// bundle's own links, never through one that leaves it. Every case runs on
// a tree on disk, read as the builder reads its staging bundle, and on the
// same tree held as the release check holds a zip's entries: both must
// give the same answer.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';

import { findLibrary, libraryPaths, lookUpPath } from '../../lib/macos/library-paths.mjs';
import { entriesOnDisk } from '../../lib/macos/macos-target.mjs';
import { scratchDir } from '../../test-support/macos-binaries.mjs';

const scratch = scratchDir('library-paths-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// pnpm's default layout (bun's isolated one differs only in the store's
// name): the add-on's package in the store, its sibling package a link
// beside it into the store.
const X = 'lib/.pnpm/x@1.0.0/node_modules/@img/x';
const V = 'lib/.pnpm/v@1.0.0/node_modules/@img/v';
const TREE = {
  [`${X}/lib/x.node`]: 'file',
  'lib/.pnpm/x@1.0.0/node_modules/@img/v': '-> ../../../v@1.0.0/node_modules/@img/v',
  [`${V}/lib/libv.dylib`]: 'file',
  // A link to a folder, then "..": the kernel leaves the folder reached.
  'lib/vlib': `-> .pnpm/v@1.0.0/node_modules/@img/v/lib`,
  // A link to a link, and a link to a file.
  'lib/vlib-again': '-> vlib',
  'lib/libv.dylib': '-> vlib/libv.dylib',
  'lib/abs': '-> /opt/homebrew/lib',
  'lib/up': '-> ../../elsewhere',
  'lib/nowhere': '-> gone',
  'lib/loop-a': '-> loop-b',
  'lib/loop-b': '-> loop-a',
  'lib/plain.txt': 'file',
  'runtime/node': 'file',
};

function writeTree(root, tree) {
  for (const [rel, what] of Object.entries(tree)) {
    const full = path.join(root, rel);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    if (what.startsWith('-> ')) fs.symlinkSync(what.slice(3), full);
    else fs.writeFileSync(full, 'x');
  }
}

// The tree as the release check holds a zip: every entry by its path,
// folders implied by what lies in them.
function zipLike(tree) {
  const map = new Map();
  for (const [rel, what] of Object.entries(tree)) {
    map.set(rel, what.startsWith('-> ') ? { type: 'symlink', target: what.slice(3) } : { type: 'file' });
    for (let dir = path.posix.dirname(rel); dir !== '.'; dir = path.posix.dirname(dir)) map.set(dir, { type: 'dir' });
  }
  return (rel) => map.get(rel);
}

const root = path.join(scratch, 'tree');
writeTree(root, TREE);
const readers = [['on disk', entriesOnDisk(root)], ['in a zip', zipLike(TREE)]];

describe('a path looked up through the bundle\'s links', () => {
  const libv = { file: `${V}/lib/libv.dylib` };
  const cases = [
    ['through the store\'s link beside the add-on', `${X}/lib/../../v/lib/libv.dylib`, libv],
    ['".." after a link leaves the folder the link reached', 'lib/vlib/../lib/libv.dylib', libv],
    ['a link to a link', 'lib/vlib-again/libv.dylib', libv],
    ['a link to a file, last', 'lib/libv.dylib', libv],
    ['"." and doubled slashes', `lib/./vlib//libv.dylib`, libv],
    ['an absolute link', 'lib/abs/libx.dylib', { leaves: 'lib/abs', target: '/opt/homebrew/lib' }],
    ['a link that climbs out of the bundle', 'lib/up/libx.dylib', { leaves: 'lib/up', target: '../../elsewhere' }],
    ['a path that climbs out of the bundle itself', 'lib/../../x.dylib', { outside: true }],
    ['a link to nothing', 'lib/nowhere/libx.dylib', { missing: true }],
    ['links in a loop', 'lib/loop-a/libx.dylib', { missing: true }],
    ['a file taken for a folder', 'lib/plain.txt/libx.dylib', { missing: true }],
    ['a folder where a file should be', 'lib/vlib', { missing: true }],
    ['nothing there', 'lib/none.dylib', { missing: true }],
  ];
  for (const [name, rel, expected] of cases) {
    it(name, () => {
      for (const [where, entryAt] of readers) assert.deepEqual(lookUpPath(rel, entryAt), expected, where);
    });
  }

  it('a link with an empty target, which only a zip can hold, leads nowhere', () => {
    assert.deepEqual(lookUpPath('lib/empty/libv.dylib', zipLike({ ...TREE, 'lib/empty': '-> ' })), { missing: true });
  });
});

describe('a library found as dyld finds it', () => {
  const addon = { loaderDir: `${X}/lib`, executableDir: 'runtime' };
  const cases = [
    ['sharp\'s rpath under pnpm: @loader_path/../../OTHER/lib through the store\'s link',
      ['@loader_path/../../v/lib'], { file: `${V}/lib/libv.dylib` }],
    ['the first rpath that leads to a file', ['@loader_path/../missing', '@loader_path/../../v/lib', '@executable_path/../lib/abs'],
      { file: `${V}/lib/libv.dylib` }],
    ['a link that leaves the bundle, tried before the library', ['@executable_path/../lib/abs', '@loader_path/../../v/lib'],
      { leaves: 'lib/abs', target: '/opt/homebrew/lib' }],
    ['an absolute rpath: a place outside the bundle, not looked up here', ['/opt/homebrew/lib'], { file: null }],
    ['no rpath that leads anywhere', ['@loader_path', '@executable_path/../lib/nowhere'], { file: null }],
  ];
  for (const [name, rpaths, expected] of cases) {
    it(name, () => {
      for (const [where, entryAt] of readers) {
        assert.deepEqual(findLibrary('@rpath/libv.dylib', { ...addon, rpaths }, entryAt), expected, where);
      }
    });
  }
});

describe('the paths a library name stands for, in dyld\'s order', () => {
  const place = { loaderDir: 'Contents/Resources/lib/build', executableDir: 'Contents/Resources/runtime' };
  const table = [
    ['@loader_path/libx.dylib', [], ['Contents/Resources/lib/build/libx.dylib']],
    ['@loader_path/../../../../x.dylib', [], ['Contents/Resources/lib/build/../../../../x.dylib']],
    ['@executable_path/../lib/x.dylib', [], ['Contents/Resources/runtime/../lib/x.dylib']],
    ['@rpath/libx.dylib', ['@loader_path/../libs', '@executable_path/', '@loader_path'], [
      'Contents/Resources/lib/build/../libs/libx.dylib', 'Contents/Resources/runtime/libx.dylib',
      'Contents/Resources/lib/build/libx.dylib']],
    ['@rpath/libx.dylib', ['/opt/homebrew/lib', '@loader_pathx/lib'], []],
    ['@loader_pathx/libx.dylib', [], []],
    ['/usr/local/lib/libx.dylib', [], []],
  ];
  for (const [name, rpaths, expected] of table) {
    it(`${name} with rpaths [${rpaths}]`, () => {
      assert.deepEqual(libraryPaths(name, { ...place, rpaths }), expected);
    });
  }
});
