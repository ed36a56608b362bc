// The zip writer's compressor: libdeflate in WebAssembly (built by
// scripts/build-deflate into build/deflate/, see deflate-module.mjs), the
// same bytes on every machine and Node.js for one pinned libdeflate. A
// file is deflated in pieces of PIECE bytes, each on its own (a core
// each), and the pieces joined into one stream: the cut depends on the
// file alone, so the bytes never depend on how many workers there were.

import { loadDeflateModule } from './deflate-module.mjs';

// 4 MiB: pieces compressed apart lose their matches into the piece before,
// 0.06 % of the sample runtime at this size (0.22 % at 1 MiB).
export const PIECE = 4 * 1024 * 1024;

// libdeflate's level 6: smaller than zip -9, at zip -6's pace (bench/zip).
export const LEVEL = 6;

let compiled;

// The compiled module, once per thread; a worker is handed it. A Refusal
// naming scripts/build-deflate when it is missing or of other sources.
export function deflateModule() {
  compiled ??= loadDeflateModule();
  return compiled;
}

// One compressor of `level` (1 to 12) and its buffers, for one thread.
export class Deflater {
  constructor(level, module = deflateModule()) {
    const { exports } = new WebAssembly.Instance(module, {});
    this.wasm = exports;
    if (!exports.start(level)) throw new RangeError(`no memory for a compressor of level ${level}`);
    this.capacity = exports.bound(PIECE) + 8; // a piece ends on 5 more bytes
    this.input = exports.reserve(PIECE);
    this.output = exports.reserve(this.capacity);
    if (!this.input || !this.output) throw new RangeError('no memory for the compressor\'s buffers');
  }

  #put(bytes) {
    new Uint8Array(this.wasm.memory.buffer, this.input, bytes.length).set(bytes);
  }

  // `bytes` (at most PIECE) deflated: a whole stream when `last`, else a
  // piece that the next one follows. A view of the module's memory, good
  // until the next call.
  #deflate(bytes, last) {
    if (bytes.length > PIECE || (!last && bytes.length < PIECE)) {
      throw new RangeError(`a piece of ${bytes.length} bytes: only the last may be shorter than ${PIECE}`);
    }
    this.#put(bytes);
    const length = last
      ? this.wasm.deflate_whole(this.input, bytes.length, this.output, this.capacity)
      : this.wasm.deflate_piece(this.input, bytes.length, this.output, this.capacity);
    if (length === 0) throw new RangeError('libdeflate found its output buffer too small');
    return new Uint8Array(this.wasm.memory.buffer, this.output, length);
  }

  // The same, into `target` (at least `capacity` bytes); its length.
  deflateInto(bytes, last, target) {
    const out = this.#deflate(bytes, last);
    target.set(out);
    return out.length;
  }

  // The same, in a buffer of its own.
  deflate(bytes, last) {
    return Buffer.from(this.#deflate(bytes, last));
  }

  // The CRC-32 of `bytes` continued from `crc` (0 to start).
  crc32(crc, bytes) {
    for (let at = 0; at < bytes.length; at += PIECE) {
      const part = bytes.subarray(at, at + PIECE);
      this.#put(part);
      crc = this.wasm.crc32(crc, this.input, part.length);
    }
    return crc >>> 0;
  }
}

// `data` (not empty) deflated in pieces as the writer's threads deflate a
// file, on this thread.
export function deflateAll(deflater, data) {
  const parts = [];
  for (let at = 0; at < data.length; at += PIECE) {
    parts.push(deflater.deflate(data.subarray(at, at + PIECE), at + PIECE >= data.length));
  }
  return Buffer.concat(parts);
}
