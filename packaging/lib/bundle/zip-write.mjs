// Zip archives of a folder tree the way macOS's own archiver writes them for
// an app: Unix permission bits and symbolic links in the external attributes,
// so a bundle unpacks runnable. Written deterministically (sorted entries,
// one fixed time). No Zip64: every size must stay below 4 GiB.

import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as path from 'node:path';
import { deflateRawSync } from 'node:zlib';

import { listTree } from './tree.mjs';
import {
  CENTRAL, crc32, DEFLATE, END, LIMIT, LOCAL, MSDOS_DIRECTORY, S_IFDIR, S_IFLNK, S_IFMT, S_IFREG, STORE, UNIX,
  UTF8_NAMES, VERSION, ZipError,
} from './zip-format.mjs';

// MS-DOS time and date fields, in UTC so the bytes do not depend on the
// machine's time zone; the extended-time field carries the exact second.
function dosTime(seconds) {
  const d = new Date(Math.max(seconds, 315532800) * 1000); // 1980-01-01, DOS's first day
  return {
    time: (d.getUTCHours() << 11) | (d.getUTCMinutes() << 5) | (d.getUTCSeconds() >> 1),
    date: ((d.getUTCFullYear() - 1980) << 9) | ((d.getUTCMonth() + 1) << 5) | d.getUTCDate(),
  };
}

function timeExtra(seconds) {
  const extra = Buffer.alloc(9);
  extra.writeUInt16LE(0x5455, 0); // "UT": extended timestamp
  extra.writeUInt16LE(5, 2);
  extra[4] = 1; // modification time present
  extra.writeUInt32LE(Math.max(0, Math.min(seconds, LIMIT)), 5);
  return extra;
}

// Entries in byte-wise order of their names.
const byName = (a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name));

// Every entry below `root`, the folder itself included under its own name
// (as `ditto --keepParent` does), in byte-wise order of the path.
async function collect(root) {
  const top = path.basename(root);
  const st = await fsp.lstat(root);
  const below = st.isDirectory() ? listTree(root) : [];
  const out = [];
  for (const { rel, st: entry } of [{ rel: '', st }, ...below]) {
    const full = rel === '' ? root : path.join(root, rel);
    const name = rel === '' ? top : `${top}/${rel}`;
    if (entry.isSymbolicLink()) {
      out.push({ name, mode: S_IFLNK | (entry.mode & 0o777), data: Buffer.from(await fsp.readlink(full), 'utf8') });
    } else if (entry.isDirectory()) {
      out.push({ name: `${name}/`, mode: S_IFDIR | (entry.mode & 0o777) });
    } else if (entry.isFile()) {
      out.push({ name, mode: S_IFREG | (entry.mode & 0o777), file: full, size: entry.size });
    } else {
      throw new ZipError(`${full} is neither a file, a folder nor a symlink`);
    }
  }
  return out.sort(byName);
}

// The fields a local header and its central directory header both hold, in
// the same order, from "version needed to extract" to "extra field length":
// written once for both, so the two cannot disagree.
function writeSharedFields(head, at, { method, time, date, crc, packedSize, size, name, extra }) {
  head.writeUInt16LE(VERSION, at);
  head.writeUInt16LE(UTF8_NAMES, at + 2);
  head.writeUInt16LE(method, at + 4);
  head.writeUInt16LE(time, at + 6);
  head.writeUInt16LE(date, at + 8);
  head.writeUInt32LE(crc, at + 10);
  head.writeUInt32LE(packedSize, at + 14);
  head.writeUInt32LE(size, at + 18);
  head.writeUInt16LE(name.length, at + 22);
  head.writeUInt16LE(extra.length, at + 24);
}

// Writes the zip of `entries` ({ name, mode, data } or { name, mode, file,
// size }, in order) through `write(buf)`, every time set to `seconds`.
// Yields after each entry, so that a caller may let other work (a signal)
// in between; returns the zip's size in bytes.
function* writeEntries(entries, { seconds, level, progress }, write) {
  const { time, date } = dosTime(seconds);
  const extra = timeExtra(seconds);
  let offset = 0;
  const put = (buf) => {
    write(buf);
    offset += buf.length;
    if (offset > LIMIT) throw new ZipError('the zip would pass 4 GiB, which this writer does not support');
  };
  const central = [];
  for (const entry of entries) {
    let data = entry.data ?? Buffer.alloc(0);
    if (entry.file !== undefined) {
      if (entry.size > 16 * 1024 * 1024) progress(entry.name);
      data = fs.readFileSync(entry.file);
    }
    let method = STORE;
    let stored = data;
    if ((entry.mode & S_IFMT) === S_IFREG && data.length > 0 && level > 0) {
      const packed = deflateRawSync(data, { level });
      if (packed.length < data.length) {
        method = DEFLATE;
        stored = packed;
      }
    }
    const name = Buffer.from(entry.name, 'utf8');
    const crc = crc32(data);
    const shared = { method, time, date, crc, packedSize: stored.length, size: data.length, name, extra };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(LOCAL, 0);
    writeSharedFields(local, 4, shared);
    const at = offset;
    put(Buffer.concat([local, name, extra]));
    put(stored);

    const head = Buffer.alloc(46);
    head.writeUInt32LE(CENTRAL, 0);
    head.writeUInt16LE((UNIX << 8) | VERSION, 4);
    writeSharedFields(head, 6, shared);
    const dos = (entry.mode & S_IFMT) === S_IFDIR ? MSDOS_DIRECTORY : 0;
    head.writeUInt32LE(((entry.mode << 16) | dos) >>> 0, 38);
    head.writeUInt32LE(at, 42);
    central.push(Buffer.concat([head, name, extra]));
    yield;
  }
  const start = offset;
  for (const c of central) put(c);
  if (entries.length > 0xffff) throw new ZipError('the zip would hold more than 65535 entries');
  const end = Buffer.alloc(22);
  end.writeUInt32LE(END, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(offset - start, 12);
  end.writeUInt32LE(start, 16);
  put(end);
  return offset;
}

// Runs `steps` (writeEntries) to its end at once; its result.
function drain(steps) {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

// Where zipFolder writes `zipPath` before renaming it into place.
export const partialZipPath = (zipPath) => `${zipPath}.partial-${process.pid}`;

// Writes a zip of the folder `root` to `zipPath` with every time set to
// `seconds` (Unix time). The file appears whole or not at all: it is written
// beside its final name (partialZipPath) and renamed. `progress(name)` hears
// of large files. Other work runs between entries: a signal handler may
// remove the partial file and exit meanwhile.
export async function zipFolder(root, zipPath, { seconds, level = 9, progress = () => {} }) {
  const entries = await collect(root);
  const temp = partialZipPath(zipPath);
  const fd = fs.openSync(temp, 'wx', 0o644);
  let bytes;
  try {
    const steps = writeEntries(entries, { seconds, level, progress }, (buf) => fs.writeSync(fd, buf));
    for (;;) {
      const step = steps.next();
      if (step.done) {
        bytes = step.value;
        break;
      }
      await new Promise((resolve) => { setImmediate(resolve); });
    }
    fs.fsyncSync(fd);
  } catch (err) {
    fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    if (err instanceof ZipError) throw new ZipError(`${zipPath}: ${err.message}`);
    throw err;
  }
  fs.closeSync(fd);
  fs.renameSync(temp, zipPath);
  return { entries: entries.length, bytes };
}

// The zip of `entries` ({ name, mode (Unix, with the file type), data }, as
// readZip gives them) in memory, in byte order of the names, every time
// set to `seconds`.
export function zipBuffer(entries, { seconds, level = 9 }) {
  const sorted = [...entries].sort(byName);
  const parts = [];
  drain(writeEntries(sorted, { seconds, level, progress: () => {} }, (buf) => parts.push(buf)));
  return Buffer.concat(parts);
}
