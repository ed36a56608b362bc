// What cutting a file into pieces costs the zip: FILE deflated as the
// writer does it (pieces of PIECE bytes deflated apart and joined) and as
// one stream, both with the built module at the writer's level, on this
// thread. A piece cannot refer back into the one before it (libdeflate
// takes no preset dictionary); the difference is what priming each piece
// with the 32 KiB before it could win back, at most. Prints
// "PIECES WHOLE" (bytes) on standard output. Used by bench/zip.

import * as fs from 'node:fs';

import { deflateAll, Deflater, deflateModule, LEVEL } from '../packaging/lib/bundle/deflate.mjs';

const [file] = process.argv.slice(2);
const data = fs.readFileSync(file);

const pieces = deflateAll(new Deflater(LEVEL), data).length;

// One stream: an instance of its own with buffers of the whole file's size.
const { exports } = new WebAssembly.Instance(deflateModule(), {});
if (!exports.start(LEVEL)) throw new Error('no memory for the compressor');
const capacity = exports.bound(data.length);
const input = exports.reserve(data.length);
const output = exports.reserve(capacity);
if (!input || !output) throw new Error(`no memory for ${data.length} bytes in one stream`);
new Uint8Array(exports.memory.buffer, input, data.length).set(data);
const whole = exports.deflate_whole(input, data.length, output, capacity);
if (whole === 0) throw new Error('the output buffer was too small');

console.log(`${pieces} ${whole}`);
