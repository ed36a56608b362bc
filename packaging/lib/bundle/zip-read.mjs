// Reads zip archives as hostile ones, for the release check, the tests and
// the fakes of Apple's services. A zip is read where it lies (a file, or a
// Buffer for small ones), never whole: the end records and the central
// directory first, then each entry's local header, and the data only when
// asked, inflated as a stream that stops at the size the directory promised.
//
// Refused, each naming the entry: several end records, or one whose counts,
// sizes or offsets lie; bytes before the first entry, between entries or
// after the end; entries that share or overlap bytes; a local header that
// disagrees with its central directory entry (name, flags, method, CRC,
// sizes); data descriptors, encryption and methods other than store and
// deflate; Zip64 fields that are not as APPNOTE writes them; data that
// inflates to another size or checksum than promised; more entries, name
// bytes or unpacked bytes than LIMITS. Names a Mac cannot hold or holds as
// one (shared/mac-names.mjs), two entries of one name and entries below a
// file or a link are named in `problems`, for the caller to refuse.

import { constants as bufferConstants } from 'node:buffer';
import * as fs from 'node:fs';
import { createInflateRaw, inflateRawSync } from 'node:zlib';

import { collisions, pathProblems, printable } from '../shared/mac-names.mjs';
import {
  CENTRAL, CENTRAL_SIZE, crc32, DATA_DESCRIPTOR, DEFLATE, DEFLATE_OPTIONS, ENCRYPTED, END, END_SIZE, LIMIT, LIMIT16,
  LOCAL, LOCAL_SIZE, MASKED_HEADERS, S_IFDIR, S_IFLNK, S_IFMT, S_IFREG, STORE, STRONG_ENCRYPTION, UNICODE_PATH_EXTRA,
  UNIX, UTF8_NAMES, ZIP64_END, ZIP64_END_SIZE, ZIP64_EXTRA, ZIP64_LOCATOR, ZIP64_LOCATOR_SIZE, ZipError,
} from './zip-format.mjs';

const GiB = 2 ** 30;
const kMaxLength = bufferConstants.MAX_LENGTH;

// What one zip may hold before it is refused unread. The names of a Mac
// path hold at most PATH_MAX (1024) bytes.
export const LIMITS = Object.freeze({
  entries: 262_144,
  total: 16 * GiB,
  nameBytes: 1024,
  names: 64 * 2 ** 20,
});

// A zip held in memory, as a source of bytes: read(position, length, into)
// gives the bytes, in `into` where a source copies them.
export function bufferSource(buf) {
  return { size: buf.length, read: (position, length) => buf.subarray(position, position + length), close() {} };
}

// A zip file, read where asked (into a fresh Buffer, or the one given).
// Throws ZipError when it is no regular file.
export function fileSource(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) throw new ZipError('is not a regular file');
    return {
      size: st.size,
      read(position, length, into = null) {
        const buf = into === null ? Buffer.allocUnsafe(length) : into.subarray(0, length);
        for (let done = 0; done < length;) {
          const n = fs.readSync(fd, buf, done, length - done, position + done);
          if (n === 0) throw new ZipError('the file became shorter while it was read');
          done += n;
        }
        return buf;
      },
      close: () => fs.closeSync(fd),
    };
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
}

// Reads small pieces of a source that lie near each other (the local
// headers, in order) through one window of a megabyte.
class Window {
  constructor(source) {
    Object.assign(this, { source, at: 0, bytes: Buffer.alloc(0) });
  }

  // `length` bytes at `position`, or ZipError naming `what()`.
  read(position, length, what) {
    if (position < 0 || position + length > this.source.size) throw new ZipError(`${what()} lies beyond the end of the zip`);
    if (position < this.at || position + length > this.at + this.bytes.length) {
      this.at = position;
      this.bytes = this.source.read(position, Math.min(Math.max(length, 2 ** 20), this.source.size - position));
    }
    return this.bytes.subarray(position - this.at, position - this.at + length);
  }
}

function u64(buf, at, what) {
  const value = buf.readBigUInt64LE(at);
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new ZipError(`its ${what} is ${value}, past any real zip`);
  return Number(value);
}

// The end record: the one place, within the last 64 KiB and 22 bytes, where
// its signature stands with a comment that reaches exactly to the end.
function findEnd(source) {
  const tailStart = Math.max(0, source.size - END_SIZE - LIMIT16);
  const tail = source.read(tailStart, source.size - tailStart);
  const found = [];
  for (let i = tail.length - END_SIZE; i >= 0; --i) {
    if (tail.readUInt32LE(i) === END && i + END_SIZE + tail.readUInt16LE(i + 20) === tail.length) found.push(tailStart + i);
  }
  if (found.length === 0) {
    const last = tail.lastIndexOf(Buffer.from([0x50, 0x4b, 5, 6]));
    const after = last < 0 || last + END_SIZE > tail.length ? -1 : tail.length - last - END_SIZE - tail.readUInt16LE(last + 20);
    if (after > 0) throw new ZipError(`holds ${after} bytes after its end of central directory record`);
    throw new ZipError('no end of central directory record: not a zip file');
  }
  if (found.length > 1) {
    throw new ZipError(`holds ${found.length} end of central directory records (at ${found.reverse().join(', ')}): ` +
      'readers would disagree on which is the zip');
  }
  return found[0];
}

// Where the central directory lies and how many entries it holds, from the
// end record and, where a Zip64 locator stands right before it, from the
// Zip64 end record, which every field the end record leaves at its maximum
// defers to and every other field must agree with.
function readLayout(source, endAt) {
  const end = source.read(endAt, END_SIZE);
  const classic = {
    disk: end.readUInt16LE(4), directoryDisk: end.readUInt16LE(6), diskEntries: end.readUInt16LE(8),
    entries: end.readUInt16LE(10), directorySize: end.readUInt32LE(12), directoryOffset: end.readUInt32LE(16),
  };
  let layout = { ...classic, directoryEnd: endAt, zip64: false };
  const locatorAt = endAt - ZIP64_LOCATOR_SIZE;
  if (locatorAt >= 0 && source.read(locatorAt, 4).readUInt32LE(0) === ZIP64_LOCATOR) {
    const locator = source.read(locatorAt, ZIP64_LOCATOR_SIZE);
    if (locator.readUInt32LE(4) !== 0 || locator.readUInt32LE(16) !== 1) throw new ZipError('spans several disks, which macOS does not read');
    const at = u64(locator, 8, 'Zip64 end record offset');
    if (at + ZIP64_END_SIZE !== locatorAt) {
      throw new ZipError(`its Zip64 locator puts the Zip64 end record at ${at}, not right before the locator at ${locatorAt}`);
    }
    const record = source.read(at, ZIP64_END_SIZE);
    if (record.readUInt32LE(0) !== ZIP64_END) throw new ZipError(`its Zip64 locator points at ${at}, where no Zip64 end record is`);
    if (u64(record, 4, 'Zip64 end record size') !== ZIP64_END_SIZE - 12) {
      throw new ZipError('its Zip64 end record carries an extensible data sector, which this check does not read');
    }
    const wide = {
      disk: record.readUInt32LE(16), directoryDisk: record.readUInt32LE(20),
      diskEntries: u64(record, 24, 'entry count'), entries: u64(record, 32, 'entry count'),
      directorySize: u64(record, 40, 'central directory size'), directoryOffset: u64(record, 48, 'central directory offset'),
    };
    const fields = [['disk', LIMIT16], ['directoryDisk', LIMIT16], ['diskEntries', LIMIT16], ['entries', LIMIT16],
      ['directorySize', LIMIT], ['directoryOffset', LIMIT]];
    for (const [field, most] of fields) {
      if (classic[field] !== most && classic[field] !== wide[field]) {
        throw new ZipError(`its end record and its Zip64 end record disagree on the ${FIELD_NAMES[field]} ` +
          `(${classic[field]} and ${wide[field]})`);
      }
    }
    layout = { ...wide, directoryEnd: at, zip64: true };
  }
  if (layout.disk !== 0 || layout.directoryDisk !== 0) throw new ZipError('spans several disks, which macOS does not read');
  if (layout.diskEntries !== layout.entries) {
    throw new ZipError(`its end record counts ${layout.diskEntries} entries on this disk and ${layout.entries} in all`);
  }
  if (layout.directoryOffset + layout.directorySize !== layout.directoryEnd) {
    throw new ZipError(`its central directory (${layout.directorySize} bytes at ${layout.directoryOffset}) does not end ` +
      `where the records after it begin (${layout.directoryEnd})`);
  }
  return layout;
}

const FIELD_NAMES = {
  disk: 'disk number', directoryDisk: 'central directory disk', diskEntries: 'entry count on this disk',
  entries: 'entry count', directorySize: 'central directory size', directoryOffset: 'central directory offset',
};

// Reads a region of a source front to back in pieces of a megabyte.
class Cursor {
  constructor(source, start, end) {
    Object.assign(this, { source, position: start, end, window: Buffer.alloc(0), windowAt: start });
  }

  take(length, what) {
    if (this.position + length > this.end) throw new ZipError(what);
    const at = this.position - this.windowAt;
    if (at + length > this.window.length) {
      this.windowAt = this.position;
      this.window = this.source.read(this.position, Math.min(Math.max(length, 2 ** 20), this.end - this.position));
    }
    const start = this.position - this.windowAt;
    this.position += length;
    return this.window.subarray(start, start + length);
  }
}

// The fields of an extra field block as a Map from header ID to data.
// Throws ZipError, naming the entry by `what()`, when the block does not
// parse into whole fields or holds one ID twice.
function readExtras(buf, what) {
  const fields = new Map();
  for (let at = 0; at < buf.length;) {
    if (at + 4 > buf.length || at + 4 + buf.readUInt16LE(at + 2) > buf.length) throw new ZipError(`${what()}: its extra field is malformed`);
    const id = buf.readUInt16LE(at);
    if (fields.has(id)) throw new ZipError(`${what()}: its extra field holds field 0x${id.toString(16).padStart(4, '0')} twice`);
    fields.set(id, buf.subarray(at + 4, at + 4 + buf.readUInt16LE(at + 2)));
    at += 4 + buf.readUInt16LE(at + 2);
  }
  return fields;
}

// The values the Zip64 field `data` holds for the `wanted` fields whose
// classic value is at its maximum, in APPNOTE's order: [{ name, value,
// most, width }]. Throws ZipError, naming the entry by `what()`, when the
// field is missing or holds more or less than they call for.
function zip64Values(data, wanted, what) {
  const deferred = wanted.filter((f) => f.value === f.most);
  const length = deferred.reduce((sum, f) => sum + f.width, 0);
  if (deferred.length === 0 && (data === undefined || data.length === 0)) return wanted.map((f) => f.value);
  if (data === undefined) {
    throw new ZipError(`${what()}: its ${deferred.map((f) => f.name).join(' and ')} ${deferred.length > 1 ? 'are' : 'is'} ` +
      'at the classic maximum, but it has no Zip64 field with the real value');
  }
  if (data.length !== length) {
    throw new ZipError(`${what()}: its Zip64 field holds ${data.length} bytes where its header calls for ${length}`);
  }
  let at = 0;
  return wanted.map((f) => {
    if (f.value !== f.most) return f.value;
    const value = f.width === 8 ? u64(data, at, `${f.name} (Zip64)`) : data.readUInt32LE(at);
    at += f.width;
    return value;
  });
}

const decoder = new TextDecoder('utf-8', { fatal: true });

// A name's text, or null when its bytes are not UTF-8.
function textOf(bytes) {
  try {
    return decoder.decode(bytes);
  } catch {
    return null;
  }
}

// An Info-ZIP Unicode path field must give the name the header gives:
// otherwise readers that prefer it unpack the entry under another name.
function unicodePathProblem(extras, nameBytes, what) {
  const field = extras.get(UNICODE_PATH_EXTRA);
  if (field === undefined) return;
  if (field.length < 5 || !field.subarray(5).equals(nameBytes)) {
    throw new ZipError(`${what()}: its Info-ZIP Unicode path field gives it another name, ${printable(field.subarray(5))}`);
  }
}

// The longest link text macOS makes: PATH_MAX (1024) with its NUL.
const LINK_MAX = 1023;

const TYPES = new Map([[S_IFREG, 'file'], [S_IFDIR, 'dir'], [S_IFLNK, 'symlink']]);
const SPECIAL = new Map([[0o010000, 'FIFO'], [0o020000, 'character device'], [0o060000, 'block device'], [0o140000, 'socket']]);

// One central directory entry at the cursor: its fields, with Zip64 values
// in place, and its name's bytes.
function readCentralEntry(cursor, i, limits) {
  const damaged = `central directory entry ${i} is damaged`;
  const head = cursor.take(CENTRAL_SIZE, damaged);
  if (head.readUInt32LE(0) !== CENTRAL) throw new ZipError(damaged);
  const nameLength = head.readUInt16LE(28);
  if (nameLength > limits.nameBytes) {
    throw new ZipError(`central directory entry ${i} has a name of ${nameLength} bytes; a Mac path holds at most ${limits.nameBytes}`);
  }
  const nameBytes = Buffer.from(cursor.take(nameLength, damaged));
  const text = textOf(nameBytes);
  // Names are printed only in refusals: most zips have none.
  const what = () => printable(text ?? nameBytes);
  const extras = readExtras(cursor.take(head.readUInt16LE(30), damaged), what);
  cursor.take(head.readUInt16LE(32), damaged);
  unicodePathProblem(extras, nameBytes, what);
  const [size, packedSize, offset, diskStart] = zip64Values(extras.get(ZIP64_EXTRA), [
    { name: 'size', value: head.readUInt32LE(24), most: LIMIT, width: 8 },
    { name: 'compressed size', value: head.readUInt32LE(20), most: LIMIT, width: 8 },
    { name: 'local header offset', value: head.readUInt32LE(42), most: LIMIT, width: 8 },
    { name: 'disk number', value: head.readUInt16LE(34), most: LIMIT16, width: 4 },
  ], what);
  const flags = head.readUInt16LE(8);
  const method = head.readUInt16LE(10);
  if (diskStart !== 0) throw new ZipError('spans several disks, which macOS does not read');
  if ((flags & (ENCRYPTED | STRONG_ENCRYPTION)) !== 0) throw new ZipError(`${what()} is encrypted, which this check cannot read`);
  if ((flags & MASKED_HEADERS) !== 0) throw new ZipError(`${what()}: its local header is masked (an encrypted central directory)`);
  if ((flags & DATA_DESCRIPTOR) !== 0) {
    throw new ZipError(`${what()} has a data descriptor: its sizes follow its data, where readers may disagree on them`);
  }
  const unknown = flags & ~(UTF8_NAMES | DEFLATE_OPTIONS);
  if (unknown !== 0) throw new ZipError(`${what()} sets the zip flags 0x${unknown.toString(16)}, which this check does not know`);
  if (method !== STORE && method !== DEFLATE) throw new ZipError(`${what()}: unknown compression method ${method}`);
  if (method === STORE && packedSize !== size) {
    throw new ZipError(`${what()} is stored, yet its sizes differ (${packedSize} bytes stored, ${size} unpacked)`);
  }
  const mode = head.readUInt16LE(4) >> 8 === UNIX ? head.readUInt32LE(38) >>> 16 : 0;
  const kind = mode & S_IFMT;
  const type = TYPES.get(kind) ?? (kind !== 0 ? null : text?.endsWith('/') ? 'dir' : 'file');
  if (type === null) {
    const special = SPECIAL.get(kind) ?? `file of type 0o${kind.toString(8)}`;
    throw new ZipError(`${what()} is a ${special}, not a file, a folder or a link`);
  }
  return {
    entry: {
      index: i, name: text ?? what(), mode, type, flags, method, crc: head.readUInt32LE(16), size, packedSize, offset,
      dataOffset: null,
    },
    nameBytes,
  };
}

// The local header of `entry` must say what its central directory entry
// says; returns where its data begins.
function checkLocalHeader(window, entry, nameBytes) {
  const what = () => printable(entry.name);
  const header = () => `${what()}: local header`;
  const head = window.read(entry.offset, LOCAL_SIZE, header);
  if (head.readUInt32LE(0) !== LOCAL) throw new ZipError(`${what()}: local header is damaged`);
  const nameLength = head.readUInt16LE(26);
  const extraLength = head.readUInt16LE(28);
  const name = window.read(entry.offset + LOCAL_SIZE, nameLength, header);
  const inLocal = () => `${what()} (local header)`;
  const extras = readExtras(window.read(entry.offset + LOCAL_SIZE + nameLength, extraLength, header), inLocal);
  unicodePathProblem(extras, nameBytes, inLocal);
  const disagree = (field, local, central) => new ZipError(
    `${what()}: its local header and its central directory entry disagree on its ${field} (${local} and ${central})`);
  if (!name.equals(nameBytes)) throw disagree('name', printable(textOf(name) ?? name), what());
  const sizes = [
    { name: 'size', value: head.readUInt32LE(22), most: LIMIT, width: 8 },
    { name: 'compressed size', value: head.readUInt32LE(18), most: LIMIT, width: 8 },
  ];
  // APPNOTE asks a local header's Zip64 field for both sizes: take that form
  // too where only one of them is at its maximum.
  const zip64 = extras.get(ZIP64_EXTRA);
  const both = zip64?.length === 16 && sizes.some((f) => f.value === LIMIT);
  const [size, packedSize] = both ? [u64(zip64, 0, 'size'), u64(zip64, 8, 'compressed size')]
    : zip64Values(zip64, sizes, inLocal);
  const hex = (v) => `0x${v.toString(16)}`;
  const pairs = [
    ['flags', head.readUInt16LE(6), entry.flags, hex], ['compression method', head.readUInt16LE(8), entry.method, String],
    ['CRC-32', head.readUInt32LE(14), entry.crc, hex], ['size', size, entry.size, String],
    ['compressed size', packedSize, entry.packedSize, String],
  ];
  for (const [field, local, central, show] of pairs) {
    if (local !== central) throw disagree(field, show(local), show(central));
  }
  return entry.offset + LOCAL_SIZE + nameLength + extraLength;
}

// The entries of the zip in `source`, in central directory order: { index,
// name, mode (Unix, from the external attributes; 0 without), type ('file',
// 'dir', 'symlink'), method, crc, size, packedSize, offset, dataOffset }, and
// `problems`: texts naming the names a Mac cannot hold or holds as one.
// Throws ZipError for a zip that is damaged or lies about itself.
export function readDirectory(source, { limits = LIMITS } = {}) {
  const layout = readLayout(source, findEnd(source));
  if (layout.entries > limits.entries) {
    throw new ZipError(`holds ${layout.entries} entries, more than the ${limits.entries} this check reads`);
  }
  const cursor = new Cursor(source, layout.directoryOffset, layout.directoryEnd);
  const entries = [];
  const names = [];
  let total = 0;
  let nameBytes = 0;
  for (let i = 0; i < layout.entries; ++i) {
    if (cursor.position === layout.directoryEnd) {
      throw new ZipError(`its end record counts ${layout.entries} entries, but its central directory ends after ${i}`);
    }
    const { entry, nameBytes: name } = readCentralEntry(cursor, i, limits);
    total += entry.size;
    nameBytes += name.length;
    if (total > limits.total) throw new ZipError(`unpacks to more than the ${limits.total} bytes this check reads`);
    if (nameBytes > limits.names) throw new ZipError(`holds more than the ${limits.names} bytes of names this check reads`);
    entries.push(entry);
    names.push(name);
  }
  if (cursor.position !== layout.directoryEnd) {
    throw new ZipError(`its central directory holds ${layout.directoryEnd - cursor.position} bytes after its ` +
      `${layout.entries} entries`);
  }
  // Every byte before the central directory belongs to one entry, in order.
  const order = entries.map((e) => e.index).sort((a, b) => entries[a].offset - entries[b].offset);
  let expected = 0;
  let previous = null;
  const window = new Window(source);
  for (const i of order) {
    const entry = entries[i];
    if (entry.offset < expected) {
      throw new ZipError(`${printable(entry.name)} and ${printable(previous.name)} share bytes of the zip`);
    }
    if (entry.offset > expected) {
      throw new ZipError(previous === null ? `holds ${entry.offset} bytes before its first entry`
        : `holds ${entry.offset - expected} bytes between ${printable(previous.name)} and ${printable(entry.name)} that no entry accounts for`);
    }
    entry.dataOffset = checkLocalHeader(window, entry, names[i]);
    expected = entry.dataOffset + entry.packedSize;
    previous = entry;
  }
  if (expected > layout.directoryOffset) {
    throw new ZipError(`${printable(previous.name)}: its data runs into the central directory`);
  }
  if (expected < layout.directoryOffset) {
    throw new ZipError(`holds ${layout.directoryOffset - expected} bytes ` +
      `${previous === null ? 'before its central directory' : `between ${printable(previous.name)} and the central directory`} ` +
      'that no entry accounts for');
  }
  return { entries, problems: nameProblems(entries, names) };
}

// What a Mac makes of the names: each it cannot hold, names it holds as one,
// two entries of one name, and entries that would unpack through a file or
// a link above them.
function nameProblems(entries, names) {
  const problems = [];
  for (const { path, name, why } of pathProblems(names)) {
    problems.push(`${printable(path)}: the name "${printable(name)}" ${why}`);
  }
  if (problems.length > 0) return problems;
  const byPath = new Map();
  for (const e of entries) {
    const path = e.name.replace(/\/$/, '');
    const other = byPath.get(path);
    if (other === undefined) byPath.set(path, e);
    else problems.push(`${printable(other.name)} and ${printable(e.name)} are two entries of one name: a Mac unpacks one over the other`);
  }
  for (const group of collisions(entries.map((e) => e.name))) {
    problems.push(`${group.map((p) => printable(p)).join(' and ')} are one name on a Mac, which ignores case and ` +
      'Unicode normalization in names: unpacked, one takes the place of the other');
  }
  for (const [path, e] of byPath) {
    for (let up = path.lastIndexOf('/'); up > 0; up = path.lastIndexOf('/', up - 1)) {
      const above = byPath.get(path.slice(0, up));
      if (above === undefined || above.type === 'dir') continue;
      problems.push(`${printable(e.name)} lies inside ${printable(above.name)}, which is ${above.type === 'symlink' ? 'a link' : 'a file'}: ` +
        'unpacking it would write through it');
      break;
    }
    if (e.type === 'dir' && e.size > 0) problems.push(`${printable(e.name)} is a folder with ${e.size} bytes of data`);
    if (e.type === 'symlink' && e.size > LINK_MAX) {
      problems.push(`${printable(e.name)} is a link of ${e.size} bytes; macOS holds links of at most ${LINK_MAX}`);
    }
    if (e.type !== 'dir' && e.name.endsWith('/')) {
      problems.push(`${printable(e.name)} is named as a folder, but its mode makes it a ${e.type === 'symlink' ? 'link' : 'file'}`);
    }
  }
  return problems;
}

const PIECE = 2 ** 20;

// The bytes of an entry's stored data, a piece at a time, read into the
// buffers of `into` in turn (the garbage of a fresh buffer for each piece
// of a large entry would pile up faster than it is collected): a piece is
// good until the next but one.
function* storedPieces(source, entry, into = [Buffer.allocUnsafe(PIECE), Buffer.allocUnsafe(PIECE)]) {
  for (let at = 0, n = 0; at < entry.packedSize; at += PIECE, ++n) {
    const length = Math.min(PIECE, entry.packedSize - at);
    if (entry.dataOffset + at + length > source.size) throw new ZipError(`${printable(entry.name)}: data lies beyond the end of the zip`);
    yield source.read(entry.dataOffset + at, length, into[n % into.length]);
  }
}

// Counts and checksums an entry's bytes as they come, refusing more than the
// directory promised as soon as there is more.
class Tally {
  constructor(entry) {
    Object.assign(this, { entry, count: 0, crc: 0 });
  }

  add(bytes) {
    this.count += bytes.length;
    if (this.count > this.entry.size) throw this.tooLong();
    this.crc = crc32(bytes, this.crc);
  }

  tooLong() {
    return new ZipError(`${printable(this.entry.name)}: inflates to more than the ${this.entry.size} bytes its header promises`);
  }

  // `used`: how many bytes of the stored data the inflater took.
  finish(used) {
    if (used !== this.entry.packedSize) throw new ZipError(`${printable(this.entry.name)}: ${this.entry.packedSize - used} bytes follow its compressed data`);
    if (this.count !== this.entry.size) {
      throw new ZipError(`${printable(this.entry.name)}: inflates to ${this.count} bytes, not the ${this.entry.size} its header promises`);
    }
    if (this.crc !== this.entry.crc) throw new ZipError(`${printable(this.entry.name)}: checksum does not match`);
  }
}

const damagedData = (entry, err) => (err instanceof ZipError ? err
  : new ZipError(`${printable(entry.name)}: its compressed data is damaged (${err.message})`));

// Streams the unpacked bytes of `entry` (from readDirectory) to `onData`,
// piece by piece, and resolves once they are all there and as promised;
// rejects with ZipError otherwise. `onData` may throw to stop the stream.
export async function streamEntry(source, entry, onData) {
  // A small entry at once: a stream's round trips cost more than its bytes.
  if (entry.size <= PIECE && entry.packedSize <= PIECE) {
    onData(entryBytes(source, entry));
    return;
  }
  const tally = new Tally(entry);
  const deliver = (bytes) => {
    tally.add(bytes);
    onData(bytes);
  };
  if (entry.method === STORE) {
    for (const piece of storedPieces(source, entry)) deliver(piece);
    tally.finish(entry.packedSize);
    return;
  }
  // Each piece of output is a round trip to zlib's thread: 16 KiB pieces, the
  // default, take four times as long as these.
  const inflate = createInflateRaw({ chunkSize: 256 * 1024 });
  // Each piece is read once zlib is done with the one before (its write's
  // callback), so that the same two buffers serve the whole entry.
  // The deflate stream may end before its data does (bytes follow it, which
  // finish() names): the feeding stops there. A read that fails ends the
  // inflating with its error.
  let ended = false;
  inflate.once('end', () => { ended = true; });
  const feeding = (async () => {
    for (const piece of storedPieces(source, entry)) {
      if (ended) return;
      try {
        await new Promise((resolve, reject) => {
          inflate.write(piece, (err) => (err ? reject(err) : resolve()));
        });
      } catch (err) {
        if (!ended) throw err;
      }
    }
    if (!ended) inflate.end();
  })().catch((err) => {
    if (!ended) inflate.destroy(err);
  });
  try {
    for await (const bytes of inflate) deliver(bytes);
    await feeding;
  } catch (err) {
    // The feeding stops at its next write, on the destroyed stream.
    inflate.destroy();
    throw damagedData(entry, err);
  }
  tally.finish(inflate.bytesWritten);
}

// The unpacked bytes of `entry` at once, with the checks of streamEntry.
export function entryBytes(source, entry) {
  const tally = new Tally(entry);
  if (entry.dataOffset + entry.packedSize > source.size) throw new ZipError(`${printable(entry.name)}: data lies beyond the end of the zip`);
  const packed = source.read(entry.dataOffset, entry.packedSize);
  if (entry.method === STORE) {
    tally.add(packed);
    tally.finish(packed.length);
    return packed;
  }
  let inflated;
  try {
    inflated = inflateRawSync(packed, { info: true, maxOutputLength: Math.min(Math.max(1, entry.size), kMaxLength) });
  } catch (err) {
    throw err.code === 'ERR_BUFFER_TOO_LARGE' ? tally.tooLong() : damagedData(entry, err);
  }
  tally.add(inflated.buffer);
  tally.finish(inflated.engine.bytesWritten);
  return inflated.buffer;
}

// Reads a whole zip held in `buf`: [{ name, mode, type, data }], where mode
// is the Unix mode from the external attributes (0 when the archive has
// none), type 'file', 'dir' or 'symlink', and data the uncompressed bytes
// (a symlink's target text). Throws ZipError for anything readDirectory or
// entryBytes refuses, and for the first name problem.
export function readZip(buf, { limits = LIMITS } = {}) {
  const source = bufferSource(buf);
  const { entries, problems } = readDirectory(source, { limits });
  if (problems.length > 0) throw new ZipError(problems[0]);
  return entries.map((e) => ({ name: e.name, mode: e.mode, type: e.type, data: entryBytes(source, e) }));
}
