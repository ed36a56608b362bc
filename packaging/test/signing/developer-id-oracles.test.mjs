// Oracles from Apple's own output: the vendor-signed runtime, which Apple's
// codesign signed with a Developer ID. From its designated requirement's
// text, its entitlements and its CodeDirectory our writers give its bytes;
// our judge accepts its CMS under the pinned Apple root (and names the one
// thing notarization would refuse: get-task-allow).

import * as fs from 'node:fs';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import {
  APPLE_ROOT_SHA256, appleCertificates, buildChain, describeCertificate, OID,
} from '../../lib/signing/certificates.mjs';
import { readSignedData, signedAttributes, signingInput } from '../../lib/signing/cms.mjs';
import {
  CSSLOT_CODEDIRECTORY, CSSLOT_DER_ENTITLEMENTS, CSSLOT_ENTITLEMENTS, CSSLOT_REQUIREMENTS, CSSLOT_SIGNATURESLOT,
  codeDirectoryTeamId, readCodeDirectory,
} from '../../lib/macos/code-signature.mjs';
import { developerIdProblems } from '../../lib/signing/developer-id-check.mjs';
import { derEntitlementsBlob, entitlementsBlob } from '../../lib/macos/entitlements.mjs';
import { signatureBlobs } from '../../lib/macos/macho.mjs';
import { compileRequirement, designatedRequirementSet, RequirementError } from '../../lib/macos/requirements.mjs';
import { macosRuntime } from '../../test-support/macos-binaries.mjs';

const runtime = macosRuntime();

describe('the vendor runtime as oracle', { skip: runtime.reason ?? false }, () => {
  const bytes = runtime.file === null ? null : fs.readFileSync(runtime.file);
  const blobs = bytes === null ? null : signatureBlobs(bytes);
  const cd = blobs?.get(CSSLOT_CODEDIRECTORY);
  const team = cd && codeDirectoryTeamId(cd, readCodeDirectory(cd));

  it('compiles its designated requirement from the text to its blob, byte for byte', () => {
    const text = `identifier "node" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] ` +
      `/* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and ` +
      `certificate leaf[subject.OU] = ${team}`;
    assert.deepEqual(designatedRequirementSet(text), blobs.get(CSSLOT_REQUIREMENTS));
  });

  it('encodes its entitlements as its slot 5 and slot 7 blobs, byte for byte', () => {
    const xml = blobs.get(CSSLOT_ENTITLEMENTS);
    const text = xml.subarray(8);
    assert.deepEqual(entitlementsBlob(text), xml);
    assert.deepEqual(derEntitlementsBlob(text), blobs.get(CSSLOT_DER_ENTITLEMENTS));
  });

  it('writes the signed attributes of its CMS from its CodeDirectory, signingTime aside', () => {
    const signer = readSignedData(blobs.get(CSSLOT_SIGNATURESLOT).subarray(8)).signerInfos[0];
    const time = signer.signedAttrs.attributes.find((a) => a.type === '1.2.840.113549.1.9.5').values[0].toDate();
    const ours = signingInput(signedAttributes([{ cd, hashType: 2 }], time));
    assert.deepEqual(ours, Buffer.from(signer.signedAttrs.encodedValue));
  });

  it('accepts its CMS, chain and timestamp under the pinned root, refusing only get-task-allow', () => {
    const verdict = developerIdProblems(bytes, { trusted: [APPLE_ROOT_SHA256] });
    assert.deepEqual(verdict.problems, ['has the entitlement com.apple.security.get-task-allow, which notarization refuses']);
    assert.equal(verdict.teamId, team);
    assert.match(verdict.signer, /^Developer ID Application: /);
    const untrusted = developerIdProblems(bytes, { trusted: [] }).problems;
    assert.ok(untrusted.includes('its certificate chain ends at "Apple Root CA", not at Apple Root CA'), untrusted.join('\n'));
  });

  it('ships Apple\'s certificates: those the runtime\'s CMS carries, and Developer ID CA G2 under the pinned root', () => {
    const carried = readSignedData(blobs.get(CSSLOT_SIGNATURESLOT).subarray(8)).certificates
      .map((c) => Buffer.from(c.toSchema().toBER(false)).toString('hex'));
    const shipped = appleCertificates().map(describeCertificate);
    assert.ok(shipped.some((c) => c.fingerprint256 === APPLE_ROOT_SHA256));
    // The runtime's signer is issued by the first Developer ID CA; identities
    // made since 2021 by its G2, which Apple publishes on its own.
    const g2 = shipped.filter((c) => !carried.includes(c.der.toString('hex')));
    assert.deepEqual(g2.map((c) => c.fingerprint256),
      ['F1:6C:D3:C5:4C:7F:83:CE:A4:BF:1A:3E:6A:08:19:C8:AA:A8:E4:A1:52:8F:D1:44:71:5F:35:06:43:D2:DF:3A']);
    for (const ca of shipped.filter((c) => c.fingerprint256 !== APPLE_ROOT_SHA256)) {
      const { chain, missing } = buildChain(ca, shipped);
      assert.equal(missing, null, ca.commonName);
      assert.equal(chain.at(-1).fingerprint256, APPLE_ROOT_SHA256, ca.commonName);
      assert.ok(ca.extensions.has(OID.developerIdCa), ca.commonName);
    }
  });
});

describe('the requirement compiler', () => {
  it('compiles the forms codesign writes, nesting and/or to the right', () => {
    const hex = (text) => compileRequirement(text).subarray(12).toString('hex').replace(/(.{8})/g, '$1 ').trim();
    // and(ident "a", and(true, false))
    assert.equal(hex('identifier a and always and never'),
      '00000006 00000002 00000001 61000000 00000006 00000001 00000000');
    // or(and(true, false), not(cdhash))
    assert.equal(hex('(true and false) or ! cdhash H"000102030405060708090a0b0c0d0e0f10111213"'),
      '00000007 00000006 00000001 00000000 00000009 00000008 00000014 00010203 04050607 08090a0b 0c0d0e0f 10111213');
    // info[key] >= "1.2"
    assert.equal(hex('info[CFBundleVersion] >= "1.2"'),
      '0000000a 0000000f 43464275 6e646c65 56657273 696f6e00 00000008 00000003 312e3200');
  });

  for (const [text, message] of [
    ['identifier', /ends where an identifier should follow/],
    ['anchor apple generic and', /ends where a term should follow/],
    ['certificate leaf[issuer.CN] = x', /issuer\.CN: unrecognized certificate field/],
    ['cdhash H"00"', /20-byte/],
    ['identifier a b', /"b" after the end/],
    ['frobnicate', /"frobnicate" is not a requirement/],
  ]) {
    it(`refuses ${text}`, () => assert.throws(() => compileRequirement(text), (err) => err instanceof RequirementError && message.test(err.message)));
  }
});
