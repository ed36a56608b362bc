// The secure timestamp of a code signature: an RFC 3161 time-stamp token
// over the SHA-256 of the CMS signature value, asked of a time-stamp
// authority over HTTP (Apple's by default, as codesign asks it) and read
// back for the judge. pkijs lays out the request and reads the reply.

import { randomBytes, X509Certificate } from 'node:crypto';

import * as asn1js from 'asn1js';
import * as pkijs from 'pkijs';

import { DIGEST_OID, DIGESTS, OIDS, readSignedData, signerCertificate, signerProblem, CmsError } from './cms.mjs';

export const APPLE_TIMESTAMP_URL = 'http://timestamp.apple.com/ts01';
const TIMEOUT_MS = 60_000;

export class TimestampError extends Error {}

// The DER request for `hash` (SHA-256) with `nonce`, asking for the
// authority's certificates. The nonce's bytes are read as an unsigned
// number and written in DER's shortest form: authorities refuse a padded
// INTEGER ("Bad request format"), and random bytes that start with a zero
// byte would make one.
export function timestampRequest(hash, nonce) {
  const request = new pkijs.TimeStampReq({
    version: 1,
    messageImprint: new pkijs.MessageImprint({
      hashAlgorithm: new pkijs.AlgorithmIdentifier({ algorithmId: DIGEST_OID.get('sha256'), algorithmParams: new asn1js.Null() }),
      hashedMessage: new asn1js.OctetString({ valueHex: hash }),
    }),
    nonce: asn1js.Integer.fromBigInt(BigInt(`0x${Buffer.from(nonce).toString('hex')}`)),
    certReq: true,
  });
  return Buffer.from(request.toSchema().toBER(false));
}

// The token's TSTInfo and SignedData, from its DER (a ContentInfo).
export function readTimestampToken(token) {
  let signedData;
  try {
    signedData = readSignedData(token);
  } catch (err) {
    if (err instanceof CmsError) throw new TimestampError(`the time-stamp token ${err.message}`);
    throw err;
  }
  const { encapContentInfo } = signedData;
  if (encapContentInfo.eContentType !== OIDS.tstInfo || encapContentInfo.eContent === undefined) {
    throw new TimestampError('the time-stamp token holds no TSTInfo');
  }
  const content = Buffer.from(encapContentInfo.eContent.valueBlock.valueHexView);
  let tstInfo;
  try {
    tstInfo = pkijs.TSTInfo.fromBER(content);
  } catch (err) {
    throw new TimestampError(`the time-stamp token's TSTInfo does not parse (${err.message})`);
  }
  return {
    signedData,
    content,
    tstInfo,
    genTime: tstInfo.genTime,
    imprintAlgorithm: DIGESTS.get(tstInfo.messageImprint.hashAlgorithm.algorithmId) ?? null,
    imprint: Buffer.from(tstInfo.messageImprint.hashedMessage.valueBlock.valueHexView),
  };
}

// What keeps `token` from being a timestamp over SHA-256 `hash`, signed by
// the certificate it names: a reason, or null. Also returns that
// certificate's DER and the time.
export function timestampProblem(token, hash) {
  let read;
  try {
    read = readTimestampToken(token);
  } catch (err) {
    if (err instanceof TimestampError) return { problem: err.message, signer: null, genTime: null, certificates: [] };
    throw err;
  }
  const { signedData, content, genTime, imprintAlgorithm, imprint } = read;
  const result = { problem: null, signer: null, genTime, certificates: signedData.certificates ?? [] };
  if (imprintAlgorithm !== 'sha256' || !imprint.equals(hash)) {
    return { ...result, problem: 'the time-stamp token does not cover the signature value' };
  }
  if (signedData.signerInfos.length !== 1) return { ...result, problem: 'the time-stamp token has no single signer' };
  const [signer] = signedData.signerInfos;
  const cert = signerCertificate(signer, signedData.certificates);
  if (cert === null) return { ...result, problem: 'the time-stamp token does not carry its signer\'s certificate' };
  const problem = signerProblem(signer, content, new X509Certificate(cert).publicKey);
  return { ...result, signer: cert, problem: problem === null ? null : `the time-stamp token: ${problem}` };
}

// Asks the authority at `url` for a token over `hash` and checks the reply:
// granted, over this hash, with this nonce. Returns the token's DER.
export async function requestTimestamp(url, hash) {
  const nonce = randomBytes(8);
  let reply;
  // A second try when the connection broke: a server may close a kept-alive
  // connection just as the next request goes out on it.
  for (let attempt = 1; reply === undefined; ++attempt) {
    try {
      const response = await fetch(url, {
        method: 'POST',
        headers: { 'content-type': 'application/timestamp-query' },
        body: timestampRequest(hash, nonce),
        signal: AbortSignal.timeout(TIMEOUT_MS),
      });
      if (!response.ok) throw new TimestampError(`${url} answered HTTP ${response.status}`);
      reply = Buffer.from(await response.arrayBuffer());
    } catch (err) {
      if (err instanceof TimestampError) throw err;
      if (attempt < 2 && err.name !== 'TimeoutError') continue;
      throw new TimestampError(`the time-stamp authority ${url} did not answer (${err.cause?.message ?? err.message})`);
    }
  }
  let response;
  try {
    response = pkijs.TimeStampResp.fromBER(reply);
  } catch (err) {
    throw new TimestampError(`${url} did not answer with a time-stamp response (${err.message})`);
  }
  const status = response.status.status;
  if (status !== 0 && status !== 1) {
    const text = response.status.statusStrings?.map((s) => s.valueBlock.value).join('; ');
    throw new TimestampError(`${url} refused the time-stamp request (status ${status}${text ? `: ${text}` : ''})`);
  }
  if (response.timeStampToken === undefined) throw new TimestampError(`${url} granted no time-stamp token`);
  const token = Buffer.from(response.timeStampToken.toSchema().toBER(false));
  const { tstInfo, imprint } = readTimestampToken(token);
  if (!imprint.equals(hash)) throw new TimestampError(`${url} stamped another hash than the one asked`);
  const theirs = tstInfo.nonce === undefined ? null : Buffer.from(tstInfo.nonce.valueBlock.valueHexView);
  if (theirs === null || !stripZeros(theirs).equals(stripZeros(nonce))) {
    throw new TimestampError(`${url} answered another request (its nonce differs)`);
  }
  return token;
}

function stripZeros(bytes) {
  let i = 0;
  while (i < bytes.length - 1 && bytes[i] === 0) ++i;
  return bytes.subarray(i);
}
