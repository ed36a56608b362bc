#!/usr/bin/env node
// Usage: make-sample-icon.mjs [OUT.png]
// Draws the sample app's icon, a 512x512 PNG: a rounded teal square with a
// white "T". Run once; its output is committed as sample-icon.png.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

import { crc32 } from './lib/bundle/zip-format.mjs';

const SIZE = 512;
const out = process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), 'sample-icon.png');

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Inside a square with rounded corners (macOS icons leave a margin).
function inTile(x, y) {
  const lo = 50;
  const hi = SIZE - 50;
  const r = 90;
  if (x < lo || x >= hi || y < lo || y >= hi) return false;
  const cx = Math.min(Math.max(x, lo + r), hi - r);
  const cy = Math.min(Math.max(y, lo + r), hi - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function inLetter(x, y) {
  const bar = y >= 150 && y < 210 && x >= 146 && x < 366;
  const stem = x >= 226 && x < 286 && y >= 150 && y < 380;
  return bar || stem;
}

const rows = [];
for (let y = 0; y < SIZE; ++y) {
  const row = Buffer.alloc(1 + SIZE * 4); // filter byte 0, then RGBA
  for (let x = 0; x < SIZE; ++x) {
    let rgba = [0, 0, 0, 0];
    if (inTile(x, y)) {
      const shade = Math.round(40 * (y / SIZE));
      rgba = inLetter(x, y) ? [255, 255, 255, 255] : [20, 140 - shade, 150 - shade, 255];
    }
    row.set(rgba, 1 + x * 4);
  }
  rows.push(row);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bits per channel
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
fs.writeFileSync(out, png);
console.log(`${out}: ${png.length} bytes`);
