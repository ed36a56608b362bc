// A vendor signature counts only when its CMS signature verifies over the
// CodeDirectory and chains to Apple's pinned root: one made with a home-made
// certificate authority, however well formed, does not.

import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { OPENSSL, signatureParts, verifyVendorSignature } from '../../lib/signing/vendor-signature.mjs';
import { macosRuntime, scratchDir } from '../../test-support/macos-binaries.mjs';

const scratch = scratchDir('vendor-signature-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const noOpenssl = fs.existsSync(OPENSSL) ? false : `${OPENSSL} is missing`;

// A CMS signature over `content` by a leaf of a fresh self-signed authority
// named like Apple's, its chain included as codesign includes it.
function homeMadeSignature(content) {
  const at = (name) => path.join(scratch, name);
  const openssl = (...args) => execFileSync(OPENSSL, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', at('ca.key'), '-out', at('ca.pem'),
    '-days', '2', '-subj', '/C=US/O=Apple Inc./OU=Apple Certification Authority/CN=Apple Root CA');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', at('leaf.key'), '-out', at('leaf.csr'),
    '-subj', '/CN=Developer ID Application: Someone (ABCDE12345)');
  openssl('x509', '-req', '-in', at('leaf.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'),
    '-CAcreateserial', '-days', '2', '-out', at('leaf.pem'));
  fs.writeFileSync(at('content'), content);
  openssl('cms', '-sign', '-binary', '-in', at('content'), '-signer', at('leaf.pem'), '-inkey', at('leaf.key'),
    '-certfile', at('ca.pem'), '-outform', 'DER', '-out', at('sig.der'));
  return fs.readFileSync(at('sig.der'));
}

describe('vendor signature', { skip: noOpenssl }, () => {
  it('refuses a well-formed signature that does not chain to the pinned Apple root', () => {
    const cd = Buffer.from('a CodeDirectory stand-in');
    const verdict = verifyVendorSignature(cd, homeMadeSignature(cd));
    assert.equal(verdict.ok, false);
    assert.equal(verdict.reason, 'its CMS signature does not chain to Apple Root CA');
  });

  const runtime = macosRuntime();
  it('accepts the pinned runtime\'s own signature and names its signer; refuses it over other bytes',
    { skip: runtime.reason ?? false }, () => {
      const { cd, cms } = signatureParts(fs.readFileSync(runtime.file));
      const verdict = verifyVendorSignature(cd, cms);
      assert.equal(verdict.ok, true, verdict.reason);
      assert.match(verdict.signer, /^Developer ID Application: Node\.js Foundation/);
      const other = Buffer.from(cd);
      other[other.length - 1] ^= 1;
      assert.equal(verifyVendorSignature(other, cms).reason, 'its CMS signature does not verify over its CodeDirectory');
    });
});
