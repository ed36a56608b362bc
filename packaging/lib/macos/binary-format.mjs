// What a binary that is no macOS Mach-O file is, for messages that say why it
// cannot run on a Mac: an ELF file (Linux, Android, a BSD...) or a Windows PE
// file, each with its processor. ELF names its system in EI_OSABI, or, as
// Android and the BSDs do, in a note (PT_NOTE) whose owner names it; a
// Linux shared object usually carries neither, so an ELF file without one
// is taken for Linux.

const ELF_OSABI = new Map([[2, 'NetBSD'], [3, 'Linux'], [6, 'Solaris'], [9, 'FreeBSD'], [12, 'OpenBSD']]);
const ELF_NOTE_OWNERS = new Map([['Android', 'Android'], ['FreeBSD', 'FreeBSD'], ['OpenBSD', 'OpenBSD'], ['NetBSD', 'NetBSD']]);
const ELF_MACHINES = new Map([
  [3, 'x86'], [8, 'mips'], [20, 'ppc'], [21, 'ppc64'], [22, 's390x'], [40, 'arm'], [62, 'x86_64'],
  [183, 'arm64'], [243, 'riscv'], [258, 'loongarch'],
]);
const PT_NOTE = 4;
const NT_GNU_ABI_TAG = 1;
// The OS word of a GNU ABI tag note.
const GNU_ABI_OS = new Map([[0, 'Linux'], [2, 'Solaris'], [3, 'FreeBSD']]);
const PE_MACHINES = new Map([[0x14c, 'x86'], [0x8664, 'x64'], [0xaa64, 'arm64'], [0x1c4, 'arm']]);
const IMAGE_FILE_DLL = 0x2000;

export function isElf(buf) {
  return buf.length >= 4 && buf[0] === 0x7f && buf[1] === 0x45 && buf[2] === 0x4c && buf[3] === 0x46;
}

// The offset of the "PE\0\0" header, or -1: "MZ", then e_lfanew at 0x3c.
function peHeader(buf) {
  if (buf.length < 0x40 || buf[0] !== 0x4d || buf[1] !== 0x5a) return -1;
  const at = buf.readUInt32LE(0x3c);
  if (at + 24 > buf.length || buf.readUInt32BE(at) !== 0x50450000) return -1;
  return at;
}

export function isPe(buf) {
  return peHeader(buf) !== -1;
}

function elfNotesOwner(buf, { is64, le }) {
  const u16 = (at) => (le ? buf.readUInt16LE(at) : buf.readUInt16BE(at));
  const u32 = (at) => (le ? buf.readUInt32LE(at) : buf.readUInt32BE(at));
  const word = (at) => (is64 ? Number(le ? buf.readBigUInt64LE(at) : buf.readBigUInt64BE(at)) : u32(at));
  const phoff = word(is64 ? 32 : 28);
  const phentsize = u16(is64 ? 54 : 42);
  const phnum = u16(is64 ? 56 : 44);
  for (let i = 0; i < phnum; ++i) {
    const ph = phoff + i * phentsize;
    if (ph + phentsize > buf.length || u32(ph) !== PT_NOTE) continue;
    const offset = word(ph + (is64 ? 8 : 4));
    const end = Math.min(buf.length, offset + word(ph + (is64 ? 32 : 16)));
    for (let at = offset; at + 12 <= end;) {
      const namesz = u32(at);
      const descsz = u32(at + 4);
      const type = u32(at + 8);
      const name = buf.toString('latin1', at + 12, Math.min(end, at + 12 + namesz)).replace(/\0+$/, '');
      const desc = at + 12 + Math.ceil(namesz / 4) * 4;
      if (ELF_NOTE_OWNERS.has(name)) return ELF_NOTE_OWNERS.get(name);
      if (name === 'GNU' && type === NT_GNU_ABI_TAG && descsz >= 4 && desc + 4 <= end) {
        const os = GNU_ABI_OS.get(u32(desc));
        if (os !== undefined) return os;
      }
      at = desc + Math.ceil(descsz / 4) * 4;
    }
  }
  return null;
}

// { format: 'elf' | 'pe', system, cpu, text } for an ELF or PE file, else
// null. `text` completes "is ...": "an ELF file (Linux, x86_64)".
export function foreignBinary(buf) {
  if (isElf(buf)) {
    if (buf.length < 52) return { format: 'elf', system: 'Linux', cpu: null, text: 'an ELF file (Linux)' };
    const is64 = buf[4] === 2;
    const le = buf[5] !== 2;
    const machine = le ? buf.readUInt16LE(18) : buf.readUInt16BE(18);
    let system = null;
    try {
      system = elfNotesOwner(buf, { is64, le });
    } catch {
      // A cut or odd program header table: the header alone must tell.
    }
    system ??= ELF_OSABI.get(buf[7]) ?? 'Linux';
    const cpu = ELF_MACHINES.get(machine) ?? `machine ${machine}`;
    return { format: 'elf', system, cpu, text: `an ELF file (${system}, ${cpu})` };
  }
  const pe = peHeader(buf);
  if (pe !== -1) {
    const machine = buf.readUInt16LE(pe + 4);
    const dll = (buf.readUInt16LE(pe + 22) & IMAGE_FILE_DLL) !== 0;
    const cpu = PE_MACHINES.get(machine) ?? `machine 0x${machine.toString(16)}`;
    return { format: 'pe', system: 'Windows', cpu, text: `a Windows PE file (${dll ? 'DLL, ' : ''}${cpu})` };
  }
  return null;
}
