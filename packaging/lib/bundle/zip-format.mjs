// The zip format as the writer (zip-write.mjs) and the reader (zip-read.mjs)
// both speak it: record signatures (Zip64's too), flags, methods, extra
// field ids, the Unix file types of the external attributes, and the CRC-32
// of PKWARE's APPNOTE.

import * as zlib from 'node:zlib';

export const LOCAL = 0x04034b50;
export const CENTRAL = 0x02014b50;
export const END = 0x06054b50;
export const UNIX = 3;
export const VERSION = 20; // 2.0: deflate and folders
export const VERSION_ZIP64 = 45; // 4.5: Zip64
export const UTF8_NAMES = 0x0800;
export const STORE = 0;
export const DEFLATE = 8;
export const S_IFMT = 0o170000;
export const S_IFDIR = 0o040000;
export const S_IFREG = 0o100000;
export const S_IFLNK = 0o120000;
export const MSDOS_DIRECTORY = 0x10;
// A 4-byte size or offset at LIMIT (a 2-byte count at LIMIT16) says that
// the real one is in a Zip64 record; they are also each field's largest.
export const LIMIT = 0xffffffff;
export const LIMIT16 = 0xffff;
// Zip64 (APPNOTE 4.3.14, 4.3.15, 4.5.3): the records after the central
// directory and their sizes.
export const ZIP64_END = 0x06064b50;
export const ZIP64_LOCATOR = 0x07064b50;
export const ZIP64_END_SIZE = 56;
export const ZIP64_LOCATOR_SIZE = 20;
// Extra field ids.
export const ZIP64_EXTRA = 0x0001;
export const EXTENDED_TIME = 0x5455; // "UT"
export const END_SIZE = 22;
export const CENTRAL_SIZE = 46;
export const LOCAL_SIZE = 30;
// Info-ZIP's second, UTF-8 name of an entry (APPNOTE 4.6.9).
export const UNICODE_PATH_EXTRA = 0x7075;

// General purpose flags (APPNOTE 4.4.4).
export const ENCRYPTED = 0x0001;
export const DEFLATE_OPTIONS = 0x0006;
export const DATA_DESCRIPTOR = 0x0008;
export const STRONG_ENCRYPTION = 0x0040;
export const MASKED_HEADERS = 0x2000;

export class ZipError extends Error {}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function tableCrc32(buf, previous = 0) {
  let c = (previous ^ 0xffffffff) >>> 0;
  for (let i = 0; i < buf.length; ++i) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The CRC-32 of `buf`, going on from `previous` (the CRC of the bytes
// before it): zlib's where Node.js has it (20.15 and later), ten times as
// fast as the table.
export const crc32 = zlib.crc32 ?? tableCrc32;
