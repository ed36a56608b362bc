// Zips made byte by byte with every field open to change: the hostile zips
// the release check must refuse, and Zip64 forms of good ones. Nothing here
// checks what it writes; lib/bundle/zip-write.mjs is the writer that ships.

import { deflateRawSync } from 'node:zlib';

import {
  CENTRAL, crc32, DEFLATE, END, LIMIT, LIMIT16, LOCAL, S_IFDIR, S_IFMT, STORE, UNIX, UTF8_NAMES, ZIP64_END, ZIP64_EXTRA,
  ZIP64_LOCATOR,
} from '../lib/bundle/zip-format.mjs';

const u16 = (v) => {
  const b = Buffer.alloc(2);
  b.writeUInt16LE(v);
  return b;
};
const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
};
const u64 = (v) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(v));
  return b;
};
const field = (id, data) => Buffer.concat([u16(id), u16(data.length), data]);

// The zip of `entries`, in order, each { name (text or bytes), data, mode
// (Unix, with its type; default a 0644 file), deflate, and to lie: packed
// (the stored bytes), central and local ({ flags, method, crc, packedSize,
// size, name, offset (central only) } put in place of the true values),
// extra and localExtra (bytes) }; a central offset may be a function of
// the true offsets of the entries so far. Options: zip64 (every size and
// offset in Zip64 fields), before and after (bytes before the first entry
// and after the end record), end ({ entries, diskEntries, directorySize,
// directoryOffset }), classic (the same, put in the end record of a Zip64
// zip in place of its maximums), comment.
export function forgeZip(entries, {
  zip64 = false, before = Buffer.alloc(0), after = Buffer.alloc(0), end = {}, classic = {}, comment = '',
} = {}) {
  const parts = [before];
  let position = before.length;
  const central = [];
  const offsets = [];
  for (const e of entries) {
    const name = Buffer.isBuffer(e.name) ? e.name : Buffer.from(e.name, 'utf8');
    const mode = e.mode ?? ((name.at(-1) === 0x2f ? S_IFDIR | 0o755 : 0o100644) >>> 0);
    const data = Buffer.from(e.data ?? '');
    const packed = e.packed ?? (e.deflate ? deflateRawSync(data) : data);
    const truth = {
      flags: UTF8_NAMES, method: e.deflate ? DEFLATE : STORE, crc: crc32(data), packedSize: packed.length, size: data.length,
      name, offset: position,
    };
    offsets.push(position);
    const local = { ...truth, ...e.local };
    const head = { ...truth, ...e.central };
    if (typeof head.offset === 'function') head.offset = head.offset(offsets);
    const localName = Buffer.isBuffer(local.name) ? local.name : Buffer.from(local.name);
    const localExtra = Buffer.concat([
      zip64 ? field(ZIP64_EXTRA, Buffer.concat([u64(local.size), u64(local.packedSize)])) : Buffer.alloc(0),
      e.localExtra ?? Buffer.alloc(0),
    ]);
    const localHeader = Buffer.concat([
      u32(LOCAL), u16(zip64 ? 45 : 20), u16(local.flags), u16(local.method), u16(0), u16(0x21), u32(local.crc),
      u32(zip64 ? LIMIT : local.packedSize), u32(zip64 ? LIMIT : local.size), u16(localName.length), u16(localExtra.length),
      localName, localExtra,
    ]);
    parts.push(localHeader, packed);
    position += localHeader.length + packed.length;
    const extra = Buffer.concat([
      zip64 ? field(ZIP64_EXTRA, Buffer.concat([u64(head.size), u64(head.packedSize), u64(head.offset)])) : Buffer.alloc(0),
      e.extra ?? Buffer.alloc(0),
    ]);
    const headName = Buffer.isBuffer(head.name) ? head.name : Buffer.from(head.name);
    central.push(Buffer.concat([
      u32(CENTRAL), u16((UNIX << 8) | (zip64 ? 45 : 20)), u16(zip64 ? 45 : 20), u16(head.flags), u16(head.method), u16(0),
      u16(0x21), u32(head.crc), u32(zip64 ? LIMIT : head.packedSize), u32(zip64 ? LIMIT : head.size),
      u16(headName.length), u16(extra.length), u16(0), u16(0), u16(0),
      u32((((mode & 0xffff) << 16) | ((mode & S_IFMT) === S_IFDIR ? 0x10 : 0)) >>> 0), u32(zip64 ? LIMIT : head.offset),
      headName, extra,
    ]));
  }
  const directory = Buffer.concat(central);
  const layout = {
    entries: entries.length, diskEntries: entries.length, directorySize: directory.length, directoryOffset: position, ...end,
  };
  parts.push(directory);
  if (zip64) {
    const at = position + directory.length;
    parts.push(Buffer.concat([
      u32(ZIP64_END), u64(44), u16((UNIX << 8) | 45), u16(45), u32(0), u32(0), u64(layout.diskEntries), u64(layout.entries),
      u64(layout.directorySize), u64(layout.directoryOffset),
    ]), Buffer.concat([u32(ZIP64_LOCATOR), u32(0), u64(at), u32(1)]));
  }
  const text = Buffer.from(comment);
  const most = zip64 ? { diskEntries: LIMIT16, entries: LIMIT16, directorySize: LIMIT, directoryOffset: LIMIT, ...classic } : layout;
  parts.push(Buffer.concat([
    u32(END), u16(0), u16(0), u16(most.diskEntries), u16(most.entries), u32(most.directorySize), u32(most.directoryOffset),
    u16(text.length), text,
  ]), after);
  return Buffer.concat(parts);
}

// An extra field of header `id` holding `data`.
export const extraField = (id, data) => field(id, Buffer.from(data));
