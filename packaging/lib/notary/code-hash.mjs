// The name under which Apple's notary service files a ticket for a program:
// the hash type and CDHash of the CodeDirectory that macOS judges it by.
// A signature may carry several CodeDirectories (one per hash type); macOS
// uses the strongest, and so does the ticket lookup.

import { createHash } from 'node:crypto';

import { CSSLOT_CODEDIRECTORY, isCodeDirectorySlot, readCodeDirectory } from '../macos/code-signature.mjs';
import { signatureBlobs } from '../macos/macho.mjs';
import { CDHASH_SIZE } from './ticket.mjs';

// Hash types in the order macOS prefers them, with their digests.
const PREFERENCE = [[4, 'sha384'], [2, 'sha256'], [3, 'sha256'], [1, 'sha1']];

// { hashType, cdhash (20 bytes) } of the Mach-O file `bytes` (its arm64
// slice). Throws when it has no CodeDirectory of a known hash type.
export function codeHash(bytes) {
  const blobs = signatureBlobs(bytes);
  if (blobs === null) throw new Error('has no code signature');
  const directories = [...blobs].filter(([slot]) => isCodeDirectorySlot(slot)).map(([, cd]) => cd);
  if (!blobs.has(CSSLOT_CODEDIRECTORY) || directories.length === 0) throw new Error('has no CodeDirectory');
  for (const [hashType, algorithm] of PREFERENCE) {
    const cd = directories.find((d) => readCodeDirectory(d)?.hashType === hashType);
    if (cd !== undefined) return { hashType, cdhash: createHash(algorithm).update(cd).digest().subarray(0, CDHASH_SIZE) };
  }
  throw new Error('has no CodeDirectory of a hash type macOS knows');
}

// The record name of the ticket for `hash` in Apple's ticket lookup.
export const recordName = ({ hashType, cdhash }) => `2/${hashType}/${cdhash.toString('hex')}`;
