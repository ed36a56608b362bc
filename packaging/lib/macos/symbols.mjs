// The symbols a Mach-O slice exports, from its symbol table, and what they
// say of a Node.js add-on: the ABI it was built for.

import { cString, MachOError, need } from './macho.mjs';

// nlist n_type bits: debugger entries, private (hidden) external, external,
// and "defined in a section".
const N_STAB = 0xe0;
const N_PEXT = 0x10;
const N_TYPE = 0x0e;
const N_EXT = 0x01;
const N_SECT = 0x0e;

// Names of the symbols the slice defines and exports, as the symbol table
// holds them (C names with their leading "_"); hidden ones stay private.
export function definedSymbols(buf, slice) {
  if (slice.symtab === null) return [];
  const { symoff, nsyms, stroff, strsize } = slice.symtab;
  const entry = slice.is64 ? 16 : 12;
  need(buf, slice.base + symoff, nsyms * entry, 'symbol table');
  need(buf, slice.base + stroff, strsize, 'string table');
  const strings = slice.base + stroff;
  const names = [];
  for (let i = 0; i < nsyms; ++i) {
    const at = slice.base + symoff + i * entry;
    const type = buf[at + 4];
    if ((type & (N_STAB | N_PEXT)) !== 0 || (type & N_EXT) === 0 || (type & N_TYPE) !== N_SECT) continue;
    const strx = buf.readUInt32LE(at);
    if (strx >= strsize) throw new MachOError(`symbol ${i} names a string outside the string table`);
    names.push(cString(buf, strings + strx, strings + strsize));
  }
  return names;
}

// The Node.js ABI an add-on slice was built for: { napi: true } for N-API
// (any runtime that has N-API loads it), { napi: false, moduleVersion: N }
// for one that exports node_register_module_vN and loads only into a runtime
// whose NODE_MODULE_VERSION is N, or null when it exports neither (not an
// add-on, or one that registers itself some other way).
export function addonAbi(buf, slice) {
  let moduleVersion = null;
  for (const name of definedSymbols(buf, slice)) {
    if (name === '_napi_register_module_v1') return { napi: true };
    const m = /^_node_register_module_v(\d+)$/.exec(name);
    if (m !== null) moduleVersion = Number(m[1]);
  }
  return moduleVersion === null ? null : { napi: false, moduleVersion };
}

