// Whether a file is a binary of some platform, by its name or its first
// bytes: Mach-O (thin or fat), ELF or Windows PE.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { binaryKind } from '../../macos/macho.mjs';
import { foreignBinary, isPe } from '../../macos/binary-format.mjs';

const NATIVE_SUFFIX = /\.(node|dylib|so(\.\d+)*|dll|exe)$/i;
// Enough for a PE file's header, which "MZ" points to at 0x3c.
const HEAD = 4096;

function head(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.alloc(HEAD);
    return buf.subarray(0, fs.readSync(fd, buf, 0, HEAD, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// Files no binary hides behind: skipped unread when a tree is judged by bytes.
const TEXT_SUFFIX = /\.(js|mjs|cjs|jsx|ts|mts|cts|tsx|json|map|md|markdown|txt|css|scss|html?|svg|ya?ml|flow|d\.ts)$/i;

// What an ELF or Windows PE file is ({ format, system, cpu, text }, see
// binary-format.mjs), or null for any other file, a Mac's included.
export function foreignBinaryOf(file) {
  if (TEXT_SUFFIX.test(file)) return null;
  return foreignBinary(head(file));
}

export const isForeignBinary = (file) => foreignBinaryOf(file) !== null;

export function isNativeFile(file) {
  if (NATIVE_SUFFIX.test(file)) return true;
  const buf = head(file);
  return binaryKind(buf) !== null || isPe(buf);
}

// { binaries, bytes } of a folder: whether any regular file below it is a
// binary, and the size of all of them. Links are not followed.
export function folderContent(dir) {
  let binaries = false;
  let bytes = 0;
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) {
        bytes += fs.statSync(full).size;
        binaries ||= isNativeFile(full);
      }
    }
  };
  walk(dir);
  return { binaries, bytes };
}
