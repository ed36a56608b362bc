// The imports of lib/ run one way: a module never imports from a folder
// above its own (nor from outside lib/), and no two folders import each
// other, directly or round a longer loop. The check is tried on small trees
// first, so that it is known to find what it looks for. The builder's steps
// never import the module of a step before them.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const LIB = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'lib');

function modules(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return modules(full);
    return e.name.endsWith('.mjs') ? [full] : [];
  });
}

// Relative specifiers of static imports, re-exports and dynamic imports.
function specifiers(text) {
  const found = [];
  for (const m of text.matchAll(/\b(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)|^\s*import\s*['"]([^'"]+)['"]/gm)) {
    const spec = m[1] ?? m[2] ?? m[3];
    if (spec.startsWith('.')) found.push(spec);
  }
  return found;
}

// Lines naming each upward import and each loop of folders in `lib`.
function importProblems(lib) {
  const problems = [];
  const edges = new Map();
  const folder = (file) => path.relative(lib, path.dirname(file)) || '.';
  for (const file of modules(lib)) {
    const from = folder(file);
    for (const spec of specifiers(fs.readFileSync(file, 'utf8'))) {
      const target = path.resolve(path.dirname(file), spec);
      const rel = path.relative(lib, target);
      const name = `${path.relative(lib, file)} imports ${spec}`;
      if (rel.startsWith('..') || path.isAbsolute(rel)) {
        problems.push(`${name}, outside lib/`);
        continue;
      }
      const to = folder(target);
      if (to === from) continue;
      if (to === '.' || from.startsWith(`${to}${path.sep}`)) problems.push(`${name}, from the folder ${to} above its own`);
      if (!edges.has(from)) edges.set(from, new Set());
      edges.get(from).add(to);
    }
  }
  // A loop of folders is a strongly connected set of more than one (Tarjan).
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (stack.includes(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const loop = stack.splice(stack.indexOf(v));
    if (loop.length > 1) problems.push(`these folders import each other: ${loop.sort().join(', ')}`);
  };
  for (const v of edges.keys()) if (!index.has(v)) visit(v);
  return problems;
}

describe('imports of lib/', () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-imports-'));
  after(() => fs.rmSync(scratch, { recursive: true, force: true }));

  const cases = [
    { name: 'down and across', files: {
      'a.mjs': "import { b } from './app/b.mjs';\nexport { c } from './bundle/c.mjs';",
      'app/b.mjs': "import * as fs from 'node:fs';\nimport { c } from '../bundle/c.mjs';",
      'bundle/c.mjs': 'export const c = 1;',
    }, problems: [] },
    { name: 'up to lib/ from a folder', files: {
      'a.mjs': 'export const a = 1;',
      'app/rules/r.mjs': "import { a } from '../../a.mjs';",
    }, problems: [/app\/rules\/r\.mjs imports \.\.\/\.\.\/a\.mjs, from the folder \. above its own/] },
    { name: 'up to the parent folder', files: {
      'app/util.mjs': 'export const u = 1;',
      'app/rules/r.mjs': "const { u } = await import('../util.mjs');",
    }, problems: [/r\.mjs imports \.\.\/util\.mjs, from the folder app above its own/] },
    { name: 'out of lib/', files: { 'app/x.mjs': "import { p } from '../../progress.mjs';" },
      problems: [/app\/x\.mjs imports \.\.\/\.\.\/progress\.mjs, outside lib\//] },
    { name: 'two folders in a loop', files: {
      'macos/m.mjs': "import { s } from '../signing/s.mjs';",
      'signing/s.mjs': "export { m } from '../macos/m.mjs';",
    }, problems: [/these folders import each other: macos, signing/] },
    { name: 'three folders in a loop', files: {
      'app/a.mjs': "import '../bundle/b.mjs';",
      'bundle/b.mjs': "import { c } from '../macos/c.mjs';",
      'macos/c.mjs': "import { a } from '../app/a.mjs';",
    }, problems: [/these folders import each other: app, bundle, macos/] },
  ];
  for (const c of cases) {
    it(`the check: ${c.name}`, () => {
      const lib = path.join(scratch, c.name.replace(/\W+/g, '-'));
      for (const [rel, text] of Object.entries(c.files)) {
        fs.mkdirSync(path.dirname(path.join(lib, rel)), { recursive: true });
        fs.writeFileSync(path.join(lib, rel), `${text}\n`);
      }
      const problems = importProblems(lib);
      assert.equal(problems.length, c.problems.length, problems.join('\n'));
      c.problems.forEach((re, i) => assert.match(problems[i], re));
    });
  }

  it('no module of lib/ imports upward, and no folders import each other', () => {
    assert.ok(modules(LIB).length > 50, 'lib/ was not found');
    assert.deepEqual(importProblems(LIB), []);
  });

  // The builder's steps, in the order the front runs them: each takes what
  // the one before returned and never goes back to its module.
  it("no step of the builder imports an earlier step's module", () => {
    const steps = [['options.mjs'], ['inputs.mjs', 'developer-id.mjs'], ['assemble.mjs'], ['signing/sign-bundle.mjs']];
    const back = [];
    steps.forEach((step, i) => {
      const earlier = new Set(steps.slice(0, i).flat().map((rel) => path.join(LIB, rel)));
      for (const rel of step) {
        const file = path.join(LIB, rel);
        for (const spec of specifiers(fs.readFileSync(file, 'utf8'))) {
          if (earlier.has(path.resolve(path.dirname(file), spec))) back.push(`${rel} imports ${spec}`);
        }
      }
    });
    assert.deepEqual(back, []);
  });
});
