// The zip writer and reader: a folder tree goes in and comes back with its
// modes, symbolic links and folders, the same tree and time give the same
// bytes, and the system's unzip (where installed) reads it alike.

import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { crc32, ZipError } from '../../lib/bundle/zip-format.mjs';
import { readZip } from '../../lib/bundle/zip-read.mjs';
import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { ROOT } from '../../test-support/macos-binaries.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zip-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let counter = 0;
const fresh = (name) => {
  const dir = path.join(scratch, `${++counter}`);
  fs.mkdirSync(dir);
  return path.join(dir, name);
};

// A tree with every kind of entry an app bundle holds.
function makeTree() {
  const root = fresh('Tavrin Ruziz.app');
  const put = (rel, data, mode) => {
    const file = path.join(root, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, data);
    fs.chmodSync(file, mode);
  };
  put('Contents/MacOS/Tavrin Ruziz', '#!/bin/sh\nexit 0\n', 0o755);
  put('Contents/Info.plist', '<plist/>\n', 0o644);
  put('Contents/Resources/lib/private.txt', 'only me\n', 0o600);
  put('Contents/Resources/lib/big.bin', Buffer.alloc(200000, 'a'), 0o644); // compresses
  put('Contents/Resources/lib/random.bin', Buffer.from(Array.from({ length: 512 }, (_, i) => (i * 7919) % 251)), 0o644);
  put('Contents/Resources/lib/empty.txt', '', 0o644);
  put('Contents/Resources/lib/naïve façade.js', 'x\n', 0o644);
  fs.symlinkSync('private.txt', path.join(root, 'Contents/Resources/lib/link.txt'));
  fs.symlinkSync('../MacOS', path.join(root, 'Contents/Resources/macos-link'));
  fs.mkdirSync(path.join(root, 'Contents/Resources/empty'));
  fs.chmodSync(path.join(root, 'Contents/Resources/empty'), 0o750);
  return root;
}

// "type mode name [target or size]" for every entry below and with `root`.
function describeTree(root) {
  const lines = [];
  const walk = (full, name) => {
    const st = fs.lstatSync(full);
    const mode = (st.mode & 0o777).toString(8);
    if (st.isSymbolicLink()) lines.push(`link ${mode} ${name} -> ${fs.readlinkSync(full)}`);
    else if (st.isDirectory()) {
      lines.push(`dir ${mode} ${name}/`);
      for (const child of fs.readdirSync(full).sort()) walk(path.join(full, child), `${name}/${child}`);
    } else lines.push(`file ${mode} ${name} ${fs.readFileSync(full).toString('base64')}`);
  };
  walk(root, path.basename(root));
  return lines.sort();
}

function describeZip(buf) {
  return readZip(buf).map((e) => {
    const mode = (e.mode & 0o777).toString(8);
    if (e.type === 'symlink') return `link ${mode} ${e.name} -> ${e.data.toString('utf8')}`;
    if (e.type === 'dir') return `dir ${mode} ${e.name}`;
    return `file ${mode} ${e.name} ${e.data.toString('base64')}`;
  }).sort();
}

describe('zip round trip', () => {
  const root = makeTree();
  const zip = fresh('a.zip');
  const done = zipFolder(root, zip, { seconds: 1700000000 });

  it('gives back every entry with its mode, links as links, under the folder\'s own name', async () => {
    await done;
    const buf = fs.readFileSync(zip);
    assert.deepEqual(describeZip(buf), describeTree(root));
    const names = readZip(buf).map((e) => e.name);
    assert.deepEqual(names, [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
    assert.equal(names[0], 'Tavrin Ruziz.app/');
  });

  it('compresses what shrinks and stores what does not', async () => {
    await done;
    assert.ok(fs.statSync(zip).size < 200000 / 10);
  });

  it('unpacks with the system unzip to the same tree', { skip: !fs.existsSync('/usr/bin/unzip') && 'no /usr/bin/unzip here' }, async () => {
    await done;
    const dest = fresh('unpacked');
    fs.mkdirSync(dest);
    const result = spawnSync('/usr/bin/unzip', ['-q', zip, '-d', dest], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(describeTree(path.join(dest, 'Tavrin Ruziz.app')), describeTree(root));
  });
});

describe('deterministic bytes', () => {
  it('writes identical bytes for one tree and one time, other bytes for another time', async () => {
    const root = makeTree();
    const [a, b, c] = ['a.zip', 'b.zip', 'c.zip'].map(fresh);
    await zipFolder(root, a, { seconds: 1700000000 });
    // Touching the files does not matter: only the given time is written.
    fs.utimesSync(path.join(root, 'Contents/Info.plist'), 1, 1);
    await zipFolder(root, b, { seconds: 1700000000 });
    await zipFolder(root, c, { seconds: 1700000002 });
    assert.ok(fs.readFileSync(a).equals(fs.readFileSync(b)));
    assert.ok(!fs.readFileSync(a).equals(fs.readFileSync(c)));
  });
});

describe('failures', () => {
  it('refuses a tree holding a special file and leaves no zip', async () => {
    const root = makeTree();
    const fifo = spawnSync('mkfifo', [path.join(root, 'Contents/pipe')]);
    assert.equal(fifo.status, 0);
    const zip = fresh('x.zip');
    await assert.rejects(
      zipFolder(root, zip, { seconds: 1700000000 }),
      (err) => err instanceof ZipError && /pipe is neither a file/.test(err.message),
    );
    assert.deepEqual(fs.readdirSync(path.dirname(zip)), []);
  });

  it('reads a damaged zip as an error', async () => {
    const zip = fresh('d.zip');
    await zipFolder(makeTree(), zip, { seconds: 1700000000 });
    const buf = fs.readFileSync(zip);
    const entry = readZip(buf).find((e) => e.name.endsWith('private.txt'));
    const at = buf.indexOf(entry.data);
    const bad = Buffer.from(buf);
    bad[at] ^= 1;
    assert.throws(() => readZip(bad), /private\.txt: checksum does not match/);
    assert.throws(() => readZip(buf.subarray(0, 100)), /not a zip file/);
  });

  it('computes the standard CRC-32', () => {
    assert.equal(crc32(Buffer.from('123456789')), 0xcbf43926);
  });
});

describe('zip-app.mjs interrupted', () => {
  // Large enough that zip-app says it is compressing each file, so the
  // signal comes while the zip is half written.
  const root = fresh('Big.app');
  fs.mkdirSync(root);
  const big = randomBytes(17 * 1024 * 1024);
  for (const name of ['a', 'b', 'c']) fs.writeFileSync(path.join(root, name), big);
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    it(`by ${signal} removes what it wrote and exits ${status}`, async () => {
      const zip = fresh('Big.zip');
      const child = spawn(process.execPath, [path.join(ROOT, 'packaging', 'zip-app.mjs'), root, zip], { stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      let sent = false;
      child.stderr.on('data', (c) => {
        stderr += c;
        if (/compressing/.test(stderr) && !sent) sent = child.kill(signal);
      });
      const code = await new Promise((resolve) => child.on('close', resolve));
      assert.equal(code, status, stderr);
      assert.match(stderr, new RegExp(`zip-app: interrupted \\(${signal}\\): no zip was written`));
      assert.deepEqual(fs.readdirSync(path.dirname(zip)), []);
    });
  }
});
