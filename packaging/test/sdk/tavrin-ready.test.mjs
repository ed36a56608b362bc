// Tests for the status module the desktop app uses to report to the launcher.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import { createRequire } from 'node:module';
import * as os from 'node:os';
import * as path from 'node:path';
import { describe, it, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

const PACKAGE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'sdk');
const SDK = path.join(PACKAGE, 'index.js');
const ready = createRequire(import.meta.url)(SDK);
const VAR = 'TAVRIN_DESKTOP_READY_FILE';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-ready-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const savedVar = process.env[VAR];
afterEach(() => {
  if (savedVar === undefined) delete process.env[VAR];
  else process.env[VAR] = savedVar;
});

let counter = 0;
function freshDir() {
  const dir = path.join(scratch, `case-${++counter}`);
  fs.mkdirSync(dir);
  return dir;
}

function pointAt(dir) {
  const file = path.join(dir, 'status.json');
  process.env[VAR] = file;
  return file;
}

describe('reports', () => {
  it('exports the name of the variable the launcher sets', () => {
    assert.equal(ready.READY_FILE_ENV, VAR);
  });

  const cases = [
    { name: 'ready', call: () => ready.reportReady(), want: { ready: true } },
    { name: 'an error', call: () => ready.reportError('port in use'),
      want: { ready: false, error: 'port in use' } },
    { name: 'an error with quotes, newlines and non-ASCII text',
      call: () => ready.reportError('bad "config"\n\tline 2: ünïcødé ✓'),
      want: { ready: false, error: 'bad "config"\n\tline 2: ünïcødé ✓' } },
    { name: 'an Error object', call: () => ready.reportError(new Error('disk full')),
      want: { ready: false, error: 'disk full' } },
    // An empty error string would read as "no error" to the launcher.
    { name: 'an empty error', call: () => ready.reportError(''),
      want: { ready: false, error: 'unknown error' } },
    { name: 'a blank error', call: () => ready.reportError('  \n'),
      want: { ready: false, error: 'unknown error' } },
    { name: 'an error without a message', call: () => ready.reportError(),
      want: { ready: false, error: 'unknown error' } },
  ];
  for (const c of cases) {
    it(`writes ${c.name} as one private JSON object and nothing else`, () => {
      const dir = freshDir();
      const file = pointAt(dir);
      assert.equal(c.call(), true);
      assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), c.want);
      assert.deepEqual(fs.readdirSync(dir), ['status.json'], 'a temporary file was left behind');
      assert.equal(fs.statSync(file).mode & 0o077, 0, 'the status file is readable by others');
    });
  }

  it('replaces an earlier report', () => {
    const dir = freshDir();
    const file = pointAt(dir);
    ready.reportError('first try failed');
    ready.reportReady();
    assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), { ready: true });
    assert.deepEqual(fs.readdirSync(dir), ['status.json']);
  });
});

describe('without a launcher', () => {
  // Run in a child so "writes nothing" can be checked in its own empty folder.
  for (const value of [undefined, '']) {
    it(`does nothing and returns false when the variable is ${value === undefined ? 'unset' : 'empty'}`, () => {
      const cwd = freshDir();
      const env = { ...process.env };
      delete env[VAR];
      if (value !== undefined) env[VAR] = value;
      const script = `const r = require(${JSON.stringify(SDK)});
        process.stdout.write(JSON.stringify([r.reportReady(), r.reportError('boom')]));`;
      const result = spawnSync(process.execPath, ['-e', script], { cwd, env, encoding: 'utf8' });
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stdout), [false, false]);
      assert.deepEqual(fs.readdirSync(cwd), []);
    });
  }
});

// Runs fn with standard error captured; returns [fn's result, what it wrote].
function withStderr(fn) {
  const write = process.stderr.write;
  let text = '';
  process.stderr.write = (chunk) => { text += chunk; return true; };
  try {
    return [fn(), text];
  } finally {
    process.stderr.write = write;
  }
}

describe('after the launcher has gone', () => {
  // The launcher removes the status folder once it has its answer; the app
  // runs on and may report again. That must neither throw nor say anything.
  const cases = [
    { name: 'the status folder is gone', target: (dir) => path.join(dir, 'gone', 'status.json') },
    { name: 'a file stands where the folder was', target: (dir) => {
      fs.writeFileSync(path.join(dir, 'file'), '');
      return path.join(dir, 'file', 'status.json');
    } },
  ];
  for (const c of cases) {
    it(`returns false and writes nothing when ${c.name}`, () => {
      const dir = freshDir();
      process.env[VAR] = c.target(dir);
      const before = fs.readdirSync(dir);
      const [results, said] = withStderr(() => [ready.reportReady(), ready.reportError('late')]);
      assert.deepEqual(results, [false, false]);
      assert.equal(said, '');
      assert.deepEqual(fs.readdirSync(dir), before);
    });
  }
});

describe('write failures', () => {
  it('return false, say why on standard error and remove the temporary file', () => {
    const dir = freshDir();
    const file = pointAt(dir);
    fs.mkdirSync(file); // a folder where the status file should go
    fs.writeFileSync(path.join(file, 'keep'), '');
    const [result, said] = withStderr(() => ready.reportError('x'));
    assert.equal(result, false);
    assert.match(said, new RegExp(`^tavrin-ready: could not write ${file}: E(ISDIR|NOTEMPTY|EXIST)\\b.*\\n$`));
    assert.deepEqual(fs.readdirSync(dir), ['status.json']);
    assert.ok(fs.statSync(file).isDirectory());
  });
});

describe('atomic replacement', () => {
  // A reader polling the file like the launcher must never see a torn report,
  // even when reports are megabytes long and rewritten back to back.
  it('never shows a reader half a report', async () => {
    const dir = freshDir();
    const file = pointAt(dir);
    const stop = new Int32Array(new SharedArrayBuffer(4));
    const reader = new Worker(`
      const fs = require('node:fs');
      const { workerData, parentPort } = require('node:worker_threads');
      const stop = workerData.stop;
      let parsed = 0, missing = 0, torn = 0, sample = '';
      while (Atomics.load(stop, 0) === 0) {
        let text;
        try { text = fs.readFileSync(workerData.file, 'utf8'); }
        catch (err) { if (err.code === 'ENOENT') { ++missing; continue; } throw err; }
        try {
          const status = JSON.parse(text);
          if (typeof status.ready !== 'boolean') throw new Error('no ready key');
          ++parsed;
        } catch {
          if (++torn === 1) sample = text.length + ' bytes: ' + text.slice(-60);
        }
      }
      parentPort.postMessage({ parsed, missing, torn, sample });
    `, { eval: true, workerData: { file, stop } });
    const seen = new Promise((resolve, reject) => {
      reader.once('message', resolve);
      reader.once('error', reject);
    });

    // Give the reader a moment to start polling before the first write.
    await new Promise((resolve) => setTimeout(resolve, 50));
    for (let i = 0; i < 60; ++i) {
      if (i % 3 === 2) ready.reportReady();
      else ready.reportError(`failure ${i} `.padEnd((1 + (i % 4)) * 512 * 1024, 'x'));
      // Let the reader catch up now and then so it reads between writes too.
      if (i % 10 === 0) await new Promise((resolve) => setImmediate(resolve));
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
    Atomics.store(stop, 0, 1);
    const result = await seen;
    await reader.terminate();

    assert.equal(result.torn, 0, `the reader saw a partial report (${result.sample})`);
    assert.ok(result.parsed > 0, 'the reader never saw a report');
    assert.deepEqual(fs.readdirSync(dir), ['status.json'], 'temporary files were left behind');
    assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), { ready: true }, 'the last report must win');
  });
});

describe('as an npm package', () => {
  const npm = (args, cwd) => spawnSync('npm', [...args, '--offline', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd, encoding: 'utf8',
    env: { ...process.env, npm_config_cache: path.join(scratch, 'npm-cache'), npm_config_update_notifier: 'false' },
  });
  const hasNpm = !spawnSync('npm', ['--version']).error;

  it('packs, installs offline and loads by name with require and import', { skip: !hasNpm && 'npm is not installed' }, () => {
    const packed = freshDir();
    const pack = npm(['pack', PACKAGE, '--json', '--pack-destination', packed], packed);
    assert.equal(pack.status, 0, pack.stderr);
    const [info] = JSON.parse(pack.stdout);
    const manifest = JSON.parse(fs.readFileSync(path.join(PACKAGE, 'package.json'), 'utf8'));
    assert.equal(info.name, 'tavrin-ready');
    assert.deepEqual(manifest.dependencies ?? {}, {});
    assert.deepEqual(info.files.map((f) => f.path).sort(), ['package.json', ...manifest.files].sort());

    const app = freshDir();
    fs.writeFileSync(path.join(app, 'package.json'), '{"name":"some-app","version":"1.0.0","private":true}\n');
    const install = npm(['install', path.join(packed, info.filename)], app);
    assert.equal(install.status, 0, install.stderr);

    const status = path.join(freshDir(), 'status.json');
    const script = `const r = require('tavrin-ready');
      import('tavrin-ready').then((m) => {
        const same = m.reportReady === r.reportReady && m.default.reportError === r.reportError;
        process.stdout.write(JSON.stringify([same, m.READY_FILE_ENV, m.reportReady()]));
      });`;
    const run = spawnSync(process.execPath, ['-e', script],
      { cwd: app, encoding: 'utf8', env: { ...process.env, [VAR]: status } });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), [true, VAR, true]);
    assert.deepEqual(JSON.parse(fs.readFileSync(status, 'utf8')), { ready: true });
  });

  it('declares a type for every export', () => {
    const cjs = fs.readFileSync(path.join(PACKAGE, 'index.d.ts'), 'utf8');
    const esm = fs.readFileSync(path.join(PACKAGE, 'index.d.mts'), 'utf8');
    for (const name of Object.keys(ready)) {
      assert.match(cjs, new RegExp(`^export declare (const|function) ${name}\\b`, 'm'), name);
      assert.match(esm, new RegExp(`^export \\{[^}]*\\b${name}\\b[^}]*\\} from './index.js';`, 'm'), name);
    }
  });
});

describe('a working folder inside the app bundle', () => {
  // A bundle's lib/ as the builder lays it out, with this package in it.
  const bundle = path.join(scratch, 'Some App.app');
  const lib = path.join(bundle, 'Contents/Resources/lib');
  const script = path.join(lib, 'desktop.js');
  fs.mkdirSync(path.join(lib, 'node_modules'), { recursive: true });
  fs.cpSync(PACKAGE, path.join(lib, 'node_modules/tavrin-ready'), { recursive: true });
  fs.writeFileSync(script, 'process.chdir(process.argv[2]);\nconsole.log(require("tavrin-ready").reportReady());\n');

  const cases = [
    ['the bundle\'s lib folder, as a standalone server moves there', lib, true],
    ['the bundle itself', bundle, true],
    ['a data folder outside it', scratch, false],
  ];
  for (const [name, cwd, warns] of cases) {
    it(`${warns ? 'warns' : 'says nothing'} in ${name}, and reports all the same`, () => {
      const dir = freshDir();
      const status = path.join(dir, 'status.json');
      const run = spawnSync(process.execPath, [script, cwd], {
        encoding: 'utf8', env: { ...process.env, [VAR]: status },
      });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout, 'true\n');
      assert.deepEqual(JSON.parse(fs.readFileSync(status, 'utf8')), { ready: true });
      if (warns) {
        assert.equal(run.stderr, `tavrin-ready: warning: the working folder ${fs.realpathSync(cwd)} is inside the app ` +
          `bundle ${fs.realpathSync(bundle)}: files written there break the app's signature, and fail where macOS ` +
          'runs the app from a read-only place; write in the data folder, where the launcher started the app\n');
      } else {
        assert.equal(run.stderr, '');
      }
    });
  }
});

describe('the package as the READMEs say to pack it', { skip: spawnSync('npm', ['--version']).error && 'npm is not installed' }, () => {
  // Every `npm pack PATH` the READMEs give, run from the checkout as written.
  const root = path.resolve(PACKAGE, '..', '..');
  const docs = ['README.md', 'packaging/README.md', 'packaging/sdk/README.md'];
  const commands = docs.flatMap((doc) => [...fs.readFileSync(path.join(root, doc), 'utf8')
    .matchAll(/npm pack\s+([^\s`)]+)/g)].map((m) => ({ doc, target: m[1] })));
  it('finds such commands', () => assert.ok(commands.length >= 2, JSON.stringify(commands)));
  for (const { doc, target } of commands) {
    it(`${doc}: npm pack ${target}`, () => {
      const run = spawnSync('npm', ['pack', '--dry-run', '--json', '--offline', target], {
        cwd: root, encoding: 'utf8', env: { ...process.env, npm_config_update_notifier: 'false' },
      });
      assert.equal(run.status, 0, run.stderr);
      const [packed] = JSON.parse(run.stdout);
      const pkg = JSON.parse(fs.readFileSync(path.join(PACKAGE, 'package.json'), 'utf8'));
      assert.equal(packed.name, 'tavrin-ready');
      assert.deepEqual(packed.files.map((f) => f.path).sort(), ['package.json', ...pkg.files].sort());
    });
  }
});
