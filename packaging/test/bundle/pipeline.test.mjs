// The builder as a pipeline of values, run in-process: the options come
// back frozen and stay as given, the input check returns the plan, and only
// the front speaks: every line it hands to `log` and `warn` carries its
// name, and nothing in lib/ writes to the console itself.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { main } from '../../make-bundle.mjs';
import { readPackageJson } from '../../lib/app/util/package-json.mjs';
import { planBuild } from '../../lib/inputs.mjs';
import { parseOptions } from '../../lib/options.mjs';

function writeFile(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
}

// Runs `fn` with the console recording what reaches it instead, and the
// standard streams what names the builder (the test runner talks to its
// parent on them meanwhile).
async function silenced(fn) {
  const direct = [];
  const saved = { log: console.log, error: console.error, out: process.stdout.write, err: process.stderr.write };
  console.log = (...args) => direct.push(args.join(' '));
  console.error = (...args) => direct.push(args.join(' '));
  const spy = (real) => function write(chunk, ...rest) {
    if (/(^|\x1b\[K)make-bundle: /.test(String(chunk))) {
      direct.push(String(chunk));
      return true;
    }
    return real.call(this, chunk, ...rest);
  };
  process.stdout.write = spy(saved.out);
  process.stderr.write = spy(saved.err);
  try {
    return { result: await fn(), direct };
  } finally {
    Object.assign(console, { log: saved.log, error: saved.error });
    process.stdout.write = saved.out;
    process.stderr.write = saved.err;
  }
}

describe('make-bundle as a pipeline', () => {
  let dir;
  let launcher;
  let args;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-pipeline-'));
    launcher = path.join(dir, 'launcher');
    writeFile(launcher, '#!/bin/sh\n', 0o755);
    writeFile(path.join(dir, 'bin/node'), '#!/bin/sh\n', 0o755);
    writeFile(path.join(dir, 'app/desktop.js'), "console.log('hi');\n");
    writeFile(path.join(dir, 'app/package.json'), JSON.stringify({ name: 'x', version: '1.2.3-beta', tavrin: { exclude: ['*.md'] } }));
    writeFile(path.join(dir, 'app/notes.md'), 'left out\n');
    writeFile(path.join(dir, 'icon.png'), fs.readFileSync(new URL('../../sample-icon.png', import.meta.url)));
    args = ['--launcher', launcher, '--app', path.join(dir, 'app'), '--platform', 'linux', '--icon', path.join(dir, 'icon.png')];
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('leaves the options as given and returns what the checks found as the plan', () => {
    const lines = [];
    const opts = parseOptions([...args, '--out', path.join(dir, 'out-plan')], {},
      { log: (l) => lines.push(l), readPackage: readPackageJson });
    assert.deepEqual(lines, ['from package.json: exclude, version']);
    assert.ok(Object.isFrozen(opts));
    const given = structuredClone(opts);
    const env = { PATH: path.join(dir, 'bin') };
    const plan = planBuild(opts, env, { log: (l) => lines.push(l) });
    assert.deepEqual(opts, given, 'the input check wrote into the options');
    assert.ok(Object.isFrozen(plan));
    assert.deepEqual(plan.runtime.files, [fs.realpathSync(path.join(dir, 'bin/node'))], 'the runtime found on PATH');
    assert.equal(plan.minMacos, '11.0');
    assert.equal(plan.developerIdentity, null);
    assert.equal(plan.runtimeSigner, null);
    assert.equal(plan.iconBytes.subarray(0, 4).toString('latin1'), 'icns');
    assert.deepEqual(plan.selection.entries.map((e) => e.rel).sort(), ['desktop.js', 'package.json']);
    assert.ok(plan.advice.words.install, 'the advice speaks the package manager\'s words');
    // The library's lines come without the front's name.
    assert.ok(lines.every((l) => !l.startsWith('make-bundle')), lines.join('\n'));
    assert.ok(lines.some((l) => l.startsWith('version 1.2.3-beta: Info.plist gets 1.2.3')), lines.join('\n'));
  });

  it('without readPackage, parses the flags alone and reads no file', () => {
    assert.throws(() => parseOptions(args, {}), { message: '--version is required (or a "version" in the app\'s package.json)', status: 2 });
  });

  const runs = [
    { name: 'a build', argv: (out) => [...args, '--out', out], status: 0,
      log: [/^make-bundle: from package\.json: exclude, version$/, /^make-bundle: built .*Tavrin Ruziz\.app$/, /^make-bundle: stamp \{/],
      warn: [] },
    { name: 'two refusals, a line each', argv: (out) => [...args, '--out', out, '--allow-missing', 'zz'], status: 1,
      before: () => writeFile(path.join(dir, 'app/package.json'),
        JSON.stringify({ name: 'x', version: '1.0.0', dependencies: { aa: '1', bb: '2' } })),
      log: [],
      warn: [/^make-bundle: aa, which the app requires \("dependencies"\), is installed nowhere/,
        /^make-bundle: bb, which the app requires \("dependencies"\), is installed nowhere/] },
    { name: 'bad usage', argv: (out) => [...args, '--out', out, '--identifier', 'nodots'], status: 2, log: [],
      warn: [/^make-bundle: --identifier must be reverse-DNS/, /^Try "make-bundle\.mjs --help"\.$/] },
  ];
  for (const run of runs) {
    it(`speaks only through log and warn, each line with its name: ${run.name}`, async () => {
      run.before?.();
      const log = [];
      const warn = [];
      const { result, direct } = await silenced(() => main(run.argv(path.join(dir, `out-${run.name.replace(/\W+/g, '-')}`)),
        { env: { PATH: path.join(dir, 'bin') }, log: (l) => log.push(l), warn: (l) => warn.push(l) }));
      assert.equal(result, run.status, [...log, ...warn].join('\n'));
      assert.deepEqual(direct, [], 'written to the console past log and warn');
      for (const l of log) assert.match(l, /^make-bundle: /);
      for (const re of run.log) assert.ok(log.some((l) => re.test(l)), `${re} in\n${log.join('\n')}`);
      assert.equal(warn.length, run.warn.length, warn.join('\n'));
      run.warn.forEach((re, i) => assert.match(warn[i], re));
    });
  }
});
