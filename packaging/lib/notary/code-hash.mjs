// The name under which Apple's notary service files a ticket for a program:
// the hash type and CDHash of the CodeDirectory that macOS judges it by.
// A signature may carry several CodeDirectories (one per hash type); macOS
// uses the strongest, and so does the ticket lookup. A fat program has one
// signature, and one CDHash, per architecture: the ticket names each, and a
// Mac looks up the one it runs.

import { bestCodeDirectory, cdHash } from '../macos/code-signature.mjs';
import { readMachO, signatureBlobs, sliceOf } from '../macos/macho.mjs';

// { hashType, cdhash (20 bytes) } of the slice `cpu` ("arm64", "x86_64") of
// the Mach-O file `bytes`; without `cpu`, of its one slice, or of the first
// of a fat file. Throws when it has no CodeDirectory of a known hash type.
export function codeHash(bytes, cpu = null) {
  const macho = readMachO(bytes);
  const slice = cpu === null ? macho.slices[0] : sliceOf(macho, cpu);
  if (slice === null) throw new Error(`has no ${cpu} code`);
  const blobs = signatureBlobs(bytes, slice);
  if (blobs === null) throw new Error(`has no code signature${macho.fat ? ` in its ${slice.cpu} code` : ''}`);
  const best = bestCodeDirectory(blobs);
  if (best === null) throw new Error('has no CodeDirectory of a hash type macOS knows');
  return { hashType: best.fields.hashType, cdhash: cdHash(best.cd) };
}

// The record name of the ticket for `hash` in Apple's ticket lookup.
export const recordName = ({ hashType, cdhash }) => `2/${hashType}/${cdhash.toString('hex')}`;
