// The release check reads a zip as an attacker would write it: each
// hand-made zip below is refused with a line that says what is wrong and
// names the entry, the same from a Buffer and from the file on one thread
// or several. A zip that is good in all but its Zip64 form reads as the
// plain one does, and one large entry is judged in bounded memory.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as zlib from 'node:zlib';

import { CENTRAL, END, LIMIT, LOCAL, UNIX, UTF8_NAMES } from '../../lib/bundle/zip-format.mjs';
import { LIMITS, readZip } from '../../lib/bundle/zip-read.mjs';
import { verifyRelease, verifyReleaseFile } from '../../lib/release/verify.mjs';
import { scratchDir } from '../../test-support/macos-binaries.mjs';
import { extraField, forgeZip } from '../../test-support/zip-forge.mjs';

const scratch = scratchDir('hostile-zips-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const APP = 'Tavrin Ruziz.app';
const top = { name: `${APP}/` };
const file = (rel, data = 'x', more = {}) => ({ name: `${APP}/${rel}`, data, ...more });
const both = (fields) => ({ local: fields, central: fields });
const text = 'console.log("ready");\n'.repeat(64);
const deflated = zlib.deflateRawSync(Buffer.from(text));
const zeros = zlib.deflateRawSync(Buffer.alloc(64 * 2 ** 20));
let counter = 0;

// The verdict on `zip` from a Buffer, and from its file on one and on three
// threads: all three must be the same.
async function judged(zip, options = {}) {
  const file = path.join(scratch, `z-${++counter}.zip`);
  fs.writeFileSync(file, zip);
  const inMemory = verifyRelease(zip, options);
  for (const workers of [1, 3]) {
    assert.deepEqual(await verifyReleaseFile(file, { ...options, workers }), inMemory, `${workers} worker(s)`);
  }
  fs.rmSync(file);
  return inMemory;
}

describe('hostile zips', () => {
  const fakeEnd = Buffer.alloc(22);
  fakeEnd.writeUInt32LE(END, 0);
  const cases = [
    ['two entries of one name, the altered copy first', [top, file('a.js', 'evil'), file('a.js', 'good')], {},
      /^Tavrin Ruziz\.app\/a\.js and Tavrin Ruziz\.app\/a\.js are two entries of one name: a Mac unpacks one over the other$/],
    ['a local header that names another file', [top, file('a.js', 'x', { local: { name: `${APP}/b.js` } })], {},
      /^cannot read the zip: Tavrin Ruziz\.app\/a\.js: its local header and its central directory entry disagree on its name \(Tavrin Ruziz\.app\/b\.js and Tavrin Ruziz\.app\/a\.js\)$/],
    ['a local header with another checksum', [top, file('a.js', 'x', { local: { crc: 1 } })], {},
      /a\.js: its local header and its central directory entry disagree on its CRC-32 \(0x1 and 0x[0-9a-f]+\)$/],
    ['a local header with another size', [top, file('a.js', 'x', { local: { size: 7 } })], {},
      /a\.js: its local header and its central directory entry disagree on its size \(7 and 1\)$/],
    ['a local header with another method', [top, file('a.js', 'x', { local: { method: 8 } })], {},
      /a\.js: its local header and its central directory entry disagree on its compression method \(8 and 0\)$/],
    ['a local header with other flags', [top, file('a.js', 'x', { local: { flags: 0 } })], {},
      /a\.js: its local header and its central directory entry disagree on its flags \(0x0 and 0x800\)$/],
    ['two entries that share their bytes', [top, file('a.js', 'x'), file('b.js', 'y', { central: { offset: (o) => o[1] } })], {},
      /^cannot read the zip: Tavrin Ruziz\.app\/b\.js and Tavrin Ruziz\.app\/a\.js share bytes of the zip$/],
    // Six names for one stream of 64 MiB of zeros in a zip of 64 KiB: refused
    // before anything is inflated.
    ['six entries that share one deflate stream', [top, ...[0, 1, 2, 3, 4, 5].map((n) => file(`${n}.bin`, '', {
      deflate: true, packed: zeros, ...both({ size: 64 * 2 ** 20 }), central: { size: 64 * 2 ** 20, offset: (o) => o[1] } }))],
    {}, /share bytes of the zip$/],
    ['bytes before the first entry', [top, file('a.js')], { before: Buffer.from('#!/bin/sh\n') },
      /^cannot read the zip: holds 10 bytes before its first entry$/],
    ['bytes between entries', [top, file('a.js', 'x', { packed: Buffer.from('x hidden'), ...both({ packedSize: 1, size: 1 }) }),
      file('b.js')], {}, /^cannot read the zip: holds 7 bytes between Tavrin Ruziz\.app\/a\.js and Tavrin Ruziz\.app\/b\.js that no entry accounts for$/],
    ['bytes after the end record', [top, file('a.js')], { after: Buffer.from('more') },
      /^cannot read the zip: holds 4 bytes after its end of central directory record$/],
    ['a second end record in the comment of the first', [top, file('a.js')], { comment: fakeEnd },
      /^cannot read the zip: holds 2 end of central directory records \(at \d+, \d+\): readers would disagree on which is the zip$/],
    ['an end record that counts more entries than there are', [top, file('a.js')], { end: { entries: 3, diskEntries: 3 } },
      /^cannot read the zip: its end record counts 3 entries, but its central directory ends after 2$/],
    ['an end record that counts fewer', [top, file('a.js'), file('b.js')], { end: { entries: 2, diskEntries: 2 } },
      /^cannot read the zip: its central directory holds \d+ bytes after its 2 entries$/],
    ['an end record that misplaces the central directory', [top, file('a.js')], { end: { directoryOffset: 10 } },
      /^cannot read the zip: its central directory \(\d+ bytes at 10\) does not end where the records after it begin \(\d+\)$/],
    ['an encrypted entry', [top, file('a.js', 'x', both({ flags: UTF8_NAMES | 1 }))], {},
      /^cannot read the zip: Tavrin Ruziz\.app\/a\.js is encrypted, which this check cannot read$/],
    ['a data descriptor', [top, file('a.js', 'x', both({ flags: UTF8_NAMES | 8 }))], {},
      /a\.js has a data descriptor: its sizes follow its data, where readers may disagree on them$/],
    ['a compression method other than store and deflate', [top, file('a.js', 'x', both({ method: 12 }))], {},
      /^cannot read the zip: Tavrin Ruziz\.app\/a\.js: unknown compression method 12$/],
    ['data that inflates to more than its header promises', [top, file('a.js', text, { deflate: true, ...both({ size: 10 }) })], {},
      /^cannot read the zip: Tavrin Ruziz\.app\/a\.js: inflates to more than the 10 bytes its header promises$/],
    ['data that inflates to less', [top, file('a.js', text, { deflate: true, ...both({ size: 5000 }) })], {},
      /a\.js: inflates to 1408 bytes, not the 5000 its header promises$/],
    // More than one piece of the stream's reader: the rest is never inflated.
    ['bytes after the deflate stream', [top, file('a.js', text, { deflate: true, packed: Buffer.concat([deflated, Buffer.alloc(3 * 2 ** 20)]) })],
      {}, /a\.js: 3145728 bytes follow its compressed data$/],
    ['a cut deflate stream', [top, file('a.js', text, { deflate: true, packed: deflated.subarray(0, 20) })], {},
      /a\.js: its compressed data is damaged \(unexpected end of file\)$/],
    ['a wrong checksum', [top, file('a.js', 'x', both({ crc: 7 }))], {}, /^cannot read the zip: Tavrin Ruziz\.app\/a\.js: checksum does not match$/],
    ['more unpacked bytes than the check reads', [top, file('a.js', text)], { limits: { ...LIMITS, total: 1000 } },
      /^cannot read the zip: unpacks to more than the 1000 bytes this check reads$/],
    ['a size at the classic maximum without its Zip64 field', [top, file('a.js', 'x', both({ size: LIMIT }))], {},
      /a\.js: its size is at the classic maximum, but it has no Zip64 field with the real value$/],
    ['a Zip64 field longer than its header calls for', [top, file('a.js', 'x', {
      central: { size: LIMIT }, extra: extraField(1, Buffer.alloc(16)) })], {},
    /a\.js: its Zip64 field holds 16 bytes where its header calls for 8$/],
    ['Zip64 records that disagree with the end record', [top, file('a.js')], { zip64: true, classic: { entries: 1, diskEntries: 1 } },
      /^cannot read the zip: its end record and its Zip64 end record disagree on the entry count on this disk \(1 and 2\)$/],
    ['a second name in an Info-ZIP Unicode path field', [top, file('a.js', 'x', {
      extra: extraField(0x7075, Buffer.concat([Buffer.from([1, 0, 0, 0, 0]), Buffer.from(`${APP}/b.js`)])) })], {},
    /a\.js: its Info-ZIP Unicode path field gives it another name, Tavrin Ruziz\.app\/b\.js$/],
    ['names a Mac holds as one', [top, file('Contents/Foo.js'), file('Contents/foo.js')], {},
      /^Tavrin Ruziz\.app\/Contents\/Foo\.js and Tavrin Ruziz\.app\/Contents\/foo\.js are one name on a Mac, which ignores case and Unicode normalization in names: unpacked, one takes the place of the other$/],
    ['one name in both Unicode normalization forms', [top, file('caf\u00e9.js'), file('cafe\u0301.js')], {},
      /caf\u00e9\.js and .*cafe\u0301\.js are one name on a Mac/],
    ['Finder\'s custom-icon file', [top, file('Icon\r', '')], {},
      /^Tavrin Ruziz\.app\/Icon\\r: the name "Icon\\r" is Finder's custom-icon file/],
    ['a name that is not UTF-8', [top, { name: Buffer.from([...Buffer.from(`${APP}/`), 0x66, 0xff, 0x2e, 0x6a, 0x73]), data: 'x' }], {},
      /^Tavrin Ruziz\.app\/f\\xff\.js: the name "f\\xff\.js" is not UTF-8/],
    ['a name that climbs out of the app', [top, file('../escape.js')], {}, /the name "\.\." is empty, "\." or "\.\."/],
    ['an entry that would unpack through a link', [top, file('lib', '/etc', { mode: 0o120777 }), file('lib/passwd')], {},
      /^Tavrin Ruziz\.app\/lib\/passwd lies inside Tavrin Ruziz\.app\/lib, which is a link: unpacking it would write through it$/],
    ['a FIFO', [top, file('pipe', '', { mode: 0o010644 })], {},
      /^cannot read the zip: Tavrin Ruziz\.app\/pipe is a FIFO, not a file, a folder or a link$/],
  ];
  for (const [name, entries, { limits, ...options }, message] of cases) {
    it(`refuses ${name}`, async () => {
      const { problems, machos } = await judged(forgeZip(entries, options), limits === undefined ? {} : { limits });
      assert.ok(problems.some((p) => message.test(p)), `${message}\n${problems.join('\n')}`);
      assert.deepEqual(machos, []);
    });
  }

  it('reads a zip in Zip64 form as the same zip in its plain form', async () => {
    const entries = [top, file('Contents/Info.plist', 'not a plist'), file('Contents/Resources/lib/desktop.js', text, { deflate: true })];
    const plain = forgeZip(entries);
    const wide = forgeZip(entries, { zip64: true });
    assert.deepEqual(readZip(wide), readZip(plain));
    const verdict = await judged(wide);
    assert.deepEqual(verdict, await judged(plain));
    assert.match(verdict.problems.join('\n'), /Info\.plist: /);
  });

  it('reports only the first entry in the zip\'s order that it cannot read, however many threads read it', async () => {
    const bad = (rel) => file(rel, text, { deflate: true, ...both({ crc: 7 }) });
    const { problems } = await judged(forgeZip([top, file('Contents/Info.plist', 'x'), bad('b.js'), bad('c.js'), file('d.js', text, { deflate: true }), bad('e.js')]));
    assert.deepEqual(problems, ['cannot read the zip: Tavrin Ruziz.app/b.js: checksum does not match']);
  });
});

// A zip of one large file, stored, written sparse: a header, `size` zero
// bytes that take no disk, the central directory and the end record.
function sparseZip(file, name, size) {
  const nameBytes = Buffer.from(name);
  let crc = 0;
  const zeros = Buffer.alloc(2 ** 20);
  for (let at = 0; at < size; at += zeros.length) crc = zlib.crc32(zeros.subarray(0, Math.min(zeros.length, size - at)), crc);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(LOCAL, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(UTF8_NAMES, 6);
  local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(size, 18);
  local.writeUInt32LE(size, 22);
  local.writeUInt16LE(nameBytes.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(CENTRAL, 0);
  central.writeUInt16LE((UNIX << 8) | 20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt16LE(UTF8_NAMES, 8);
  central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(size, 20);
  central.writeUInt32LE(size, 24);
  central.writeUInt16LE(nameBytes.length, 28);
  central.writeUInt32LE((0o100644 << 16) >>> 0, 38);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(END, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + nameBytes.length, 12);
  end.writeUInt32LE(local.length + nameBytes.length + size, 16);
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, Buffer.concat([local, nameBytes]));
    fs.ftruncateSync(fd, local.length + nameBytes.length + size);
    fs.writeSync(fd, Buffer.concat([central, nameBytes, end]), 0, central.length + nameBytes.length + end.length,
      local.length + nameBytes.length + size);
  } finally {
    fs.closeSync(fd);
  }
}

describe('a large entry', () => {
  it('is judged in bounded memory: 768 MiB read through less than 200 MB', () => {
    const zip = path.join(scratch, 'large.zip');
    sparseZip(zip, 'Large.app/Contents/Resources/large.bin', 768 * 2 ** 20);
    // A process of its own, so that its peak is its own.
    const script = path.join(scratch, 'judge-large.mjs');
    fs.writeFileSync(script, `
      import { verifyReleaseFile } from ${JSON.stringify(new URL('../../lib/release/verify.mjs', import.meta.url).href)};
      const { problems } = await verifyReleaseFile(process.argv[2], { app: 'Large.app' });
      console.log(JSON.stringify({ problems, peak: process.resourceUsage().maxRSS * 1024 }));`);
    const run = spawnSync(process.execPath, [script, zip], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const { problems, peak } = JSON.parse(run.stdout);
    assert.ok(problems.includes('Large.app/Contents/Info.plist is missing'), problems.join('\n'));
    assert.ok(peak < 200 * 10 ** 6, `peak ${peak} bytes`);
    fs.rmSync(zip);
  });
});
