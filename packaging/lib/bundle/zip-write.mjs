// Zip archives of a folder tree the way macOS's own archiver writes them for
// an app: Unix permission bits and symbolic links in the external attributes,
// so a bundle unpacks runnable. Written deterministically (sorted entries,
// one fixed time, pieces cut by the file alone): the bytes depend on the
// tree and the time, never on the machine or its number of cores. Files are
// read in pieces and deflated on every core (deflate-pool.mjs); each local
// header is written before its data and completed after it, so there are no
// data descriptors. Zip64 only where the classic fields overflow: more than
// 65,534 entries, a file or an offset of 4 GiB or more.

import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';
import * as os from 'node:os';
import * as path from 'node:path';

import { FIRST_ZIP_SECOND, LAST_ZIP_SECOND, ZIP_DATES } from '../shared/source-date.mjs';
import { deflateAll, Deflater, LEVEL, PIECE } from './deflate.mjs';
import { DeflatePool } from './deflate-pool.mjs';
import { listTree } from './tree.mjs';
import {
  CENTRAL, DEFLATE, END, EXTENDED_TIME, LIMIT, LOCAL, LIMIT16, MSDOS_DIRECTORY, S_IFDIR, S_IFLNK, S_IFMT, S_IFREG,
  STORE, UNIX, UTF8_NAMES, VERSION, VERSION_ZIP64, ZIP64_END, ZIP64_EXTRA, ZIP64_LOCATOR, ZipError,
} from './zip-format.mjs';

// MS-DOS time and date fields, in UTC so the bytes do not depend on the
// machine's time zone; the extended-time field carries the exact second.
function dosTime(seconds) {
  const d = new Date(seconds * 1000);
  return {
    time: (d.getUTCHours() << 11) | (d.getUTCMinutes() << 5) | (d.getUTCSeconds() >> 1),
    date: ((d.getUTCFullYear() - 1980) << 9) | ((d.getUTCMonth() + 1) << 5) | d.getUTCDate(),
  };
}

function timeExtra(seconds) {
  const extra = Buffer.alloc(9);
  extra.writeUInt16LE(EXTENDED_TIME, 0);
  extra.writeUInt16LE(5, 2);
  extra[4] = 1; // modification time present
  extra.writeUInt32LE(seconds, 5);
  return extra;
}

// The Zip64 extra field holding `values` (8 bytes each, in the format's
// order: size, compressed size, local header offset).
function zip64Extra(values) {
  const extra = Buffer.alloc(4 + 8 * values.length);
  extra.writeUInt16LE(ZIP64_EXTRA, 0);
  extra.writeUInt16LE(8 * values.length, 2);
  values.forEach((v, i) => extra.writeBigUInt64LE(BigInt(v), 4 + 8 * i));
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

// The headers of one entry. `entry` is { name (bytes), mode, method, crc,
// packedSize, size, offset }; sizes of 4 GiB or more go to a Zip64 extra
// field in both headers, an offset of 4 GiB or more to one in the central
// header, and either makes the entry need version 4.5. `limit` moves that
// line down, for tests: a reader takes the Zip64 fields wherever the
// classic ones say "see Zip64".
class Headers {
  constructor(seconds, limit = LIMIT) {
    Object.assign(this, dosTime(seconds));
    this.timeExtra = timeExtra(seconds);
    this.bigSizes = (entry) => entry.size >= limit;
    this.bigOffset = (entry) => entry.offset >= limit;
  }

  // The fields both headers hold, in the same order, from "version needed
  // to extract" to "extra field length": written once for both, so the two
  // cannot disagree.
  #shared(head, at, entry, extra) {
    const big = this.bigSizes(entry);
    head.writeUInt16LE(big || this.bigOffset(entry) ? VERSION_ZIP64 : VERSION, at);
    head.writeUInt16LE(UTF8_NAMES, at + 2);
    head.writeUInt16LE(entry.method, at + 4);
    head.writeUInt16LE(this.time, at + 6);
    head.writeUInt16LE(this.date, at + 8);
    head.writeUInt32LE(entry.crc, at + 10);
    head.writeUInt32LE(big ? LIMIT : entry.packedSize, at + 14);
    head.writeUInt32LE(big ? LIMIT : entry.size, at + 18);
    head.writeUInt16LE(entry.name.length, at + 22);
    head.writeUInt16LE(extra.length, at + 24);
  }

  local(entry) {
    const extra = Buffer.concat([
      ...(this.bigSizes(entry) ? [zip64Extra([entry.size, entry.packedSize])] : []),
      this.timeExtra,
    ]);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(LOCAL, 0);
    this.#shared(head, 4, entry, extra);
    return Buffer.concat([head, entry.name, extra]);
  }

  central(entry) {
    const big = [
      ...(this.bigSizes(entry) ? [entry.size, entry.packedSize] : []),
      ...(this.bigOffset(entry) ? [entry.offset] : []),
    ];
    const extra = Buffer.concat([...(big.length > 0 ? [zip64Extra(big)] : []), this.timeExtra]);
    const head = Buffer.alloc(46);
    head.writeUInt32LE(CENTRAL, 0);
    this.#shared(head, 6, entry, extra);
    head.writeUInt16LE((UNIX << 8) | head.readUInt16LE(6), 4); // made by: Unix, the version it needs
    const dos = (entry.mode & S_IFMT) === S_IFDIR ? MSDOS_DIRECTORY : 0;
    head.writeUInt32LE(((entry.mode << 16) | dos) >>> 0, 38);
    head.writeUInt32LE(this.bigOffset(entry) ? LIMIT : entry.offset, 42);
    return Buffer.concat([head, entry.name, extra]);
  }
}

// The records after the central directory of `count` entries, `size`
// bytes at `offset`: the Zip64 end record and its locator first when a
// classic field would overflow, the overflowing fields then set to their
// all-ones mark.
function endRecords(count, size, offset, limit = LIMIT) {
  const records = [];
  const zip64 = count >= LIMIT16 || size >= limit || offset >= limit;
  if (zip64) {
    const record = Buffer.alloc(56);
    record.writeUInt32LE(ZIP64_END, 0);
    record.writeBigUInt64LE(44n, 4); // the size of what follows this field
    record.writeUInt16LE((UNIX << 8) | VERSION_ZIP64, 12);
    record.writeUInt16LE(VERSION_ZIP64, 14);
    record.writeBigUInt64LE(BigInt(count), 24);
    record.writeBigUInt64LE(BigInt(count), 32);
    record.writeBigUInt64LE(BigInt(size), 40);
    record.writeBigUInt64LE(BigInt(offset), 48);
    const locator = Buffer.alloc(20);
    locator.writeUInt32LE(ZIP64_LOCATOR, 0);
    locator.writeBigUInt64LE(BigInt(offset + size), 8);
    locator.writeUInt32LE(1, 16); // disks in all
    records.push(record, locator);
  }
  const end = Buffer.alloc(22);
  end.writeUInt32LE(END, 0);
  end.writeUInt16LE(Math.min(count, LIMIT16), 8);
  end.writeUInt16LE(Math.min(count, LIMIT16), 10);
  end.writeUInt32LE(size >= limit ? LIMIT : size, 12);
  end.writeUInt32LE(offset >= limit ? LIMIT : offset, 16);
  records.push(end);
  return Buffer.concat(records);
}

// Files larger than this are announced to `progress` as they are written.
const ANNOUNCED = 16 * 1024 * 1024;

// Whether the writer deflates an entry: regular files with data, at a level.
const deflated = (entry, level) => level > 0 && (entry.mode & S_IFMT) === S_IFREG && entry.size > 0;

// Refuses a time that the entries' two date fields cannot both hold (the
// range SOURCE_DATE_EPOCH is read in), naming `first`, the entry it would
// go on first: the fields would otherwise say two different times.
function checkTime(seconds, first) {
  if (!Number.isInteger(seconds) || seconds < FIRST_ZIP_SECOND || seconds > LAST_ZIP_SECOND) {
    throw new ZipError(`${first}: cannot carry the time ${seconds}: a zip entry holds dates ${ZIP_DATES}`);
  }
}

// Where zipFolder writes `zipPath` before renaming it into place.
export const partialZipPath = (zipPath) => `${zipPath}.partial-${process.pid}`;

// The output file, written from the start on; `at` is where the next bytes
// go. Small writes gather in a buffer of its own: what put() is given may
// be reused as soon as it returns.
class Output {
  static GATHER = 1024 * 1024;

  constructor(handle) {
    this.handle = handle;
    this.at = 0;
    this.gathered = Buffer.alloc(Output.GATHER);
    this.length = 0; // of what is gathered, which ends at `at`
  }

  async put(bytes) {
    if (this.length + bytes.length > Output.GATHER) await this.flush();
    if (bytes.length >= Output.GATHER) {
      await this.#write(bytes, this.at);
    } else {
      this.gathered.set(bytes, this.length);
      this.length += bytes.length;
    }
    this.at += bytes.length;
  }

  async flush() {
    await this.#write(this.gathered.subarray(0, this.length), this.at - this.length);
    this.length = 0;
  }

  async #write(bytes, where) {
    for (let done = 0; done < bytes.length;) {
      const { bytesWritten } = await this.handle.write(bytes, done, bytes.length - done, where + done);
      done += bytesWritten;
    }
  }

  // Writes `bytes` at `where`, before what is gathered.
  async patch(where, bytes) {
    await this.flush();
    await this.#write(bytes, where);
  }

  // Goes back to `where`: what was written after it is to be overwritten.
  async rewind(where) {
    await this.flush();
    this.at = where;
  }
}

// A file of the tree, opened to be read in pieces. Refusals name it. Read
// with the synchronous calls, a piece at a time: a tree of many small files
// goes many times faster than through the thread pool, and other work (a
// signal) still comes in between pieces.
class Source {
  static open(entry) {
    let fd;
    try {
      // A link swapped in since the tree was listed is not followed.
      fd = fs.openSync(entry.file, fs.constants.O_RDONLY | (fs.constants.O_NOFOLLOW ?? 0));
      const st = fs.fstatSync(fd);
      if (!st.isFile() || st.size !== entry.size) throw new ZipError(`${entry.file} changed while it was being zipped`);
    } catch (err) {
      if (fd !== undefined) fs.closeSync(fd);
      throw Source.#named(entry, err);
    }
    return new Source(entry, fd);
  }

  static #named(entry, err) {
    return err instanceof ZipError ? err : new ZipError(`cannot read ${entry.file}: ${err.message}`);
  }

  constructor(entry, fd) {
    this.entry = entry;
    this.fd = fd;
  }

  // Reads the `length` bytes at `position` into `into` (which has room
  // for one more); a file that is shorter, or longer when `last`, changed
  // since it was listed. The bytes read.
  read(position, length, last, into) {
    const want = length + (last ? 1 : 0);
    let got = 0;
    try {
      while (got < want) {
        const bytesRead = fs.readSync(this.fd, into, got, want - got, position + got);
        if (bytesRead === 0) break;
        got += bytesRead;
      }
    } catch (err) {
      throw Source.#named(this.entry, err);
    }
    if (got !== length) throw new ZipError(`${this.entry.file} changed while it was being zipped`);
    return into.subarray(0, length);
  }

  close() {
    fs.closeSync(this.fd);
  }
}

// The pieces of every file, in order, each read into a slot of `pool` and
// its deflating started as the writer asks for them: { entry, first, last,
// slot, deflated (a promise of its length), crc (of the file so far) };
// entries not deflated come as { entry }. The writer releases each slot.
async function* pieces(entries, { level, pool, crc32 }) {
  for (const entry of entries) {
    if (!deflated(entry, level)) {
      yield { entry };
      continue;
    }
    const source = Source.open(entry);
    try {
      let crc = 0;
      for (let position = 0; position < entry.size; position += PIECE) {
        const length = Math.min(PIECE, entry.size - position);
        const last = position + length === entry.size;
        const slot = await pool.acquire();
        let deflating;
        try {
          crc = crc32(crc, source.read(position, length, last, pool.inputs[slot]));
          deflating = pool.deflate(slot, length, last);
        } catch (err) {
          pool.release(slot);
          throw err;
        }
        deflating.catch(() => {}); // awaited in turn; a failure must not pass unheard meanwhile
        yield { entry, first: position === 0, last, slot, deflated: deflating, crc };
      }
    } finally {
      source.close();
    }
  }
}

// Copies the file of `entry` as it is to `out`, read through `buffer`
// (PIECE bytes and one more); its CRC-32.
async function copyStored(entry, out, { crc32, buffer }) {
  const source = Source.open(entry);
  try {
    let crc = 0;
    for (let position = 0; position < entry.size; position += PIECE) {
      const length = Math.min(PIECE, entry.size - position);
      const bytes = source.read(position, length, position + length === entry.size, buffer);
      crc = crc32(crc, bytes);
      await out.put(bytes);
    }
    return crc;
  } finally {
    source.close();
  }
}

// Writes the zip of `entries` to `out`, the deflating on `pool` with
// `ahead` pieces under way; returns the zip's size in bytes.
async function writeEntries(entries, out, { seconds, level, pool, ahead, progress, crc32, zip64Limit }) {
  const headers = new Headers(seconds, zip64Limit);
  const stored = { crc32, buffer: Buffer.alloc(PIECE + 1) };
  const central = [];
  const queue = [];
  const source = pieces(entries, { level, pool, crc32 });
  let exhausted = false;
  let current = null; // the entry being written in pieces

  try {
    for (;;) {
      while (!exhausted && queue.length < ahead) {
        const next = await source.next();
        if (next.done) exhausted = true;
        else queue.push(next.value);
      }
      const item = queue.shift();
      if (item === undefined) break;
      const { entry } = item;
      const name = Buffer.from(entry.name, 'utf8');

      if (item.deflated === undefined) {
        // A folder, a link, an empty file, or any file at level 0: stored.
        const record = { name, mode: entry.mode, method: STORE, offset: out.at, size: 0, packedSize: 0, crc: 0 };
        if (entry.file !== undefined && entry.size <= PIECE) {
          // Read first: the header is known before the data.
          const source = Source.open(entry);
          try {
            const data = source.read(0, entry.size, true, stored.buffer);
            Object.assign(record, { size: entry.size, packedSize: entry.size, crc: crc32(0, data) });
            await out.put(headers.local(record));
            await out.put(data);
          } finally {
            source.close();
          }
        } else if (entry.file !== undefined) {
          if (entry.size > ANNOUNCED) progress(entry.name);
          record.size = entry.size;
          record.packedSize = entry.size;
          await out.put(headers.local(record));
          record.crc = await copyStored(entry, out, stored);
          await out.patch(record.offset, headers.local(record));
        } else {
          const data = entry.data ?? Buffer.alloc(0);
          record.size = data.length;
          record.packedSize = data.length;
          record.crc = crc32(0, data);
          await out.put(Buffer.concat([headers.local(record), data]));
        }
        central.push(headers.central(record));
        continue;
      }

      if (item.first) {
        if (entry.size > ANNOUNCED) progress(entry.name);
        current = { name, mode: entry.mode, method: DEFLATE, offset: out.at, size: entry.size, packedSize: 0, crc: 0 };
        current.dataStart = current.offset + headers.local(current).length;
      }
      const bytes = pool.outputs[item.slot].subarray(0, await item.deflated);
      if (item.first && item.last && bytes.length < entry.size) {
        // The whole file in one piece: its header is known before its data.
        current.packedSize = bytes.length;
        current.crc = item.crc;
        await out.put(headers.local(current));
        await out.put(bytes);
      } else {
        if (item.first) await out.put(headers.local(current));
        await out.put(bytes);
        current.packedSize += bytes.length;
      }
      pool.release(item.slot);
      if (!item.last) continue;

      current.crc = item.crc;
      if (current.packedSize >= current.size) {
        // Deflating did not make it smaller: stored as it is, as zip does.
        await out.rewind(current.dataStart);
        current.method = STORE;
        current.packedSize = current.size;
        if ((await copyStored(entry, out, stored)) !== current.crc) {
          throw new ZipError(`${entry.file} changed while it was being zipped`);
        }
      }
      if (!(item.first && current.method === DEFLATE)) await out.patch(current.offset, headers.local(current));
      central.push(headers.central(current));
      current = null;
    }
  } finally {
    await source.return(); // on a failure, the file being read is closed
  }

  const start = out.at;
  for (const c of central) await out.put(c);
  await out.put(endRecords(entries.length, out.at - start, start, zip64Limit));
  await out.flush();
  return out.at;
}

// The number of compressing threads by default: one a core.
const defaultWorkers = () => os.availableParallelism?.() ?? os.cpus().length;

// Writes a zip of the folder `root` to `zipPath` with every time set to
// `seconds` (Unix time). The file appears whole or not at all: it is written
// beside its final name (partialZipPath) and renamed. `progress(name)` hears
// of large files. `level`: libdeflate's, 0 to store everything; `workers`:
// the compressing threads (one a core by default; the bytes are the same
// for any number). A signal handler may remove the partial file and exit
// meanwhile: the work goes on in other threads and between reads and writes.
// `zip64Limit` is for tests: the size and offset from which Zip64 fields
// are written (4 GiB - 1, the classic fields' mark, by default).
export async function zipFolder(root, zipPath, {
  seconds, level = LEVEL, workers = defaultWorkers(), progress = () => {}, zip64Limit = LIMIT,
}) {
  try {
    checkTime(seconds, `${path.basename(root)}/`);
  } catch (err) {
    throw new ZipError(`${zipPath}: ${err.message}`);
  }
  const entries = await collect(root);
  const main = new Deflater(1);
  const crc32 = (crc, bytes) => main.crc32(crc, bytes);
  const piecesInAll = entries.reduce((n, e) => n + (deflated(e, level) ? Math.ceil(e.size / PIECE) : 0), 0);
  const threads = Math.max(1, Math.min(workers, piecesInAll));
  const temp = partialZipPath(zipPath);
  const handle = await fsp.open(temp, 'wx', 0o644);
  let pool = null;
  let bytes;
  try {
    // The reader runs this many pieces before the writer: one at work in
    // each thread and two ready. Each holds a slot until it is written, the
    // one being written too.
    const ahead = threads + 2;
    if (piecesInAll > 0) pool = new DeflatePool({ workers: threads, level, slots: ahead + 1, capacity: main.capacity });
    bytes = await writeEntries(entries, new Output(handle), {
      seconds, level, pool, ahead, progress, crc32, zip64Limit,
    });
    await handle.truncate(bytes); // after a file stored in place of its longer deflated bytes
    await handle.sync();
    await handle.close();
  } catch (err) {
    await handle.close().catch(() => {});
    fs.rmSync(temp, { force: true });
    if (err instanceof ZipError) throw new ZipError(`${zipPath}: ${err.message}`);
    throw err;
  } finally {
    await pool?.close();
  }
  fs.renameSync(temp, zipPath);
  return { entries: entries.length, bytes };
}

// The zip of `entries` ({ name, mode (Unix, with the file type), data }, as
// readZip gives them) in memory, in byte order of the names, every time
// set to `seconds`: the same bytes zipFolder writes for such a tree.
export function zipBuffer(entries, { seconds, level = LEVEL }) {
  const sorted = [...entries].sort(byName);
  checkTime(seconds, sorted[0]?.name ?? 'an empty zip');
  const headers = new Headers(seconds);
  const deflater = level > 0 ? new Deflater(level) : new Deflater(1);
  const parts = [];
  const central = [];
  let at = 0;
  for (const entry of sorted) {
    const data = entry.data ?? Buffer.alloc(0);
    const record = {
      name: Buffer.from(entry.name, 'utf8'), mode: entry.mode, method: STORE, offset: at,
      size: data.length, packedSize: data.length, crc: deflater.crc32(0, data),
    };
    let stored = data;
    if (deflated({ mode: entry.mode, size: data.length }, level)) {
      const packed = deflateAll(deflater, data);
      if (packed.length < data.length) {
        record.method = DEFLATE;
        record.packedSize = packed.length;
        stored = packed;
      }
    }
    const local = headers.local(record);
    parts.push(local, stored);
    at += local.length + stored.length;
    central.push(headers.central(record));
  }
  const size = central.reduce((n, c) => n + c.length, 0);
  return Buffer.concat([...parts, ...central, endRecords(central.length, size, at)]);
}
