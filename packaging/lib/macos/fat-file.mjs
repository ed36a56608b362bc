// A program for a target made of the Mach-O files given: the slice of each
// architecture the target needs, taken from whichever file holds it (a thin
// file, or one slice of a fat one), and, for more than one architecture,
// one fat (universal) file written from them. Each slice keeps its bytes
// exactly, so a vendor's signature in it (whose offsets count from the
// slice's first byte) still holds. The fat header is written here and read
// by macho.mjs, the one model of the format.
//
// Written in Node.js rather than with a lipo program: the format is a
// header of a few words, the reader already knows it, and no lipo comes
// with Linux (LLVM's would be one more system package for twenty lines).

import * as fs from 'node:fs';
import * as fsp from 'node:fs/promises';

import { MachOError, readMachO } from './macho.mjs';

const FAT_MAGIC = 0xcafebabe;
const FAT_MAGIC_64 = 0xcafebabf;
// Every slice on a 16 KiB boundary, the page size of arm64, as Apple's
// tools lay out universal files for both architectures.
const ALIGN_LOG2 = 14;

// The fat header for `slices` ({ cputype, cpusubtype, size }, in the order
// they are to lie) and where each one starts: { header, places }. 64-bit
// offsets only when a slice lies beyond 4 GiB, where 32 bits cannot say it.
export function fatLayout(slices) {
  const place = (offset) => Math.ceil(offset / 2 ** ALIGN_LOG2) * 2 ** ALIGN_LOG2;
  const layout = (wide) => {
    const header = Buffer.alloc(8 + slices.length * (wide ? 32 : 20));
    header.writeUInt32BE(wide ? FAT_MAGIC_64 : FAT_MAGIC, 0);
    header.writeUInt32BE(slices.length, 4);
    const places = [];
    let offset = header.length;
    slices.forEach((s, i) => {
      const at = 8 + i * (wide ? 32 : 20);
      const start = place(offset);
      header.writeUInt32BE(s.cputype, at);
      header.writeUInt32BE(s.cpusubtype, at + 4);
      if (wide) {
        header.writeBigUInt64BE(BigInt(start), at + 8);
        header.writeBigUInt64BE(BigInt(s.size), at + 16);
        header.writeUInt32BE(ALIGN_LOG2, at + 24);
      } else {
        header.writeUInt32BE(start, at + 8);
        header.writeUInt32BE(s.size, at + 12);
        header.writeUInt32BE(ALIGN_LOG2, at + 16);
      }
      places.push(start);
      offset = start + s.size;
    });
    return { header, places, end: offset };
  };
  const narrow = layout(false);
  return narrow.end <= 2 ** 32 ? narrow : layout(true);
}

// The program for `target` from `files` (paths of thin or fat Mach-O
// files), each slice the target needs taken from the one file that holds
// it. Returns { parts, problems, missing, left }:
//   parts     [{ file, cpu, start, size, cputype, cpusubtype }] in the
//             target's order, when there is no problem
//   problems  texts completing "<what> ...": a slice missing, or held twice
//   missing   the target's architectures that no file holds
//   left      [{ file, cpu }] slices the target does not need, left out
// `read(file)` gives a file's bytes (fs.readFileSync by default).
export function programFor(files, target, { read = fs.readFileSync } = {}) {
  const found = new Map();
  const problems = [];
  const left = [];
  for (const file of files) {
    const buf = read(file);
    let macho;
    try {
      macho = readMachO(buf);
    } catch (err) {
      if (!(err instanceof MachOError)) throw err;
      problems.push(`${file} is not a macOS program (${err.message})`);
      continue;
    }
    for (const slice of macho.slices) {
      if (!target.slices.includes(slice.cpu)) {
        left.push({ file, cpu: slice.cpu });
        continue;
      }
      const other = found.get(slice.cpu);
      if (other !== undefined) {
        problems.push(`is given twice for ${slice.cpu}: ${other.file} and ${file} (give one file per architecture)`);
        continue;
      }
      // The fat header states the subtype with its capability bits; a thin
      // file's own header does too.
      const raw = macho.fat ? null : buf;
      found.set(slice.cpu, {
        file, cpu: slice.cpu, start: slice.base, size: slice.size, cputype: slice.cputype,
        cpusubtype: raw === null ? fatSubtype(buf, macho, slice) : raw.readUInt32LE(8),
      });
    }
  }
  const missing = target.slices.filter((cpu) => !found.has(cpu));
  if (missing.length > 0) {
    const have = [...found.keys(), ...left.map((l) => l.cpu)];
    problems.push(`has no ${missing.join(' and no ')} code (${have.length > 0 ? `only ${have.join(', ')}` : 'none at all'}), ` +
      `which ${target.label} needs`);
  }
  if (problems.length > 0) return { parts: [], problems, missing, left };
  return { parts: target.slices.map((cpu) => found.get(cpu)), problems, missing, left };
}

// The subtype of `slice` as the fat header of `buf` states it.
function fatSubtype(buf, macho, slice) {
  const i = macho.slices.indexOf(slice);
  return buf.readUInt32BE(8 + i * (macho.wide ? 32 : 20) + 4);
}

// Whether `parts` are one whole file, to be copied as it is.
export function isWholeFile(parts) {
  return parts.length === 1 && parts[0].start === 0 && parts[0].size === fs.statSync(parts[0].file).size;
}

// Writes the program `parts` (programFor's) to `dest`: a copy of a whole
// file, a thin file of one slice, or a fat file of several, its slices in
// Apple's order (by CPU type) whatever the target's preference.
export async function writeProgram(parts, dest) {
  if (isWholeFile(parts)) {
    await fsp.copyFile(parts[0].file, dest);
    return;
  }
  const ordered = parts.length === 1 ? parts : [...parts].sort((a, b) => (a.cputype - b.cputype) || (a.cpusubtype - b.cpusubtype));
  const out = await fsp.open(dest, 'w');
  try {
    let places = [0];
    if (ordered.length > 1) {
      const layout = fatLayout(ordered);
      await out.write(layout.header, 0, layout.header.length, 0);
      places = layout.places;
    }
    const chunk = Buffer.allocUnsafe(1 << 20);
    for (const [i, part] of ordered.entries()) {
      const from = await fsp.open(part.file, 'r');
      try {
        for (let done = 0; done < part.size;) {
          const { bytesRead } = await from.read(chunk, 0, Math.min(chunk.length, part.size - done), part.start + done);
          if (bytesRead === 0) throw new Error(`${part.file} ended early: it changed while the bundle was built`);
          await out.write(chunk, 0, bytesRead, places[i] + done);
          done += bytesRead;
        }
      } finally {
        await from.close();
      }
    }
    // The gaps between slices read as zeros: the file is as long as its end.
    const last = ordered.length - 1;
    await out.truncate(places[last] + ordered[last].size);
  } finally {
    await out.close();
  }
}
