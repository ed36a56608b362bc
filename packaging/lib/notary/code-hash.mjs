// The name under which Apple's notary service files a ticket for a program:
// the hash type and CDHash of the CodeDirectory that macOS judges it by.
// A signature may carry several CodeDirectories (one per hash type); macOS
// uses the strongest, and so does the ticket lookup.

import { bestCodeDirectory, cdHash } from '../macos/code-signature.mjs';
import { signatureBlobs } from '../macos/macho.mjs';

// { hashType, cdhash (20 bytes) } of the Mach-O file `bytes` (its arm64
// slice). Throws when it has no CodeDirectory of a known hash type.
export function codeHash(bytes) {
  const blobs = signatureBlobs(bytes);
  if (blobs === null) throw new Error('has no code signature');
  const best = bestCodeDirectory(blobs);
  if (best === null) throw new Error('has no CodeDirectory of a hash type macOS knows');
  return { hashType: best.fields.hashType, cdhash: cdHash(best.cd) };
}

// The record name of the ticket for `hash` in Apple's ticket lookup.
export const recordName = ({ hashType, cdhash }) => `2/${hashType}/${cdhash.toString('hex')}`;
