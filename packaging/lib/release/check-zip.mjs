// The release check as the release runs it on the zip it wrote: the judge
// of verify.mjs, and the lines verify-release.mjs prints of its verdict.
// The one place the release calls the judge, so that a judge that reads
// the zip from its file, in a stream, takes the path here.

import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';

import { inputError } from '../shared/errors.mjs';
import { pemCertificates } from '../signing/certificates.mjs';
import { verifyReleaseFile } from './verify.mjs';

// The certificates of the PEM files `files`, trusted as roots besides
// Apple's (tests only), and the warning that says so for each.
export function readTrustRoots(files) {
  const roots = [];
  const warnings = [];
  for (const file of files) {
    let certs;
    try {
      certs = pemCertificates(fs.readFileSync(file, 'utf8')).map((der) => new X509Certificate(der));
    } catch (err) {
      throw inputError(`--trust-root ${file}: ${err.message}`);
    }
    if (certs.length === 0) throw inputError(`--trust-root ${file} holds no PEM certificate`);
    for (const cert of certs) {
      roots.push(cert);
      warnings.push(`WARNING: trusting "${cert.subject.replace(/\n/g, ', ')}" from ${file} as a root ` +
        "besides Apple's: for tests only, no Mac trusts it");
    }
  }
  return { roots, warnings };
}

// The verdict on the zip at `zip`, judged for `target` (the Macs the
// release is for; null: those its main executable serves): { problems,
// machos, notes } as verifyReleaseFile gives it, the zip read from its file
// as a stream, on every core, in bounded memory.
export async function checkZip(zip, { trustRoots = [], target = null } = {}) {
  return verifyReleaseFile(zip, { trustRoots, target });
}

// What verify-release says of `verdict` on `zip`, in its order and without
// its name: each Mach-O file, the notes, the problems and the result.
export function verdictLines(zip, { problems, machos, notes }, { testRoot = false } = {}) {
  const lines = machos.map((m) => {
    const signature = m.signed ? `${m.signer} signature holds` : 'signature does not hold';
    return `${m.name}: ${m.cpus.join(' + ')}, macOS ${m.minos}, system libraries, ${signature} (${m.bytes} bytes)`;
  });
  lines.push(...notes.map((note) => `note: ${note}`), ...problems);
  if (problems.length > 0) lines.push(`${zip}: ${problems.length} problem(s)`);
  else lines.push(`${zip}: ok${testRoot ? ' (under a test root, not Apple\'s)' : ''}`);
  return lines;
}
