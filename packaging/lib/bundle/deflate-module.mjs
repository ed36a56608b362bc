// The compressor's WebAssembly module: what it is built from, where it lies
// and the check that the module there is what this checkout's sources
// build to. scripts/build-deflate builds it into build/deflate/ from
// libdeflate's release tarball (pinned in tools.lock.json, fetched by
// scripts/fetch-tool), packaging/deflate/libdeflate-piece.patch and
// packaging/deflate/deflate.c, with the pinned Zig; nothing built is
// committed. The module carries a digest of those inputs in a custom
// section, so a module left from other sources (an older patch, another
// libdeflate) is refused rather than writing other bytes unnoticed.

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Refusal } from '../shared/errors.mjs';

// The checkout this module lies in.
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export const MODULE_FILE = path.join('build', 'deflate', 'deflate.wasm');

// The custom section that holds the inputs' record: JSON, { digest, libdeflate }.
export const INPUTS_SECTION = 'tavrin.deflate.inputs';

// libdeflate's files that the module compiles, beside deflate.c; the rest
// of the library (decompression, gzip and zlib wrappers, the CPU-specific
// code) is left out.
export const LIBDEFLATE_SOURCES = ['lib/deflate_compress.c', 'lib/utils.c', 'lib/crc32.c'];

// The compiler's arguments before the sources. bulk_memory: memcpy and
// memset as single instructions (every Node.js since 16 has them).
// Stripped: nothing of the building machine (paths) goes into the module.
// -dynamic: a module of exports, with no entry point. libdeflate compares
// signed and unsigned on purpose, as its own build allows.
export const ZIG_ARGS = [
  'build-lib', '-target', 'wasm32-freestanding', '-mcpu=generic+bulk_memory', '-dynamic',
  '-O', 'ReleaseFast', '-fstrip', '-DFREESTANDING',
  '-cflags', '-O2', '-Wall', '-Wextra', '-Werror', '-Wno-sign-compare', '-Wno-unused-function',
  '-Wno-unused-parameter', '--',
];

const sha256 = (bytes) => `sha256-${createHash('sha256').update(bytes).digest('base64')}`;

// What the module of the checkout at `root` is built from, as one digest:
// the pinned libdeflate and Zig (version and integrity), the patch,
// deflate.c and the compiler's arguments. { digest, libdeflate (version) }.
export function deflateInputs(root = ROOT) {
  const lockFile = path.join(root, 'tools.lock.json');
  const lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
  for (const tool of ['libdeflate', 'zig']) {
    if (!lock[tool]?.integrity) throw new Refusal(`${lockFile} pins no ${tool}, which the zip's compressor is built with`);
  }
  const pinned = (tool) => ({ version: lock[tool].version, integrity: lock[tool].integrity });
  const deflate = path.join(root, 'packaging', 'deflate');
  const record = {
    libdeflate: pinned('libdeflate'),
    zig: pinned('zig'),
    patch: sha256(fs.readFileSync(path.join(deflate, 'libdeflate-piece.patch'))),
    exports: sha256(fs.readFileSync(path.join(deflate, 'deflate.c'))),
    sources: LIBDEFLATE_SOURCES,
    args: ZIG_ARGS,
  };
  return { digest: sha256(JSON.stringify(record)), libdeflate: lock.libdeflate.version };
}

// The inputs' record a module carries, or null when it carries none.
export function recordedInputs(module) {
  const [section] = WebAssembly.Module.customSections(module, INPUTS_SECTION);
  if (section === undefined) return null;
  try {
    return JSON.parse(Buffer.from(section).toString('utf8'));
  } catch {
    return null;
  }
}

// A custom section holding `record`, to append to a module.
export function inputsSection(record) {
  const leb128 = (n) => {
    const bytes = [];
    do {
      bytes.push((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
      n = Math.floor(n / 0x80);
    } while (n > 0);
    return Buffer.from(bytes);
  };
  const name = Buffer.from(INPUTS_SECTION, 'utf8');
  const body = Buffer.concat([leb128(name.length), name, Buffer.from(JSON.stringify(record), 'utf8')]);
  return Buffer.concat([Buffer.from([0]), leb128(body.length), body]);
}

// The compiled module of the checkout at `root`, once it is known to be
// built from that checkout's inputs; a Refusal naming the command that
// builds it otherwise.
export function loadDeflateModule(root = ROOT) {
  const file = path.join(root, MODULE_FILE);
  const build = `run scripts/build-deflate (scripts/ensure-deps, which scripts/test and scripts/release run, does)`;
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
    throw new Refusal(`the zip's compressor ${file} is not built: ${build}`);
  }
  let module;
  try {
    module = new WebAssembly.Module(bytes);
  } catch (err) {
    throw new Refusal(`the zip's compressor ${file} is no WebAssembly module (${err.message}): ${build}`);
  }
  const recorded = recordedInputs(module);
  const wanted = deflateInputs(root);
  if (recorded?.digest !== wanted.digest) {
    const from = recorded ? `other sources (libdeflate ${recorded.libdeflate})` : 'unknown sources';
    throw new Refusal(`the zip's compressor ${file} was built from ${from}, not from this checkout's ` +
      `(libdeflate ${wanted.libdeflate}, libdeflate-piece.patch, deflate.c, the pinned Zig): ${build}`);
  }
  return module;
}
