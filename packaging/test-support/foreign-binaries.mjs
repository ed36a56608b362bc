// Small ELF and Windows PE files for the tests: the headers the builder
// reads and nothing more, as prebuilt add-ons for other platforms begin.

// An ELF file: 64- or 32-bit little-endian, e_machine `machine`, EI_OSABI
// `osabi`, and, with `note`, one PT_NOTE segment holding a note owned by
// that name (type `noteType`, four bytes of `desc`).
export function elfFile({ bits = 64, machine = 62, osabi = 0, note = null, noteType = 1, desc = 0 } = {}) {
  const is64 = bits === 64;
  const ehsize = is64 ? 64 : 52;
  const phentsize = is64 ? 56 : 32;
  const name = note === null ? null : Buffer.from(`${note}\0`);
  const noteBytes = name === null ? Buffer.alloc(0) : Buffer.alloc(12 + Math.ceil(name.length / 4) * 4 + 4);
  if (name !== null) {
    noteBytes.writeUInt32LE(name.length, 0);
    noteBytes.writeUInt32LE(4, 4);
    noteBytes.writeUInt32LE(noteType, 8);
    name.copy(noteBytes, 12);
    noteBytes.writeUInt32LE(desc, 12 + Math.ceil(name.length / 4) * 4);
  }
  const phnum = name === null ? 0 : 1;
  const buf = Buffer.alloc(ehsize + phnum * phentsize + noteBytes.length + 64);
  buf.set([0x7f, 0x45, 0x4c, 0x46, is64 ? 2 : 1, 1, 1, osabi]);
  buf.writeUInt16LE(3, 16); // ET_DYN, a shared object as add-ons are
  buf.writeUInt16LE(machine, 18);
  buf.writeUInt32LE(1, 20);
  if (is64) {
    buf.writeBigUInt64LE(BigInt(phnum ? ehsize : 0), 32);
    buf.writeUInt16LE(ehsize, 52);
    buf.writeUInt16LE(phentsize, 54);
    buf.writeUInt16LE(phnum, 56);
  } else {
    buf.writeUInt32LE(phnum ? ehsize : 0, 28);
    buf.writeUInt16LE(ehsize, 40);
    buf.writeUInt16LE(phentsize, 42);
    buf.writeUInt16LE(phnum, 44);
  }
  if (phnum) {
    const ph = ehsize;
    const offset = ehsize + phentsize;
    buf.writeUInt32LE(4, ph); // PT_NOTE
    if (is64) {
      buf.writeBigUInt64LE(BigInt(offset), ph + 8);
      buf.writeBigUInt64LE(BigInt(noteBytes.length), ph + 32);
    } else {
      buf.writeUInt32LE(offset, ph + 4);
      buf.writeUInt32LE(noteBytes.length, ph + 16);
    }
    noteBytes.copy(buf, offset);
  }
  return buf;
}

// A Windows PE file: the MS-DOS stub's "MZ", e_lfanew, "PE\0\0" and the
// COFF header's machine and characteristics.
export function peFile({ machine = 0x8664, dll = true } = {}) {
  const buf = Buffer.alloc(0x200);
  buf.write('MZ', 0, 'latin1');
  buf.writeUInt32LE(0x80, 0x3c);
  buf.writeUInt32BE(0x50450000, 0x80);
  buf.writeUInt16LE(machine, 0x84);
  buf.writeUInt16LE(dll ? 0x2022 : 0x0022, 0x80 + 22);
  return buf;
}
