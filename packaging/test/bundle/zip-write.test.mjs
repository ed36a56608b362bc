// The zip writer as other readers see it: the same bytes whatever the
// number of compressing threads, files of several pieces joined into one
// stream, Zip64 only where it is needed and read by Python's zipfile and
// Info-ZIP's unzip (each test skips cleanly where that reader is missing),
// refusals that name the file, and a compressor module that is what this
// checkout's pinned sources build to.

import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { PIECE } from '../../lib/bundle/deflate.mjs';
import { deflateInputs, loadDeflateModule, MODULE_FILE, recordedInputs } from '../../lib/bundle/deflate-module.mjs';
import { readZip } from '../../lib/bundle/zip-read.mjs';
import { ZIP64_END, ZIP64_LOCATOR, ZipError } from '../../lib/bundle/zip-format.mjs';
import { zipBuffer, zipFolder } from '../../lib/bundle/zip-write.mjs';
import { Refusal } from '../../lib/shared/errors.mjs';
import { FIRST_ZIP_SECOND, LAST_ZIP_SECOND, ZIP_DATES } from '../../lib/shared/source-date.mjs';
import { ROOT } from '../../test-support/macos-binaries.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zip-write-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let counter = 0;
const fresh = (name) => {
  const dir = path.join(scratch, `${++counter}`);
  fs.mkdirSync(dir);
  return path.join(dir, name);
};

const python = ['/usr/bin/python3', '/usr/local/bin/python3'].find((p) => fs.existsSync(p))
  ?? spawnSync('sh', ['-c', 'command -v python3'], { encoding: 'utf8' }).stdout.trim();
const noPython = !(python && spawnSync(python, ['-c', 'import zipfile'], { stdio: 'ignore' }).status === 0)
  && 'no python3 with zipfile here';
const noUnzip = !fs.existsSync('/usr/bin/unzip') && 'no /usr/bin/unzip here';

// Text that deflates well but not to nothing, different in every line.
function text(bytes) {
  const lines = [];
  let length = 0;
  for (let i = 0; length < bytes; ++i) {
    const line = `${i} ${(i * 2654435761 % 4294967296).toString(16)} the quick brown fox ${i % 97}\n`;
    lines.push(line);
    length += line.length;
  }
  return Buffer.from(lines.join('')).subarray(0, bytes);
}

// A tree whose files take the writer's every path: several pieces with a
// short last one, exactly two pieces, incompressible ones (stored after
// all), one piece, empty, a link and an empty folder.
function makeTree() {
  const root = fresh('Tavrin Ruziz.app');
  const put = (rel, data, mode = 0o644) => {
    const file = path.join(root, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, data);
    fs.chmodSync(file, mode);
  };
  put('Contents/Resources/runtime/node', text(2 * PIECE + 12345), 0o755);
  put('Contents/Resources/two-pieces.txt', text(2 * PIECE));
  put('Contents/Resources/random.bin', randomBytes(PIECE + 1000));
  put('Contents/Resources/small-random.bin', randomBytes(3000));
  put('Contents/Info.plist', '<plist/>\n');
  put('Contents/Resources/empty.txt', '');
  fs.symlinkSync('runtime/node', path.join(root, 'Contents/Resources/node-link'));
  fs.mkdirSync(path.join(root, 'Contents/Resources/empty'));
  return root;
}

// "type mode name sha256" for every entry below and with `root`, sorted.
function describeTree(root) {
  const lines = [];
  const walk = (full, name) => {
    const st = fs.lstatSync(full);
    const mode = (st.mode & 0o777).toString(8);
    if (st.isSymbolicLink()) lines.push(`link ${mode} ${name} ${fs.readlinkSync(full)}`);
    else if (st.isDirectory()) {
      lines.push(`dir ${mode} ${name}/`);
      for (const child of fs.readdirSync(full)) walk(path.join(full, child), `${name}/${child}`);
    } else lines.push(`file ${mode} ${name} ${createHash('sha256').update(fs.readFileSync(full)).digest('hex')}`);
  };
  walk(root, path.basename(root));
  return lines.sort();
}

// What Python's zipfile reads: the same lines as describeTree, after its
// own check of every CRC, and each entry's method, version and sizes.
const PY_READ = `
import hashlib, json, stat, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
lines, infos = [], []
for i in z.infolist():
    mode = i.external_attr >> 16
    data = z.read(i)
    kind = 'link' if stat.S_ISLNK(mode) else 'dir' if stat.S_ISDIR(mode) else 'file'
    tail = data.decode() if kind == 'link' else '' if kind == 'dir' else hashlib.sha256(data).hexdigest()
    lines.append(' '.join(x for x in [kind, oct(mode & 0o777)[2:], i.filename, tail] if x != '' or kind != 'dir'))
    infos.append({'name': i.filename, 'method': i.compress_type, 'version': i.extract_version,
                  'size': i.file_size, 'packed': i.compress_size, 'offset': i.header_offset})
print(json.dumps({'bad': bad, 'lines': sorted(lines), 'infos': infos}))
`;

function pythonRead(zip) {
  const result = spawnSync(python, ['-c', PY_READ, zip], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

function unzipTest(zip) {
  const result = spawnSync('/usr/bin/unzip', ['-tq', zip], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
}

// Whether the zip ends in a Zip64 end record and its locator, right
// before the classic end record (the writer adds no comment), and the
// locator points at the record.
function hasZip64End(buf) {
  const locator = buf.length - 22 - 20;
  if (locator < 0 || buf.readUInt32LE(locator) !== ZIP64_LOCATOR) return false;
  const record = Number(buf.readBigUInt64LE(locator + 8));
  assert.equal(buf.readUInt32LE(record), ZIP64_END, 'the Zip64 locator points at no Zip64 end record');
  assert.equal(record + 56, locator);
  return true;
}

describe('the same bytes whatever the threads', () => {
  let root;
  const zips = [1, 2, 5].map((workers) => ({ workers }));
  before(async () => {
    root = makeTree();
    for (const z of zips) z.zip = fresh(`w${z.workers}.zip`);
    await Promise.all(zips.map(({ workers, zip }) => zipFolder(root, zip, { seconds: 1700000000, workers })));
  });

  it('writes identical bytes with 1, 2 and 5 threads, and zipBuffer writes them too', () => {
    const [one, ...others] = zips.map(({ zip }) => fs.readFileSync(zip));
    for (const [i, other] of others.entries()) assert.ok(one.equals(other), `${zips[i + 1].workers} threads wrote other bytes`);
    // The in-memory writer, given the same entries, agrees byte for byte.
    assert.ok(zipBuffer(readZip(one), { seconds: 1700000000 }).equals(one));
  });

  it('gives back the tree through this reader, Python\'s zipfile and unzip', { skip: noPython }, () => {
    const { zip } = zips[0];
    const tree = describeTree(root);
    const read = pythonRead(zip);
    assert.equal(read.bad, null);
    assert.deepEqual(read.lines, tree);
    const ours = readZip(fs.readFileSync(zip)).map((e) => {
      const mode = (e.mode & 0o777).toString(8);
      if (e.type === 'symlink') return `link ${mode} ${e.name} ${e.data}`;
      if (e.type === 'dir') return `dir ${mode} ${e.name}`;
      return `file ${mode} ${e.name} ${createHash('sha256').update(e.data).digest('hex')}`;
    }).sort();
    assert.deepEqual(ours, tree);
    // Deflated where that shrinks, stored where it does not, whole or in pieces.
    const method = Object.fromEntries(read.infos.map((i) => [i.name.replace(/^.*\//, ''), i.method]));
    assert.deepEqual(
      [method.node, method['two-pieces.txt'], method['random.bin'], method['small-random.bin'], method['empty.txt']],
      [8, 8, 0, 0, 0],
    );
    // Nothing of Zip64 in a zip that needs none: the classic layout throughout.
    assert.ok(read.infos.every((i) => i.version === 20));
    assert.equal(hasZip64End(fs.readFileSync(zip)), false);
    if (!noUnzip) unzipTest(zip);
  });
});

describe('Zip64', () => {
  it('records sizes and offsets past the classic fields where they are, and only those', { skip: noPython }, async () => {
    // The writer's line moved down to 100 KB: the same records as past
    // 4 GiB, where real files would take minutes to deflate.
    const root = makeTree();
    const zip = fresh('z64.zip');
    await zipFolder(root, zip, { seconds: 1700000000, workers: 2, zip64Limit: 100000 });
    const read = pythonRead(zip);
    assert.equal(read.bad, null);
    assert.deepEqual(read.lines, describeTree(root));
    for (const info of read.infos) {
      const needs = info.size >= 100000 || info.offset >= 100000;
      assert.equal(info.version, needs ? 45 : 20, `${info.name}: version ${info.version}`);
    }
    assert.ok(read.infos.some((i) => i.size < 100000 && i.offset >= 100000), 'no entry needed Zip64 for its offset alone');
    assert.ok(read.infos.some((i) => i.size >= 100000 && i.offset < 100000), 'no entry needed Zip64 for its sizes alone');
    assert.ok(hasZip64End(fs.readFileSync(zip)));
    if (!noUnzip) unzipTest(zip);
  });

  it('writes more than 65,535 entries with a Zip64 end record', { skip: noPython }, () => {
    // In memory: zipFolder ends its zip with the same records, and a tree
    // of 65,536 files takes long to make.
    const entries = [{ name: 'Many.app/', mode: 0o40755 }];
    for (let i = 0; i < 65536; ++i) entries.push({ name: `Many.app/${i}`, mode: 0o100644, data: Buffer.from(i % 1000 ? '' : `${i}\n`) });
    const zip = fresh('many.zip');
    fs.writeFileSync(zip, zipBuffer(entries, { seconds: 1700000000 }));
    const buf = fs.readFileSync(zip);
    // The classic end record says "see Zip64" in its counts.
    assert.equal(buf.readUInt16LE(buf.length - 22 + 10), 0xffff);
    assert.ok(hasZip64End(buf));
    const result = spawnSync(python, ['-c', `
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(len(z.infolist()), z.testzip(), z.read('Many.app/65000').decode().strip())`, zip], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout, `${entries.length} None 65000\n`);
    if (!noUnzip) unzipTest(zip);
  });
});

describe('refusals', () => {
  it('names a file that changed while the zip was being written, and leaves nothing', async () => {
    const root = makeTree();
    // Large enough to be announced as it is written, and first in order;
    // the reader is a few pieces ahead, far from the file after it.
    fs.writeFileSync(path.join(root, 'Contents/A-large.txt'), text(4 * PIECE + 1));
    const later = path.join(root, 'Contents/Resources/two-pieces.txt');
    const zip = fresh('changed.zip');
    await assert.rejects(
      zipFolder(root, zip, { seconds: 1700000000, workers: 1, progress: () => fs.appendFileSync(later, 'more') }),
      (err) => err instanceof ZipError && err.message.includes(`${later} changed while it was being zipped`),
    );
    assert.deepEqual(fs.readdirSync(path.dirname(zip)), []);
  });

  it('refuses a time the date fields cannot both hold, naming the zip and the entry, before writing anything', async () => {
    const root = fresh('Small.app');
    fs.mkdirSync(root);
    fs.writeFileSync(path.join(root, 'a'), 'a');
    const zip = fresh('late.zip');
    for (const seconds of [FIRST_ZIP_SECOND - 1, LAST_ZIP_SECOND + 1, 99999999999, 0, -1, 1700000000.5]) {
      await assert.rejects(zipFolder(root, zip, { seconds }), (err) => err instanceof ZipError
        && err.message.startsWith(`${zip}: Small.app/: cannot carry the time ${seconds}: a zip entry holds dates ${ZIP_DATES}`));
    }
    assert.deepEqual(fs.readdirSync(path.dirname(zip)), []);
    assert.throws(() => zipBuffer([{ name: 'B.app/', mode: 0o40755 }, { name: 'A.app/', mode: 0o40755 }], { seconds: 0 }),
      (err) => err instanceof ZipError && err.message.startsWith('A.app/: cannot carry the time 0'));
  });

  it('writes the first and the last second of the range as Python reads them', { skip: noPython }, () => {
    for (const [seconds, dateTime] of [[FIRST_ZIP_SECOND, [1980, 1, 1, 0, 0, 0]], [LAST_ZIP_SECOND, [2038, 1, 19, 3, 14, 6]]]) {
      const zip = fresh('edge.zip');
      fs.writeFileSync(zip, zipBuffer([{ name: 'Edge.app/', mode: 0o40755 }], { seconds }));
      const result = spawnSync(python, ['-c', `
import json, struct, sys, zipfile
i = zipfile.ZipFile(sys.argv[1]).infolist()[0]
print(json.dumps([list(i.date_time), struct.unpack('<I', i.extra[5:9])[0]]))`, zip], { encoding: 'utf8' });
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stdout), [dateTime, seconds], `time ${seconds}`);
    }
  });
});

describe('the compressor module', () => {
  it('that the tests use is built from the pinned libdeflate, the patch and deflate.c of this checkout', () => {
    const module = loadDeflateModule();
    const lock = JSON.parse(fs.readFileSync(path.join(ROOT, 'tools.lock.json'), 'utf8'));
    assert.deepEqual(recordedInputs(module), { digest: deflateInputs().digest, libdeflate: lock.libdeflate.version });
  });

  // A checkout of the module's inputs and the module built from them, each
  // case changing one thing: a module that is not what these inputs build
  // to is refused with the command that builds it.
  const INPUTS = ['tools.lock.json', 'packaging/deflate/libdeflate-piece.patch', 'packaging/deflate/deflate.c', MODULE_FILE];
  function checkout(change) {
    const root = fresh('checkout');
    for (const rel of INPUTS) {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.copyFileSync(path.join(ROOT, rel), path.join(root, rel));
    }
    change?.(root);
    return root;
  }
  const edit = (rel, how) => (root) => fs.writeFileSync(path.join(root, rel), how(fs.readFileSync(path.join(root, rel), 'utf8')));
  const repin = (tool) => edit('tools.lock.json', (text) => {
    const lock = JSON.parse(text);
    lock[tool].integrity = `sha512-${Buffer.alloc(64, 1).toString('base64')}`;
    return JSON.stringify(lock);
  });
  const CASES = [
    ['not built', (root) => fs.rmSync(path.join(root, MODULE_FILE)), /is not built: run scripts\/build-deflate/],
    ['another libdeflate pinned', repin('libdeflate'), /was built from other sources \(libdeflate \d[\d.]*\), not from this checkout's .*: run scripts\/build-deflate/],
    ['another Zig pinned', repin('zig'), /was built from other sources/],
    ['the patch changed', edit('packaging/deflate/libdeflate-piece.patch', (t) => `${t}\n`), /was built from other sources/],
    ['deflate.c changed', edit('packaging/deflate/deflate.c', (t) => t.replace('grow(size)', 'grow(size + 1)')), /was built from other sources/],
    ['no record of its inputs', (root) => fs.writeFileSync(path.join(root, MODULE_FILE), Buffer.from('0061736d01000000', 'hex')),
      /was built from unknown sources/],
    ['no WebAssembly', (root) => fs.writeFileSync(path.join(root, MODULE_FILE), 'not wasm'), /is no WebAssembly module .*run scripts\/build-deflate/],
  ];
  it('is taken as it is when nothing changed', () => {
    assert.ok(loadDeflateModule(checkout()) instanceof WebAssembly.Module);
  });
  for (const [name, change, message] of CASES) {
    it(`is refused, naming scripts/build-deflate: ${name}`, () => {
      const root = checkout(change);
      assert.throws(() => loadDeflateModule(root), (err) => err instanceof Refusal
        && err.message.includes(path.join(root, MODULE_FILE)) && message.test(err.message));
    });
  }
});
