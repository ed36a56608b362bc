// A file of which only some bytes were kept: what the release check holds of
// a large file it read from a zip as a stream. It keeps a Mach-O file's
// headers, load commands and code signature, and the digests of its code
// pages, hashed as they went by; the Mach-O model (macho.mjs) and its
// verdicts read it through bytesAt() as they read a whole file in a Buffer.
//
//   length          the file's full size in bytes
//   regions         [{ offset, bytes }]: the kept ranges, in order, apart
//   pages           Map from pageKey() to the page digests of one slice, each
//                   hashSize bytes, one after the other
//   path            a copy of the whole file on disk, or null (only where
//                   a tool must read the file itself: codesign on a Mac)
//   incomplete      null, or why something the judgement needs was not kept
//                   (a signature larger than the check holds)

export class PartialFile {
  constructor(length, regions = [], { pages = new Map(), path = null, incomplete = null } = {}) {
    this.length = length;
    this.regions = regions;
    this.pages = pages;
    this.path = path;
    this.incomplete = incomplete;
  }

  // The `length` bytes at `offset` when one kept range holds them all, else null.
  bytes(offset, length) {
    for (const { offset: start, bytes } of this.regions) {
      if (offset >= start && offset + length <= start + bytes.length) return bytes.subarray(offset - start, offset - start + length);
    }
    return null;
  }

  // The bytes kept from the start of the file on, as far as they go unbroken.
  prefix() {
    const first = this.regions[0];
    return first?.offset === 0 ? first.bytes : Buffer.alloc(0);
  }

  // How many bytes this view holds, the page digests included.
  get keptBytes() {
    let sum = 0;
    for (const { bytes } of this.regions) sum += bytes.length;
    for (const digests of this.pages.values()) sum += digests.length;
    return sum;
  }
}

// Where the page digests of a plan ({ hashType, pageSize, limit }) of the
// slice starting at `base` are kept.
export const pageKey = (base, { hashType, pageSize, limit }) => `${base}/${hashType}/${pageSize}/${limit}`;

// `ranges` ([{ offset, bytes }] in any order, possibly overlapping) as the
// kept ranges of a PartialFile: sorted, each overlap or touch merged.
export function mergeRegions(ranges) {
  const sorted = [...ranges].filter((r) => r.bytes.length > 0).sort((a, b) => a.offset - b.offset);
  const out = [];
  for (const r of sorted) {
    const last = out.at(-1);
    const lastEnd = last === undefined ? -1 : last.offset + last.bytes.length;
    if (last !== undefined && r.offset <= lastEnd) {
      const end = r.offset + r.bytes.length;
      if (end > lastEnd) last.bytes = Buffer.concat([last.bytes, r.bytes.subarray(lastEnd - r.offset)]);
    } else {
      out.push({ offset: r.offset, bytes: r.bytes });
    }
  }
  return out;
}
