// The zip format as the writer (zip-write.mjs) and the reader (zip-read.mjs)
// both speak it: record signatures (Zip64's too), flags, methods, extra
// field ids, the Unix file types of the external attributes, and the CRC-32
// of PKWARE's APPNOTE.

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
// A 4-byte size or offset at this value (a 2-byte count at MAX_COUNT)
// says that the real one is in a Zip64 record.
export const LIMIT = 0xffffffff;
export const MAX_COUNT = 0xffff;
export const ZIP64_END = 0x06064b50;
export const ZIP64_LOCATOR = 0x07064b50;
// Extra field ids.
export const ZIP64_EXTRA = 0x0001;
export const EXTENDED_TIME = 0x5455; // "UT"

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

export function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; ++i) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
