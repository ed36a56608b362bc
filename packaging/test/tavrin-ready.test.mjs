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

const SDK = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'sdk', 'tavrin-ready.js');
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

describe('write failures', () => {
  it('throws when the status folder does not exist', () => {
    const dir = freshDir();
    process.env[VAR] = path.join(dir, 'gone', 'status.json');
    assert.throws(() => ready.reportReady(), { code: 'ENOENT' });
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  it('throws and removes its temporary file when the rename fails', () => {
    const dir = freshDir();
    const file = pointAt(dir);
    fs.mkdirSync(file); // a folder where the status file should go
    fs.writeFileSync(path.join(file, 'keep'), '');
    assert.throws(() => ready.reportError('x'), (err) => ['EISDIR', 'ENOTEMPTY', 'EEXIST'].includes(err.code));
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
