// A vendor's Developer ID signature: the CMS blob of a code signature, which
// signs the CodeDirectory. It is checked with `openssl cms -verify` against
// Apple's root certificate, which must be the self-signed certificate that
// the CMS blob carries and whose SHA-256 fingerprint certificates.mjs pins.
// Apple's certificates mark an extension of their own critical, which
// OpenSSL does not know: it is told to accept that. The certificates' dates are not
// checked: macOS judges them at the signature's secure timestamp.
// On a Mac codesign judges instead (see vendorVerdict).

import { spawnSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

import { APPLE_ROOT_SHA256, pemCertificates } from './certificates.mjs';
import { embeddedCms } from './cms.mjs';
import { CSSLOT_CODEDIRECTORY, SignatureError } from '../macos/code-signature.mjs';
import { MachOError, readMachO, signatureBlobs } from '../macos/macho.mjs';
import { everySliceSignatureProblems } from '../macos/macho-checks.mjs';
import { PartialFile } from '../macos/partial-file.mjs';

export const OPENSSL = '/usr/bin/openssl';

// The CodeDirectory and CMS signature (DER, or null for an ad hoc signature,
// whose wrapper is empty) of `slice`, by default the one of a thin file. Throws
// SignatureError or MachOError when it has no readable signature.
export function signatureParts(bytes, slice = undefined) {
  const blobs = signatureBlobs(bytes, slice);
  if (blobs === null) throw new SignatureError('has no code signature');
  const cd = blobs.get(CSSLOT_CODEDIRECTORY);
  if (cd === undefined) throw new SignatureError('code signature has no CodeDirectory');
  return { cd, cms: embeddedCms(blobs) };
}

function run(args) {
  const result = spawnSync(OPENSSL, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  if (result.error) {
    throw new Error(`${OPENSSL} failed to start: ${result.error.message} (scripts/ensure-deps installs openssl)`);
  }
  return result;
}

// Whether the CMS signature `cms` (DER) signs `cd` and chains to Apple's
// root: { ok, signer, reason }.
export function verifyVendorSignature(cd, cms) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-cms-'));
  try {
    const cmsFile = path.join(dir, 'signature.der');
    const cdFile = path.join(dir, 'codedirectory');
    const rootFile = path.join(dir, 'root.pem');
    fs.writeFileSync(cmsFile, cms);
    fs.writeFileSync(cdFile, cd);
    const listed = run(['pkcs7', '-inform', 'DER', '-in', cmsFile, '-print_certs']);
    if (listed.status !== 0) return { ok: false, signer: null, reason: 'its CMS signature does not parse' };
    const certs = pemCertificates(listed.stdout).map((der) => new X509Certificate(der));
    const root = certs.find((c) => c.subject === c.issuer && c.fingerprint256 === APPLE_ROOT_SHA256);
    if (root === undefined) return { ok: false, signer: null, reason: 'its CMS signature does not chain to Apple Root CA' };
    fs.writeFileSync(rootFile, root.toString());
    const leaf = certs.find((c) => !certs.some((other) => other !== c && other.checkIssued(c)));
    const signer = leaf?.subject.split('\n').find((line) => line.startsWith('CN='))?.slice(3) ?? null;
    const verified = run(['cms', '-verify', '-inform', 'DER', '-in', cmsFile, '-content', cdFile, '-binary',
      '-CAfile', rootFile, '-purpose', 'any', '-no_check_time', '-ignore_critical', '-out', path.join(dir, 'out')]);
    if (verified.status !== 0) {
      return { ok: false, signer, reason: 'its CMS signature does not verify over its CodeDirectory' };
    }
    return { ok: true, signer, reason: null };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const CODESIGN = '/usr/bin/codesign';

// On a Mac, where /usr/bin/openssl is LibreSSL without cms, codesign judges
// the file; it trusts what the Mac trusts. A file the release check
// streamed (a PartialFile) was copied whole for it.
function codesignVerdict(bytes) {
  if (bytes instanceof PartialFile && bytes.path === null) {
    return { problem: 'its vendor signature cannot be checked: no whole copy of it was kept for codesign', signer: null };
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-vendor-'));
  try {
    let file = path.join(dir, 'code');
    if (bytes instanceof PartialFile) file = bytes.path;
    else fs.writeFileSync(file, bytes, { mode: 0o755 });
    const result = spawnSync(CODESIGN, ['--verify', '--strict', file], { encoding: 'utf8' });
    if (result.error || result.status !== 0) {
      return { problem: `its vendor signature does not hold (codesign: ${(result.stderr || result.error?.message || '').trim()})`, signer: null };
    }
    return { problem: null, signer: 'its vendor' };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Whether the Mach-O file `bytes` may ship with the signature it has: a
// vendor signature must verify; an ad hoc one only has to hold page by page,
// which signatureProblems checks. Returns { problem, signer }: problem null
// when it may, signer the vendor's name or null for an ad hoc signature.
// `slice` picks the architecture of a fat file.
export function vendorVerdict(bytes, slice = undefined) {
  let parts;
  try {
    parts = signatureParts(bytes, slice);
  } catch (err) {
    if (err instanceof SignatureError || err instanceof MachOError) return { problem: err.message, signer: null };
    throw err;
  }
  if (parts.cms === null) return { problem: null, signer: null };
  if (process.platform === 'darwin') return codesignVerdict(bytes);
  const { ok, signer, reason } = verifyVendorSignature(parts.cd, parts.cms);
  return { problem: ok ? null : reason, signer };
}

// Whether the Mach-O file `bytes` may keep the signature it carries: in
// every slice the pages hold and a vendor's CMS signature verifies, as the
// release check and the notary service judge it. One slice that fails (an
// x86_64 slice left unsigned beside a signed arm64 one) is enough to sign
// the whole file again.
export function signatureHolds(bytes) {
  if (everySliceSignatureProblems(bytes).length > 0) return false;
  return readMachO(bytes).slices.filter((s) => s.cpu !== 'big-endian')
    .every((slice) => vendorVerdict(bytes, slice).problem === null);
}
