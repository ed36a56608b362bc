// Runs the sample desktop app the way the launcher does: from a built bundle,
// with the bundled runtime, and watches its status file.

import { spawn } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { runMain } from '../../test-support/builder.mjs';

const PACKAGING = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SAMPLE = path.join(PACKAGING, 'sample-app');
const BUNDLE = 'Tavrin Ruziz.app';
// Generous: this waits for a process to start on a busy machine.
const START_TIMEOUT_MS = 15000;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'sample-app-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

let counter = 0;
function freshDir(name) {
  const dir = path.join(scratch, `${name}-${++counter}`);
  fs.mkdirSync(dir);
  return dir;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts an app process with its own working and status folders.
function startApp(runtime, args, env = {}, cwd = freshDir('work')) {
  const statusFile = path.join(freshDir('status'), 'status.json');
  const child = spawn(runtime, args, {
    cwd,
    env: { ...process.env, TAVRIN_DESKTOP_READY_FILE: statusFile, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (s) => { stdout += s; });
  child.stderr.setEncoding('utf8').on('data', (s) => { stderr += s; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child, cwd, statusFile, exited,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
  };
}

// Polls the status file like the launcher: missing or unparsable means "not yet".
async function waitForStatus(app) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    try {
      return JSON.parse(fs.readFileSync(app.statusFile, 'utf8'));
    } catch { /* not reported yet */ }
    await sleep(50);
  }
  throw new Error(`no status within ${START_TIMEOUT_MS} ms; stderr: ${app.stderr}`);
}

async function waitForExit(app) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the app did not exit')), START_TIMEOUT_MS);
  });
  try {
    return await Promise.race([app.exited, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

describe('sample app in a bundle', () => {
  let runtime;
  let entry;
  before(async () => {
    const root = freshDir('build');
    const launcher = path.join(root, 'launcher');
    fs.writeFileSync(launcher, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const result = await runMain(['--platform', 'linux', '--launcher', launcher, '--runtime', process.execPath, '--app', SAMPLE,
      '--version', '1.0.0', '--out', path.join(root, 'out')]);
    assert.equal(result.status, 0, result.stderr);
    const resources = path.join(root, 'out', BUNDLE, 'Contents', 'Resources');
    runtime = path.join(resources, 'runtime', 'node');
    entry = path.join(resources, 'lib', 'desktop.js');
  });

  it('serves its page once it reports ready', async (t) => {
    const app = startApp(runtime, ['--env-file-if-exists=.env', entry],
      { TAVRIN_SAMPLE_LIFETIME_MS: String(START_TIMEOUT_MS * 2) });
    t.after(() => app.child.kill('SIGKILL'));

    assert.deepEqual(await waitForStatus(app), { ready: true });
    // Ready means listening: the address is out and the page answers now.
    const address = fs.readFileSync(path.join(app.cwd, 'desktop-address.txt'), 'utf8').trim();
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(app.stdout.split('\n').includes(`listening on ${address}`), app.stdout);

    const page = await fetch(`${address}/`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    const body = await page.text();
    assert.match(body, /Tavrin Ruziz is running/);
    assert.ok(body.includes(`Process id: ${app.child.pid}<`), body);
    assert.ok(body.includes(fs.realpathSync(app.cwd)), body);

    assert.equal((await fetch(`${address}/elsewhere`)).status, 404);

    app.child.kill('SIGTERM');
    assert.deepEqual(await waitForExit(app), { code: 0, signal: null });
  });

  it('exits by itself after TAVRIN_SAMPLE_LIFETIME_MS', async (t) => {
    const app = startApp(runtime, ['--env-file-if-exists=.env', entry],
      { TAVRIN_SAMPLE_LIFETIME_MS: '300' });
    t.after(() => app.child.kill('SIGKILL'));
    assert.deepEqual(await waitForStatus(app), { ready: true });
    assert.deepEqual(await waitForExit(app), { code: 0, signal: null });
  });

  it('leaves a commented .env once, so later starts run quietly and keep the user\'s own', async (t) => {
    const first = startApp(runtime, ['--env-file-if-exists=.env', entry], { TAVRIN_SAMPLE_LIFETIME_MS: '0' });
    t.after(() => first.child.kill('SIGKILL'));
    assert.deepEqual(await waitForExit(first), { code: 0, signal: null });
    const env = path.join(first.cwd, '.env');
    assert.match(fs.readFileSync(env, 'utf8'), /^# Settings for Tavrin Ruziz/);
    assert.equal(fs.statSync(env).mode & 0o777, 0o600);

    fs.writeFileSync(env, 'GREETING=mine\n');
    const second = startApp(runtime, ['--env-file-if-exists=.env', entry], { TAVRIN_SAMPLE_LIFETIME_MS: '0' }, first.cwd);
    t.after(() => second.child.kill('SIGKILL'));
    assert.deepEqual(await waitForExit(second), { code: 0, signal: null });
    assert.equal(fs.readFileSync(env, 'utf8'), 'GREETING=mine\n');
    assert.doesNotMatch(second.stderr, /not found/);
  });
});

describe('sample app failing to listen', () => {
  it('reports the error and exits 1', async (t) => {
    // Make every listen fail the way a taken port does.
    const dir = freshDir('preload');
    const preload = path.join(dir, 'fail-listen.cjs');
    fs.writeFileSync(preload, `
      const net = require('node:net');
      net.Server.prototype.listen = function () {
        const err = Object.assign(new Error('listen EADDRINUSE: address already in use'), { code: 'EADDRINUSE' });
        process.nextTick(() => this.emit('error', err));
        return this;
      };
    `);
    // From the source tree: the app finds the status module in ../sdk.
    const app = startApp(process.execPath, ['--require', preload, path.join(SAMPLE, 'desktop.js')]);
    t.after(() => app.child.kill('SIGKILL'));

    const status = await waitForStatus(app);
    assert.equal(status.ready, false);
    assert.match(status.error, /could not listen on 127\.0\.0\.1: listen EADDRINUSE/);
    assert.deepEqual(await waitForExit(app), { code: 1, signal: null });
    assert.equal(fs.existsSync(path.join(app.cwd, 'desktop-address.txt')), false);
    assert.doesNotMatch(app.stdout, /listening on/);
  });
});
