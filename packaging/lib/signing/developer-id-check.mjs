// The judge of a Developer ID signature on one Mach-O file, every slice, as
// Gatekeeper and the notary service judge it, recomputed from the bytes:
//   - every CodeDirectory has the hardened runtime flag and the team ID of
//     the signing certificate, and none is ad hoc;
//   - the CMS signature verifies over the first CodeDirectory, its
//     cdhashes attributes name every CodeDirectory, and its certificates
//     chain from a "Developer ID Application" leaf (Apple's marks) through
//     a "Developer ID Certification Authority" to a trusted root: Apple
//     Root CA, pinned by its fingerprint, or a root given for tests;
//   - a secure timestamp: a token over the signature value, signed by a
//     time-stamping certificate that chains to a trusted root, at a time
//     when every certificate was valid;
//   - the designated requirement is the Developer ID one for the
//     identifier and team;
//   - no get-task-allow entitlement, and DER entitlements that say what the
//     XML ones say.
// Page hashes and the blobs' special slots are signatureProblems' job.

import { createHash } from 'node:crypto';

import { parsePlist } from '../bundle/plist.mjs';
import { buildChain, describeCertificate, missingDeveloperIdMarks, OID, validAt } from './certificates.mjs';
import {
  attributeValues, CD_HASH_TYPES, CmsError, DIGEST_OID, embeddedCms, OIDS, readSignedData, signerCertificate, signerProblem,
} from './cms.mjs';
import {
  codeDirectoryTeamId, CS_ADHOC, CS_RUNTIME, CSSLOT_DER_ENTITLEMENTS, CSSLOT_ENTITLEMENTS, CSSLOT_REQUIREMENTS,
  isCodeDirectorySlot, readCodeDirectory, SignatureError,
} from '../macos/code-signature.mjs';
import { derEntitlementsBlob, EntitlementsError, readEntitlementsBlob } from '../macos/entitlements.mjs';
import { readMachO, signatureBlobs } from '../macos/macho.mjs';
import { designatedRequirement, developerIdRequirement, compileRequirement } from '../macos/requirements.mjs';
import { timestampVerdict } from './timestamp.mjs';

const GET_TASK_ALLOW = 'com.apple.security.get-task-allow';
const digest = (name, bytes) => createHash(name).update(bytes).digest();
const day = (date) => date.toISOString().replace(/\.\d+Z$/, 'Z');

// Each slice of the Mach-O file `macho` (read from `bytes`) with the blobs
// of its signature, or the reason it has none: { where, blobs, problem },
// `where` naming the slice of a fat file for messages.
function signedSlices(macho, bytes) {
  return macho.slices.map((slice) => {
    const where = macho.fat ? `${slice.cpu} slice: ` : '';
    if (slice.codeSignature === null) return { where, blobs: null, problem: 'has no code signature' };
    try {
      return { where, blobs: signatureBlobs(bytes, slice), problem: null };
    } catch (err) {
      if (!(err instanceof SignatureError)) throw err;
      return { where, blobs: null, problem: err.message };
    }
  });
}

// `trusted`: SHA-256 fingerprints (openssl's colon form) of trusted roots.
// Returns { problems, teamId, signer, time } for the file in `bytes`.
export function developerIdProblems(bytes, { trusted }) {
  let macho;
  try {
    macho = readMachO(bytes);
  } catch (err) {
    return { problems: [err.message], teamId: null, signer: null, time: null };
  }
  const result = { problems: [], teamId: null, signer: null, time: null };
  for (const { where, blobs, problem } of signedSlices(macho, bytes)) {
    if (problem !== null) {
      result.problems.push(`${where}${problem}`);
      continue;
    }
    const found = sliceProblems(blobs, trusted);
    result.problems.push(...found.problems.map((p) => `${where}${p}`));
    result.teamId ??= found.teamId;
    result.signer ??= found.signer;
    result.time ??= found.time;
  }
  return result;
}

// The readable CodeDirectories of a slice's `blobs`, in slot order.
const directoriesOf = (blobs) => [...blobs].filter(([type]) => isCodeDirectorySlot(type)).sort(([a], [b]) => a - b)
  .map(([, cd]) => ({ cd, fields: readCodeDirectory(cd) })).filter(({ fields }) => fields !== null);

function sliceProblems(blobs, trusted) {
  const problems = [];
  const out = { problems, teamId: null, signer: null, time: null };
  const directories = directoriesOf(blobs);
  if (directories.length === 0) return { ...out, problems: ['has no CodeDirectory'] };
  const teams = new Set();
  for (const { cd, fields } of directories) {
    if ((fields.flags & CS_ADHOC) !== 0) problems.push(`is signed ad hoc (flags 0x${fields.flags.toString(16)}), not with a Developer ID`);
    if ((fields.flags & CS_RUNTIME) === 0) problems.push(`has no hardened runtime (flags 0x${fields.flags.toString(16)}), which notarization requires`);
    teams.add(codeDirectoryTeamId(cd, fields));
  }
  const [cdTeam] = teams;
  if (teams.size > 1) problems.push('its CodeDirectories name different team IDs');
  if (cdTeam === null) problems.push('its CodeDirectory names no team ID');

  const found = signerProblems(blobs, directories, trusted);
  problems.push(...found.problems);
  const { signer, leaf, certs, chain, missing } = found;
  if (leaf === null) return out;
  out.signer = leaf.commonName;
  out.teamId = leaf.organizationalUnit;
  problems.push(...cdHashProblems(signer, directories));
  if (cdTeam !== null && leaf.organizationalUnit !== cdTeam) {
    problems.push(`its CodeDirectory names team ${cdTeam}, its certificate ${leaf.organizationalUnit}`);
  }

  const stamp = timestampProblems(signer, certs, trusted);
  problems.push(...stamp.problems);
  out.time = stamp.time;
  if (stamp.time !== null && missing === null) {
    const expired = chain.find((c) => !validAt(c, stamp.time));
    if (expired !== undefined) problems.push(`"${expired.commonName}" was not valid at its timestamp ${day(stamp.time)}`);
  }

  problems.push(...requirementProblems(blobs, directories[0].fields.identifier, leaf.organizationalUnit));
  problems.push(...entitlementProblems(blobs));
  return out;
}

// The CMS signature of a slice's `blobs` and what "anchor apple generic"
// and the Developer ID marks ask of its certificates: a signature that holds
// over the first of `directories`, a "Developer ID Application" leaf, and a
// chain through a Developer ID Certification Authority to a root whose
// fingerprint is `trusted`. Returns { problems, signer, leaf, certs, chain,
// missing }; leaf null when there is no signer's certificate to judge.
function signerProblems(blobs, directories, trusted) {
  const problems = [];
  const none = { problems, signer: null, leaf: null, certs: [], chain: [], missing: null };
  const cms = embeddedCms(blobs);
  if (cms === null) {
    problems.push('has no CMS signature: not signed with a Developer ID');
    return none;
  }
  let signedData;
  try {
    signedData = readSignedData(cms);
  } catch (err) {
    if (!(err instanceof CmsError)) throw err;
    problems.push(`its CMS signature ${err.message}`);
    return none;
  }
  if (signedData.signerInfos.length !== 1) problems.push(`its CMS signature has ${signedData.signerInfos.length} signers, not one`);
  if (signedData.encapContentInfo.eContent !== undefined) problems.push('its CMS signature is not detached');
  const [signer] = signedData.signerInfos;
  if (signer === undefined) return none;
  const certs = (signedData.certificates ?? []).map((c) => describeCertificate(Buffer.from(c.toSchema().toBER(false))));
  const leafDer = signerCertificate(signer, signedData.certificates);
  if (leafDer === null) {
    problems.push('its CMS signature does not carry its signer\'s certificate');
    return none;
  }
  const leaf = describeCertificate(leafDer);
  const bad = signerProblem(signer, directories[0].cd, leaf.x509.publicKey);
  if (bad !== null) problems.push(`its CMS signature does not hold over its CodeDirectory: ${bad}`);
  problems.push(...leafProblems(leaf));
  const { chain, missing } = buildChain(leaf, certs);
  if (missing !== null) problems.push(`its certificate chain stops at "${missing}", whose certificate it does not carry`);
  else if (!trusted.includes(chain.at(-1).fingerprint256)) {
    problems.push(`its certificate chain ends at "${chain.at(-1).commonName}", not at Apple Root CA`);
  } else if (chain.length < 3 || !chain[1].extensions.has(OID.developerIdCa)) {
    problems.push(`its certificate is not issued by a Developer ID Certification Authority (${OID.developerIdCa})`);
  }
  return { problems, signer, leaf, certs, chain, missing };
}

// Why the code in `bytes` does not meet the certificate part of the
// Developer ID requirement of team `teamId` (anchor apple generic, the
// Developer ID marks, the team as the leaf's OU) in every slice, or null.
// The identifier part is the seal check's, from the CodeDirectory.
export function developerIdAnchorProblem(bytes, { trusted, teamId }) {
  let macho;
  try {
    macho = readMachO(bytes);
  } catch (err) {
    return err.message;
  }
  for (const { where, blobs, problem } of signedSlices(macho, bytes)) {
    if (problem !== null) return `${where}${problem}`;
    const directories = directoriesOf(blobs);
    if (directories.length === 0) return `${where}has no CodeDirectory`;
    const { problems, leaf } = signerProblems(blobs, directories, trusted);
    if (problems.length > 0) return `${where}${problems[0]}`;
    if (leaf.organizationalUnit !== teamId) return `${where}its certificate names team ${leaf.organizationalUnit}, not ${teamId}`;
  }
  return null;
}

// The cdhashes attributes must name exactly this signature's
// CodeDirectories, so none can be swapped for a weaker one.
function cdHashProblems(signer, directories) {
  const problems = [];
  const hashes = directories.map(({ cd, fields }) => {
    const name = CD_HASH_TYPES.get(fields.hashType);
    return name === undefined ? null : { name, full: digest(name, cd) };
  });
  if (hashes.includes(null)) return ['a CodeDirectory has an unknown hash type'];
  const plist = attributeValues(signer.signedAttrs, OIDS.cdHashesPlist);
  if (plist === null) {
    problems.push('its CMS signature has no cdhashes attribute (1.2.840.113635.100.9.1)');
  } else {
    let listed = null;
    try {
      listed = parsePlist(Buffer.from(plist[0].valueBlock.valueHexView)).cdhashes;
    } catch { /* named below */ }
    const want = hashes.map(({ full }) => full.subarray(0, 20).toString('hex'));
    if (!Array.isArray(listed) || listed.map((d) => d?.data).join() !== want.join()) {
      problems.push('its cdhashes attribute does not name its CodeDirectories');
    }
  }
  const agility = attributeValues(signer.signedAttrs, OIDS.cdHashes);
  if (agility !== null) {
    const have = agility.map((v) => {
      const [oid, value] = v.valueBlock.value ?? [];
      return `${oid?.valueBlock.toString()}=${Buffer.from(value?.valueBlock.valueHexView ?? []).toString('hex')}`;
    }).sort();
    const want = hashes.map(({ name, full }) => `${DIGEST_OID.get(name)}=${full.toString('hex')}`).sort();
    if (have.join() !== want.join()) problems.push('its cdhashes attribute (1.2.840.113635.100.9.2) does not name its CodeDirectories');
  }
  return problems;
}

const LACKING = {
  name: (name) => `is signed by "${name}", not a "Developer ID Application" certificate`,
  codeSigning: () => 'its certificate has no critical extended key usage for code signing',
  extension: () => `its certificate lacks Apple's Developer ID extension ${OID.developerIdLeaf}`,
};

const leafProblems = (leaf) => missingDeveloperIdMarks(leaf).map((mark) => LACKING[mark](leaf.commonName));

function timestampProblems(signer, certs, trusted) {
  const tokens = attributeValues(signer.unsignedAttrs, OIDS.timeStampToken);
  if (tokens === null || tokens.length !== 1) {
    return { problems: ['has no secure timestamp, which notarization requires'], time: null };
  }
  const value = Buffer.from(signer.signature.valueBlock.valueHexView);
  const { problems, time } = timestampVerdict(Buffer.from(tokens[0].toBER(false)), digest('sha256', value), { trusted, pool: certs });
  return { problems: problems.map((p) => `its timestamp: ${p}`), time };
}

function requirementProblems(blobs, identifier, teamId) {
  const set = blobs.get(CSSLOT_REQUIREMENTS);
  const dr = set === undefined ? null : designatedRequirement(set);
  if (dr === null) return ['has no designated requirement'];
  if (teamId === null || !dr.equals(compileRequirement(developerIdRequirement(identifier, teamId)))) {
    return [`its designated requirement is not the Developer ID one for "${identifier}" of team ${teamId}`];
  }
  return [];
}

function entitlementProblems(blobs) {
  const xml = blobs.get(CSSLOT_ENTITLEMENTS);
  const der = blobs.get(CSSLOT_DER_ENTITLEMENTS);
  if (xml === undefined) return der === undefined ? [] : ['has DER entitlements without XML ones'];
  let dict;
  try {
    dict = readEntitlementsBlob(xml);
  } catch (err) {
    if (err instanceof EntitlementsError) return [`its entitlements: ${err.message}`];
    throw err;
  }
  const problems = [];
  if (dict?.[GET_TASK_ALLOW] === true) problems.push(`has the entitlement ${GET_TASK_ALLOW}, which notarization refuses`);
  const body = xml.subarray(8, xml.readUInt32BE(4));
  if (der !== undefined && !der.equals(derEntitlementsBlob(body))) {
    problems.push('its DER entitlements (special slot 7) do not say what its XML entitlements say');
  }
  return problems;
}
