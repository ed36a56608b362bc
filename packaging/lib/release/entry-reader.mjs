// What the release check takes of one zip entry while its bytes stream by,
// so that its memory stays bounded whatever the zip holds:
//   - the digests of the whole file by the seal's hash types;
//   - files the judgement reads whole (Info.plist, the seals, the icon, a
//     link's text), whole;
//   - of a Mach-O file, what the Mach-O model reads: the fat header, each
//     slice's header and load commands and its code signature, found as the
//     model asks for them (a NotKeptError names what it lacks); and the
//     digests of every slice's code pages, hashed as they go by;
//   - of any other file, its first bytes: enough to tell an ELF or a
//     Windows file by its headers.
// A file's code pages are hashed by guess, before its CodeDirectory (at its
// end) says how: 4 KiB pages, SHA-256, and SHA-1 too for code older
// systems run. Where the guess misses, or where the model asks for bytes
// that went by before it knew it needed them, the entry is read once more
// with what is then known (`again`).

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';

import { entryBytes, streamEntry } from '../bundle/zip-read.mjs';
import { HASH_TYPES, isCodeDirectorySlot, PageHasher, readCodeDirectory, SignatureError } from '../macos/code-signature.mjs';
import { codePagePlan, hashTypesFor } from '../macos/macho-checks.mjs';
import { binaryKind, MachOError, NotKeptError, readSlice, signatureBlobs, sliceTable } from '../macos/macho.mjs';
import { mergeRegions, pageKey, PartialFile } from '../macos/partial-file.mjs';

const MiB = 2 ** 20;
// The most the check keeps of one file (its signature and page digests)...
export const ENTRY_KEEP_LIMIT = 64 * MiB;
// ... and of one file it reads whole.
export const WHOLE_LIMIT = 64 * MiB;
// Enough for a fat header (44 slices at most) and most thin headers.
const HEAD = 4096;
// Of an ELF or Windows file: its headers and notes.
const FOREIGN_HEAD = 16 * 1024;
// How often an entry is read: each pass knows what the one before learnt.
const PASSES = 4;
// codesign hashes pages of 4 KiB, or of 16 KiB (arm64 code, and what
// Apple's linker signs).
const SMALL_PAGE = 4096;
const LARGE_PAGE = 16384;
// Code up to this size is hashed both ways: cheaper than reading it twice.
const BOTH_WAYS = 8 * MiB;
// What readEntrySync hands on at a time, as a stream would.
const PIECE = 2 ** 20;

// The digest algorithm of each hash type; type 3 is SHA-256 cut to 20 bytes.
const digestOfType = (type, hash) => hash.digest().subarray(0, HASH_TYPES.get(type).size);

// The page sizes a slice's CodeDirectories likely hash: both for small
// code; for larger code the one its signature has room for (a signature of
// 16 KiB pages leaves no room for the hashes of 4 KiB ones).
function guessedPageSizes(slice) {
  const code = slice.codeSignature.offset;
  if (code <= BOTH_WAYS) return [SMALL_PAGE, LARGE_PAGE];
  return slice.codeSignature.size >= Math.ceil(code / SMALL_PAGE) * 32 ? [SMALL_PAGE] : [LARGE_PAGE];
}

// One range of the entry that the check keeps.
class Keep {
  constructor(offset, length) {
    Object.assign(this, { offset, end: offset + length, bytes: Buffer.alloc(length), missed: false });
  }

  // Copies what `bytes`, which start at `at` in the entry, hold of it.
  fill(bytes, at) {
    const from = Math.max(this.offset, at);
    const to = Math.min(this.end, at + bytes.length);
    if (from < to) bytes.copy(this.bytes, from - this.offset, from - at, to - at);
  }
}

// One read of an entry. `job`: { whole (read it whole), hashTypes (of the
// whole file's digests), copyDir (a folder to copy a Mach-O file to, as
// copyPath names it, or null) };
// `known`: what an earlier pass learnt ({ keeps: [[offset, length]],
// plans: [{ base, plan }], pages: Map }), or null.
export class EntryReader {
  constructor(entry, job, known = null) {
    this.entry = entry;
    this.job = job;
    this.size = entry.size;
    this.position = 0;
    this.keeps = [];
    this.hashers = [];
    this.pages = new Map(known?.pages ?? []);
    this.kept = [...this.pages.values()].reduce((sum, d) => sum + d.length, 0);
    this.incomplete = null;
    this.again = false;
    this.kind = undefined;
    this.foreign = false;
    this.slices = null;
    this.chunk = null;
    this.digests = known === null ? (job.hashTypes ?? []).map((type) => [type, createHash(HASH_TYPES.get(type).algorithm)]) : [];
    this.copy = null;
    if (job.whole) {
      if (this.size > WHOLE_LIMIT) this.incomplete = `is ${this.size} bytes, more than the ${WHOLE_LIMIT} the release check reads whole`;
      else this.keep(0, this.size);
      return;
    }
    this.keep(0, Math.min(this.size, HEAD));
    for (const [offset, length] of known?.keeps ?? []) this.keep(offset, length);
    for (const { base, plan } of known?.plans ?? []) this.hash(base, plan);
  }

  // Keeps [offset, offset + length) of the entry, filling what went by from
  // what is kept: 'kept', 'missed' (some of it went by unkept) or 'refused'
  // (more than a file may keep).
  keep(offset, length) {
    const end = Math.min(this.size, offset + length);
    if (end <= offset) return 'kept';
    const covering = this.keeps.find((k) => k.offset <= offset && k.end >= end);
    if (covering !== undefined) return covering.missed ? 'missed' : 'kept';
    if (this.kept + (end - offset) > ENTRY_KEEP_LIMIT) {
      this.incomplete ??= `needs ${end - offset} bytes at ${offset} kept, more than the ${ENTRY_KEEP_LIMIT} ` +
        'the release check keeps of a file';
      return 'refused';
    }
    const keep = new Keep(offset, end - offset);
    this.kept += end - offset;
    keep.missed = !this.backfill(offset, (bytes, at) => keep.fill(bytes, at));
    this.keeps.push(keep);
    return keep.missed ? 'missed' : 'kept';
  }

  // Hands `take` the bytes from `offset` up to what has come, from the kept
  // ranges and the piece at hand; false when some went by unkept.
  backfill(offset, take) {
    const chunkAt = this.position - (this.chunk?.length ?? 0);
    let at = offset;
    while (at < chunkAt) {
      const keep = this.keeps.find((k) => !k.missed && k.offset <= at && k.end > at);
      if (keep === undefined) return false;
      const to = Math.min(keep.end, chunkAt);
      take(keep.bytes.subarray(at - keep.offset, to - keep.offset), at);
      at = to;
    }
    if (this.chunk !== null && at < this.position) take(this.chunk.subarray(at - chunkAt), at);
    return true;
  }

  // Hashes the code pages `plan` names of the slice at `base`.
  hash(base, plan) {
    const key = pageKey(base, plan);
    if (this.pages.has(key) || this.hashers.some((h) => h.key === key)) return;
    const size = plan.count * HASH_TYPES.get(plan.hashType).size;
    if (this.kept + size > ENTRY_KEEP_LIMIT) {
      this.incomplete ??= `has ${plan.count} code pages, more than the release check keeps the digests of`;
      return;
    }
    this.kept += size;
    const hasher = { key, base, plan, pages: new PageHasher(plan), missed: false };
    const end = base + plan.limit;
    hasher.missed = !this.backfill(base, (bytes, at) => hasher.pages.push(bytes.subarray(0, Math.max(0, end - at))));
    this.hashers.push(hasher);
  }

  // The entry's next bytes.
  push(bytes) {
    const at = this.position;
    this.position += bytes.length;
    this.chunk = bytes;
    for (const keep of this.keeps) keep.fill(bytes, at);
    for (const h of this.hashers) {
      const end = h.base + h.plan.limit;
      if (h.missed || at + bytes.length <= h.base || at >= end) continue;
      h.pages.push(bytes.subarray(Math.max(0, h.base - at), end - at));
    }
    for (const [, hash] of this.digests) hash.update(bytes);
    if (this.copy !== null) fs.writeSync(this.copy.fd, bytes);
    if (!this.job.whole) this.plan();
    this.chunk = null;
  }

  // A view of what is kept so far.
  view() {
    return new PartialFile(this.size, this.keeps.filter((k) => !k.missed).map((k) => ({
      offset: k.offset, bytes: k.bytes.subarray(0, Math.max(0, Math.min(k.end, this.position) - k.offset)),
    })).sort((a, b) => a.offset - b.offset));
  }

  // What else to keep and hash, as far as the bytes so far tell.
  plan() {
    if (this.kind === undefined) {
      if (this.position < Math.min(this.size, HEAD)) return;
      const head = this.keeps[0]?.bytes ?? Buffer.alloc(0);
      this.kind = binaryKind(head);
      // An ELF file, or what may be a Windows one ("MZ").
      this.foreign = this.kind === 'elf' || (head[0] === 0x4d && head[1] === 0x5a);
      if (this.foreign) this.keep(0, FOREIGN_HEAD);
      if (this.kind === 'macho' || this.kind === 'fat') this.startCode();
    }
    if (this.slices === null) return;
    for (const slice of this.slices) {
      if (slice.state === 'pending') this.readSlice(slice);
    }
  }

  startCode() {
    if (this.job.copyDir) {
      const copy = copyPath(this.job.copyDir, this.entry.index);
      this.copy = { path: copy, fd: fs.openSync(copy, 'wx', 0o755) };
      this.backfill(0, (bytes) => fs.writeSync(this.copy.fd, bytes));
    }
    try {
      this.slices = sliceTable(this.view()).slices.map((s) => ({ ...s, state: 'pending' }));
    } catch (err) {
      if (!(err instanceof MachOError)) throw err;
      // The judgement reads the same bytes and says what is wrong.
      this.slices = [];
    }
  }

  // Parses one slice if its header and load commands are here, then keeps its
  // signature and hashes its pages; else keeps what the model asked for.
  readSlice(slice) {
    let read;
    // Two asks at most: the header, then the header with the load commands.
    for (let ask = 0; ask < 4; ++ask) {
      try {
        read = readSlice(this.view(), slice.base, slice.size, slice.align);
        break;
      } catch (err) {
        if (!(err instanceof MachOError)) throw err;
        // The judgement reads the same bytes and says what is wrong.
        if (!(err instanceof NotKeptError)) {
          slice.state = 'failed';
          return;
        }
        const kept = this.keep(err.offset, err.length);
        // Bytes that went by unkept: the next pass keeps them from the start.
        if (kept === 'missed') this.again = true;
        if (kept !== 'kept') slice.state = 'failed';
        // Here already: ask again at once; else when they have come.
        if (kept !== 'kept' || err.offset + err.length > this.position) return;
      }
    }
    if (read === undefined) {
      slice.state = 'failed';
      return;
    }
    slice.state = 'read';
    slice.read = read;
    if (read.codeSignature === null) return;
    const start = Math.min(read.base + read.codeSignature.offset, this.size);
    this.keep(start, Math.min(read.codeSignature.size, this.size - start));
    if (read.cpu === 'big-endian') return;
    const limit = Math.min(read.codeSignature.offset, read.size);
    for (const pageSize of guessedPageSizes(read)) {
      const count = Math.ceil(read.codeSignature.offset / pageSize);
      for (const hashType of hashTypesFor({ slices: [read] })) this.hash(read.base, { hashType, pageSize, limit, count });
    }
  }

  // Once every byte has come: { done: true, result } with result { data,
  // digests }, or { done: false, known } when another pass must read it.
  finish(pass = 1) {
    if (this.copy !== null) fs.closeSync(this.copy.fd);
    const digests = new Map(this.digests.map(([type, hash]) => [type, digestOfType(type, hash)]));
    if (this.job.whole) {
      const data = this.incomplete === null ? this.keeps[0]?.bytes ?? Buffer.alloc(0) : new PartialFile(this.size, [], { incomplete: this.incomplete });
      return { done: true, result: { data, digests } };
    }
    for (const h of this.hashers) {
      if (!h.missed) this.pages.set(h.key, h.pages.finish());
    }
    const plans = this.slices === null || this.incomplete !== null ? [] : this.missingPages();
    const missed = this.keeps.some((k) => k.missed) || this.hashers.some((h) => h.missed);
    if ((this.again || missed || plans.length > 0) && this.incomplete === null && pass < PASSES) {
      return {
        done: false,
        digests,
        known: {
          keeps: this.keeps.map((k) => [k.offset, k.end - k.offset]),
          plans: [...plans, ...this.hashers.filter((h) => h.missed).map(({ base, plan }) => ({ base, plan }))],
          pages: this.pages,
        },
      };
    }
    // Of a file that is no binary the judgement reads nothing.
    const regions = this.kind === null && !this.foreign ? [] : mergeRegions(this.keeps.filter((k) => !k.missed));
    const data = new PartialFile(this.size, regions, {
      pages: this.pages, path: this.copy?.path ?? null,
      incomplete: this.incomplete ?? (missed || this.again ? 'lays out its code in a way the release check does not follow' : null),
    });
    return { done: true, result: { data, digests } };
  }

  // The page digests the CodeDirectories ask for that no guess hashed.
  missingPages() {
    const view = this.view();
    const plans = [];
    for (const slice of this.slices) {
      if (slice.state !== 'read' || slice.read.codeSignature === null || slice.read.cpu === 'big-endian') continue;
      let blobs;
      try {
        blobs = signatureBlobs(view, slice.read);
      } catch (err) {
        if (err instanceof NotKeptError) {
          this.again = true;
          continue;
        }
        if (err instanceof SignatureError || err instanceof MachOError) continue;
        throw err;
      }
      for (const [type, cd] of blobs) {
        if (!isCodeDirectorySlot(type)) continue;
        const fields = readCodeDirectory(cd);
        const plan = fields === null ? null : codePagePlan(slice.read, fields, cd.length);
        if (plan === null) continue;
        const have = this.pages.get(pageKey(slice.read.base, plan));
        if (have === undefined || have.length < plan.count * HASH_TYPES.get(plan.hashType).size) {
          plans.push({ base: slice.read.base, plan });
        }
      }
    }
    return plans;
  }
}

// The passes over `entry` ({ size }) for `job`: yields, for each, the
// function that takes its bytes in order, in pieces of any size; returns the
// result ({ data, digests }) once it is done.
export function* entryPasses(entry, job) {
  let known = null;
  let digests = null;
  let copy = null;
  for (let pass = 1; ; ++pass) {
    const reader = new EntryReader(entry, pass === 1 ? job : { ...job, copyDir: null }, known);
    yield (bytes) => reader.push(bytes);
    const out = reader.finish(pass);
    digests ??= out.digests ?? out.result.digests;
    copy ??= reader.copy?.path ?? null;
    if (out.done) {
      if (out.result.data instanceof PartialFile) out.result.data.path ??= copy;
      return { ...out.result, digests };
    }
    known = out.known;
  }
}

// What the check takes of `entry` of the zip in `source` for `job` (see
// EntryReader), its bytes inflated at once: for zips held in memory.
export function readEntrySync(source, entry, job) {
  const steps = entryPasses(entry, job);
  for (let step = steps.next(); ; step = steps.next()) {
    if (step.done) return step.value;
    const bytes = entryBytes(source, entry);
    for (let at = 0; at < bytes.length; at += PIECE) step.value(bytes.subarray(at, at + PIECE));
  }
}

// The same, its bytes streamed.
export async function readEntryStreamed(source, entry, job) {
  const steps = entryPasses(entry, job);
  for (let step = steps.next(); ; step = steps.next()) {
    if (step.done) return step.value;
    await streamEntry(source, entry, step.value);
  }
}

// Answers ({ index, result } or { index, error }) for another thread, as
// { packed, others }: the results of plain files (nothing kept, only their
// digests) in one buffer, where one object each would cost more to pass
// than to read the file; the rest as they are. The form of a plain one:
// index (u32), digest count (u8), then each digest's hash type and length
// (u8) and bytes.
export function packAnswers(answers) {
  const parts = [];
  const others = [];
  for (const answer of answers) {
    const data = answer.result?.data;
    if (!(data instanceof PartialFile && data.regions.length === 0 && data.pages.size === 0 && data.path === null &&
      data.incomplete === null)) {
      others.push(answer);
      continue;
    }
    const fixed = Buffer.alloc(5);
    fixed.writeUInt32LE(answer.index, 0);
    fixed[4] = answer.result.digests.size;
    parts.push(fixed);
    for (const [type, digest] of answer.result.digests) parts.push(Buffer.from([type, digest.length]), digest);
  }
  return { packed: Buffer.concat(parts), others };
}

// The answers packAnswers packed, each result made whole again; `sizes`
// maps an entry index to its size.
export function unpackAnswers({ packed, others }, sizes) {
  const bytes = Buffer.from(packed.buffer, packed.byteOffset, packed.byteLength);
  const answers = others.map((a) => (a.error === undefined ? { index: a.index, result: reviveResult(a.result) } : a));
  for (let at = 0; at < bytes.length;) {
    const index = bytes.readUInt32LE(at);
    const digests = new Map();
    at += 5;
    for (let n = bytes[at - 1]; n > 0; --n) {
      digests.set(bytes[at], bytes.subarray(at + 2, at + 2 + bytes[at + 1]));
      at += 2 + bytes[at + 1];
    }
    answers.push({ index, result: { data: new PartialFile(sizes.get(index)), digests } });
  }
  return answers;
}

// `result` as another thread receives it (structured clone turns Buffers
// into Uint8Arrays and a PartialFile into a plain object), made whole again.
function reviveResult(result) {
  const buffer = (u8) => Buffer.from(u8.buffer, u8.byteOffset, u8.byteLength);
  const digests = new Map([...result.digests].map(([type, d]) => [type, buffer(d)]));
  if (result.data instanceof Uint8Array) return { data: buffer(result.data), digests };
  const { length, regions, pages, path: copy, incomplete } = result.data;
  return {
    data: new PartialFile(length, regions.map((r) => ({ offset: r.offset, bytes: buffer(r.bytes) })), {
      pages: new Map([...pages].map(([key, d]) => [key, buffer(d)])), path: copy, incomplete,
    }),
    digests,
  };
}

// The path a Mach-O file of entry `index` is copied to under `dir`.
export const copyPath = (dir, index) => path.join(dir, String(index));
