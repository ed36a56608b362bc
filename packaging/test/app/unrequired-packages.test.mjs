// The report of packages that ship although nothing the app runs names
// them: on a small app whose packages are reached every way the reading
// must see (a require, a dynamic import, a string handed to a loader in its
// code or its settings, a native loader picking its build by a computed
// name, a dependency, an optional one its declarer requires), and two that
// nothing reaches. The advice it prints is then followed, and the app
// must still run.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { exactMentions, roughMentions } from '../../lib/app/util/package-mentions.mjs';
import { runMain } from '../../test-support/builder.mjs';

const BUNDLE = 'Tavrin Ruziz.app';
const LIB = 'Contents/Resources/lib';
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'unrequired-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}
const writeJson = (file, value) => writeFile(file, `${JSON.stringify(value, null, 2)}\n`);

// A package folder: package.json and its files.
function writePackage(dir, pkg, files = {}) {
  writeJson(path.join(dir, 'package.json'), { version: '1.0.0', ...pkg });
  for (const [rel, text] of Object.entries(files)) writeFile(path.join(dir, rel), text);
}

// The items listed under the line that starts with `head`, one a line.
function listedUnder(stdout, head) {
  const lines = stdout.split('\n');
  const at = lines.findIndex((l) => l.startsWith(`make-bundle: ${head}`));
  if (at === -1) return null;
  const items = [];
  for (const line of lines.slice(at + 1)) {
    if (!line.startsWith('make-bundle:   ')) break;
    items.push(line.slice('make-bundle:   '.length));
  }
  return items;
}

async function build(app, out, args = []) {
  const launcher = path.join(scratch, 'launcher');
  if (!fs.existsSync(launcher)) writeFile(launcher, '#!/bin/sh\n');
  fs.chmodSync(launcher, 0o755);
  return runMain(['--platform', 'linux', '--launcher', launcher, '--runtime', launcher, '--app', app,
    '--version', '1.0.0', '--out', path.join(scratch, out), ...args]);
}

describe('packages nothing in the app requires', () => {
  const app = path.join(scratch, 'app');
  const nm = (name) => path.join(app, 'node_modules', name);
  // This machine's build of the add-on, as a per-platform package.
  const build_ = `addon-${process.platform}-${process.arch}`;
  let first;

  before(async () => {
    writePackage(app, {
      name: 'report-app',
      dependencies: {
        used: '1', dyn: '1', addon: '1', transport: '1', 'json-named': '1', unused: '1', 'tavrin-ready': '1',
      },
    }, {
      'desktop.js': [
        'const used = require("./src/server.js");',
        'const addon = require("addon");',
        'import("dyn").then((dyn) => {',
        '  console.log(used, addon, dyn.default);',
        '  require("tavrin-ready").reportReady();',
        '});',
        '',
      ].join('\n'),
      // A string handed to a loader is as good as a require.
      'src/server.js': 'const logger = { target: "transport" };\nmodule.exports = require("used") + "/" + typeof logger;\n',
      'src/plugins.js': 'module.exports = (name) => require(`./plugins/${name}`);\n',
      // So is one in the app's settings.
      'config/log.json': '{"transports": [{"target": "json-named", "level": "info"}]}\n',
    });
    writePackage(nm('json-named'), { name: 'json-named' }, { 'index.js': 'module.exports = "json";\n' });
    fs.cpSync(path.resolve(import.meta.dirname, '../../sdk'), nm('tavrin-ready'), { recursive: true });
    writePackage(nm('used'), {
      name: 'used', dependencies: { 'shared-dep': '1' }, optionalDependencies: { 'fast-opt': '1', 'eval-only': '1' },
    }, {
      'index.js': 'let fast = "";\ntry { fast = require("fast-opt"); } catch {}\nmodule.exports = "used+" + require("shared-dep") + fast;\n',
      // Named only in a comment and inside another string: never seen.
      'lib/embed.js': '// require("eval-only") loads the model\nexports.load = () => eval(\'import("eval-only")\');\n',
    });
    writePackage(nm('fast-opt'), { name: 'fast-opt' }, { 'index.js': 'module.exports = "+fast";\n' });
    writePackage(nm('eval-only'), { name: 'eval-only' }, { 'index.js': `// ${'a model '.repeat(2000)}\n` });
    writePackage(nm('shared-dep'), { name: 'shared-dep' }, { 'index.js': 'module.exports = "shared";\n' });
    writePackage(nm('dyn'), { name: 'dyn', type: 'module', main: 'index.js' }, { 'index.js': 'export default "dyn";\n' });
    writePackage(nm('transport'), { name: 'transport' }, { 'index.js': 'module.exports = "transport";\n' });
    // A native add-on whose loader picks its build by a computed name, and
    // an optional part no platform names that the loader may pick as well.
    writePackage(nm('addon'), {
      name: 'addon', dependencies: { 'node-gyp-build': '4' },
      optionalDependencies: { [build_]: '1.0.0', 'addon-extras': '1' },
    }, { 'index.js': 'module.exports = require("node-gyp-build")(__dirname);\n' });
    writePackage(nm('node-gyp-build'), { name: 'node-gyp-build' }, {
      'index.js': 'const path = require("path");\nmodule.exports = (dir) => {\n' +
        '  const pkg = require(path.join(dir, "package.json"));\n' +
        '  return require(Object.keys(pkg.optionalDependencies).find((n) => n.endsWith(`-${process.platform}-${process.arch}`)));\n};\n',
    });
    writePackage(nm(build_), { name: build_, os: [process.platform], cpu: [process.arch] },
      { 'index.js': 'module.exports = "native";\n' });
    writePackage(nm('addon-extras'), { name: 'addon-extras' }, { 'index.js': 'module.exports = {};\n' });
    // Listed by the app, never loaded, with what only it brings.
    writePackage(nm('unused'), { name: 'unused', version: '2.0.0', dependencies: { 'unused-dep': '1', 'shared-dep': '1' } },
      { 'index.js': 'module.exports = require("unused-dep") + require("shared-dep");\n' });
    writePackage(nm('unused-dep'), { name: 'unused-dep' }, { 'index.js': `module.exports = "${'x'.repeat(5000)}";\n` });
    first = await build(app, 'out');
    assert.equal(first.status, 0, first.stderr);
  });

  it('names them with their weight, heaviest first, and what each brings', () => {
    const groups = listedUnder(first.stdout, 'nothing the app runs names these packages');
    assert.ok(groups !== null, first.stdout);
    assert.equal(groups.length, 2, groups.join('\n'));
    assert.match(groups[0], /^eval-only 1\.0\.0 \(node_modules\/eval-only\): 16\.\d kB$/);
    assert.match(groups[1], /^unused 2\.0\.0 \(node_modules\/unused\): 5\.\d kB in all, \d+ B its own and the rest in the 1 package it brings: unused-dep 5\.\d kB$/);
    assert.match(first.stdout, /they ship, 3 packages and 2\d\.\d kB in all:\n/);
  });

  it('gives the patterns that leave them out, and the setting the requirements check then wants', () => {
    assert.deepEqual(listedUnder(first.stdout, 'if the app does without them, these patterns leave them out'),
      ['node_modules/eval-only/', 'node_modules/unused/', 'node_modules/unused-dep/']);
    assert.deepEqual(listedUnder(first.stdout, 'the app\'s package.json lists this one among its dependencies'), ['unused']);
  });

  it('says what the reading cannot see, naming the app\'s files that load modules by computed names', () => {
    assert.match(first.stdout, /it cannot see a module whose name is computed at run time/);
    assert.deepEqual(listedUnder(first.stdout, 'the app\'s own files that load modules by computed names'), ['src/plugins.js']);
  });

  it('changes nothing by itself, and the app runs once its advice is followed', async () => {
    const shipped = (out) => fs.readdirSync(path.join(scratch, out, BUNDLE, LIB, 'node_modules'));
    assert.ok(shipped('out').includes('unused') && shipped('out').includes('eval-only'));
    const patterns = listedUnder(first.stdout, 'if the app does without them');
    const followed = await build(app, 'followed',
      [...patterns.flatMap((p) => ['--exclude', p]), '--allow-missing', 'unused']);
    assert.equal(followed.status, 0, followed.stderr);
    assert.doesNotMatch(followed.stdout, /nothing the app runs names/);
    const names = shipped('followed');
    for (const gone of ['unused', 'unused-dep', 'eval-only']) assert.ok(!names.includes(gone), `${gone} shipped`);
    for (const kept of ['used', 'shared-dep', 'fast-opt', 'dyn', 'transport', 'json-named', 'addon', 'node-gyp-build', build_,
      'addon-extras']) {
      assert.ok(names.includes(kept), `${kept} was left out`);
    }
    const lib = path.join(scratch, 'followed', BUNDLE, LIB);
    const status = path.join(scratch, 'status.json');
    const ran = spawnSync(process.execPath, [path.join(lib, 'desktop.js')],
      { cwd: scratch, encoding: 'utf8', env: { ...process.env, TAVRIN_DESKTOP_READY_FILE: status } });
    assert.equal(ran.status, 0, ran.stderr);
    assert.equal(ran.stdout, 'used+shared+fast/object native dyn\n');
  });

  it('names a package in pnpm\'s store by its store entry', async () => {
    const pnpm = path.join(scratch, 'pnpm-app');
    writePackage(pnpm, { name: 'pnpm-app', dependencies: { kept: '1.0.0', idle: '1.0.0' } },
      { 'desktop.js': 'require("kept");\n', 'node_modules/.modules.yaml': 'layoutVersion: 5\n' });
    for (const name of ['kept', 'idle']) {
      writePackage(path.join(pnpm, 'node_modules/.pnpm', `${name}@1.0.0`, 'node_modules', name), { name },
        { 'index.js': 'module.exports = 1;\n' });
      fs.symlinkSync(`.pnpm/${name}@1.0.0/node_modules/${name}`, path.join(pnpm, 'node_modules', name));
    }
    const run = await build(pnpm, 'pnpm-out');
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(listedUnder(run.stdout, 'nothing the app runs names these packages'),
      [`idle 1.0.0 (node_modules/.pnpm/idle@1.0.0/node_modules/idle): ${'module.exports = 1;\n'.length + fs.statSync(
        path.join(pnpm, 'node_modules/.pnpm/idle@1.0.0/node_modules/idle/package.json')).size} B`]);
    assert.deepEqual(listedUnder(run.stdout, 'if the app does without them'), ['node_modules/.pnpm/idle@1.0.0/']);
  });

  it('says nothing when every package shipped is required', async () => {
    const plain = path.join(scratch, 'plain-app');
    writePackage(plain, { name: 'plain', dependencies: { one: '1' } }, { 'desktop.js': 'require("one");\n' });
    writePackage(path.join(plain, 'node_modules/one'), { name: 'one' }, { 'index.js': '' });
    const run = await build(plain, 'plain-out');
    assert.equal(run.status, 0, run.stderr);
    assert.doesNotMatch(run.stdout, /nothing the app runs names|patterns leave them out/);
  });
});

describe('the package names a file\'s code holds', () => {
  // [what, source, names, bins]: names in any order.
  const cases = [
    ['require, import, export from and a dynamic import', 'const a = require("a");\nimport b from \'b\';\n' +
      'export * from "c/sub/file.js";\nawait import(\'d\');\n', ['a', 'b', 'c', 'd']],
    ['scoped names and paths into them', 'require.resolve("@s/e/package.json"); require("@s/f");', ['@s/e', '@s/f']],
    ['a template without expressions, and the start of one with them',
      'require(`g`); require(`h/${x}`); require(`${x}/i`);', ['g', 'h']],
    ['a path through node_modules, and a program in .bin', 'spawn(path.join(__dirname, "../node_modules/j/bin/j"));\n' +
      'spawn("node_modules/.bin/k");', ['j'], ['k']],
    ['a name handed to a loader', 'pino.transport({ target: "pino-pretty" });', ['pino-pretty']],
    ['nothing in comments', '// require("l")\n/* import("m") */\n/** @type {import("n").T} */\nx = 1;', []],
    ['nothing inside another string', 'eval(\'import("o")\'); const s = "require(\'p\')";', []],
    ['Node.js\'s own modules, but a package that shares a name when its path says so',
      'require("events"); require("node:fs"); require("fs/promises"); require("buffer/");', ['buffer']],
    ['strings that are no names', '"use strict"; const t = "two words"; const u = ""; const v = "./local"; ' +
      'const w = "/abs/path"; const x = "@scope";', []],
    ['after a regular expression holding a quote', 'const re = /"/g;\nconst q = text.replace(re, "\'");\n' +
      'module.exports = require("after-regex");', ['after-regex']],
    ['after a division', 'const half = total / 2; const r = half / count;\nrequire("after-division");', ['after-division']],
  ];
  for (const [what, source, names, bins = []] of cases) {
    it(`finds ${what}`, () => {
      const exact = exactMentions(source);
      assert.ok(exact !== null, 'acorn should read it');
      assert.deepEqual([...exact.names].sort(), [...names].sort());
      assert.deepEqual([...exact.bins].sort(), [...bins].sort());
      // A file is read exactly only when the quick pass found one of its
      // names: the quick pass must find every name there is.
      const rough = roughMentions(source);
      for (const name of exact.names) assert.ok(rough.names.has(name), `the quick pass missed ${name}`);
      for (const bin of exact.bins) assert.ok(rough.bins.has(bin), `the quick pass missed ${bin}`);
    });
  }

  it('falls back on the quick pass for code the tokenizer cannot read', () => {
    const jsx = 'const App = () => <div className="x">{require("jsx-dep")}</div>;\nexport default App;\n';
    const found = exactMentions(jsx) ?? roughMentions(jsx);
    assert.ok(found.names.has('jsx-dep'), [...found.names].join(' '));
  });
});
