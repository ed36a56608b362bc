// Reads back a zip archive, for the release check and the tests.

import { inflateRawSync } from 'node:zlib';

import {
  CENTRAL, crc32, DEFLATE, END, LOCAL, S_IFDIR, S_IFLNK, S_IFMT, STORE, UNIX, UTF8_NAMES, ZipError,
} from './zip-format.mjs';

// Reads a whole zip held in `buf`: [{ name, mode, type, data }], where mode
// is the Unix mode from the external attributes (0 when the archive has
// none), type 'file', 'dir' or 'symlink', and data the uncompressed bytes
// (a symlink's target text). Throws ZipError on damage or a wrong checksum.
export function readZip(buf) {
  let end = -1;
  for (let i = buf.length - 22; i >= Math.max(0, buf.length - 22 - 0xffff); --i) {
    if (buf.readUInt32LE(i) === END) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new ZipError('no end of central directory record: not a zip file');
  const count = buf.readUInt16LE(end + 10);
  let at = buf.readUInt32LE(end + 16);
  const entries = [];
  for (let i = 0; i < count; ++i) {
    if (at + 46 > buf.length || buf.readUInt32LE(at) !== CENTRAL) throw new ZipError(`central directory entry ${i} is damaged`);
    const madeBy = buf.readUInt16LE(at + 4) >> 8;
    const flags = buf.readUInt16LE(at + 8);
    const method = buf.readUInt16LE(at + 10);
    const crc = buf.readUInt32LE(at + 16);
    const packedSize = buf.readUInt32LE(at + 20);
    const size = buf.readUInt32LE(at + 24);
    const nameLength = buf.readUInt16LE(at + 28);
    const extraLength = buf.readUInt16LE(at + 30);
    const commentLength = buf.readUInt16LE(at + 32);
    const attributes = buf.readUInt32LE(at + 38);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.toString(flags & UTF8_NAMES ? 'utf8' : 'latin1', at + 46, at + 46 + nameLength);
    at += 46 + nameLength + extraLength + commentLength;

    if (local + 30 > buf.length || buf.readUInt32LE(local) !== LOCAL) throw new ZipError(`${name}: local header is damaged`);
    const dataStart = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    if (dataStart + packedSize > buf.length) throw new ZipError(`${name}: data is cut short`);
    const packed = buf.subarray(dataStart, dataStart + packedSize);
    let data;
    if (method === STORE) data = packed;
    else if (method === DEFLATE) data = inflateRawSync(packed);
    else throw new ZipError(`${name}: unknown compression method ${method}`);
    if (data.length !== size || crc32(data) !== crc) throw new ZipError(`${name}: checksum does not match`);

    const mode = madeBy === UNIX ? attributes >>> 16 : 0;
    const kind = mode & S_IFMT;
    const type = kind === S_IFLNK ? 'symlink'
      : kind === S_IFDIR || (kind === 0 && name.endsWith('/')) ? 'dir' : 'file';
    entries.push({ name, mode, type, data });
  }
  return entries;
}
