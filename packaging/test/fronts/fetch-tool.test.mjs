// scripts/fetch-tool with tarballs pinned by address: the addresses are
// tried in turn until one serves the pinned bytes, the one top folder
// becomes the folder printed, the result is kept for later runs, and a
// tarball that cannot be had leaves nothing behind. The addresses are a
// loopback server's; the lock file is the test's own (TAVRIN_TOOLS_LOCK).

import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { ROOT } from '../../test-support/macos-binaries.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'fetch-tool-test-'));
const TOOLS = path.join(ROOT, 'build', 'tools');
// Names of this run alone, in the checkout's build/tools.
const prefix = `fetch-tool-test-${process.pid}`;
after(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
  if (!fs.existsSync(TOOLS)) return;
  for (const name of fs.readdirSync(TOOLS)) {
    if (name.includes(prefix)) fs.rmSync(path.join(TOOLS, name), { recursive: true, force: true });
  }
});

// A gzipped tarball of `files` ({ path: text }); its bytes.
function tarball(name, files) {
  const dir = path.join(scratch, name);
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  const file = path.join(scratch, `${name}.tar.gz`);
  execFileSync('tar', ['-czf', file, '-C', dir, ...Object.keys(files).map((rel) => rel.split('/')[0])]);
  return fs.readFileSync(file);
}
const integrity = (bytes) => `sha512-${createHash('sha512').update(bytes).digest('base64')}`;

const GOOD = tarball('good', { 'thing-1.0/README': 'the pinned one\n', 'thing-1.0/lib/a.c': 'int a;\n' });
const OTHER = tarball('other', { 'thing-1.0/README': 'not the pinned one\n' });
const TWO_TOPS = tarball('two', { 'one/a': 'a\n', 'two/b': 'b\n' });
const BODIES = { '/good': GOOD, '/other': OTHER, '/two-tops': TWO_TOPS };

let server;
let base;
const asked = [];
before(async () => {
  server = http.createServer((req, res) => {
    asked.push(req.url);
    const body = BODIES[req.url];
    res.writeHead(body ? 200 : 404).end(body);
  });
  await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => server?.close());

// fetch-tool NAME with a lock pinning NAME to `pin`; { status, stdout, stderr }.
function fetchTool(name, pin) {
  const lock = path.join(scratch, `${name}.lock.json`);
  fs.writeFileSync(lock, JSON.stringify({ [name]: { version: '1.0', ...pin } }));
  return new Promise((resolve) => {
    execFile(path.join(ROOT, 'scripts', 'fetch-tool'), [name], { env: { ...process.env, TAVRIN_TOOLS_LOCK: lock } },
      (err, stdout, stderr) => resolve({ status: err ? err.code : 0, stdout, stderr }));
  });
}
// What of `name` is left in build/tools: its folder and any work folder.
const leftOf = (name) => (fs.existsSync(TOOLS) ? fs.readdirSync(TOOLS).filter((e) => e.includes(name)) : []);

describe('fetch-tool with pinned addresses', () => {
  it('tries the addresses in turn, unpacks the one top folder and keeps it for the next run', async () => {
    const name = `${prefix}-turn`;
    const pin = { urls: [`${base}/missing`, `${base}/other`, `${base}/good`], integrity: integrity(GOOD) };
    asked.length = 0;
    const first = await fetchTool(name, pin);
    assert.equal(first.status, 0, first.stderr);
    const folder = first.stdout.trim();
    assert.equal(folder, path.join(TOOLS, `${name}-1.0`, 'package'));
    assert.equal(fs.readFileSync(path.join(folder, 'README'), 'utf8'), 'the pinned one\n');
    assert.ok(fs.existsSync(path.join(folder, 'lib', 'a.c')));
    assert.deepEqual(asked, ['/missing', '/other', '/good']);
    const again = await fetchTool(name, pin);
    assert.equal(again.stdout, first.stdout);
    assert.deepEqual(asked, ['/missing', '/other', '/good'], 'the second run asked the server again');
    assert.deepEqual(leftOf(name), [`${name}-1.0`]);
  });

  const REFUSED = [
    ['no address serves the pinned bytes', () => ({ urls: [`${base}/missing`, `${base}/other`], integrity: integrity(GOOD) }),
      [/\/missing: HTTP 404/, /\/other: integrity mismatch: expected sha512-\S+, got sha512-/]],
    ['the tarball has two folders at its top', () => ({ urls: [`${base}/two-tops`], integrity: integrity(TWO_TOPS) }),
      [/holds one, two at its top, not one folder/]],
    ['the entry names both a package and addresses', () => ({ package: 'x', urls: [`${base}/good`], integrity: integrity(GOOD) }),
      [/must name either a "package" or its "urls"/]],
  ];
  for (const [title, pin, messages] of REFUSED) {
    it(`refuses, naming why, and leaves nothing when ${title}`, async () => {
      const name = `${prefix}-${title.replaceAll(' ', '-')}`;
      const result = await fetchTool(name, pin());
      assert.equal(result.status, 1, result.stderr);
      assert.equal(result.stdout, '');
      for (const message of messages) assert.match(result.stderr, message);
      assert.deepEqual(leftOf(name), []);
    });
  }
});
