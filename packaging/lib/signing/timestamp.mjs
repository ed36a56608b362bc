// The secure timestamp of a code signature: an RFC 3161 time-stamp token
// over the SHA-256 of the CMS signature value, asked of a time-stamp
// authority over HTTP (Apple's by default, as codesign asks it) and read
// back for the judge. pkijs lays out the request and reads the reply.

import { randomBytes, X509Certificate } from 'node:crypto';
import { setTimeout as delay } from 'node:timers/promises';

import * as asn1js from 'asn1js';
import * as pkijs from 'pkijs';

import { buildChain, describeCertificate, OID, validAt } from './certificates.mjs';
import { DIGEST_OID, DIGESTS, OIDS, readSignedData, signerCertificate, signerProblem, CmsError } from './cms.mjs';
import { retryAfterMs } from '../shared/retry.mjs';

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

// What keeps `token` from being a secure timestamp over SHA-256 `hash`
// that a Mac trusts: it covers the hash, its signer signed it, that signer
// is for time-stamping and chains, through the token's certificates and
// `pool` (descriptions), to a root whose fingerprint is among `trusted`,
// and each certificate of that chain was valid at the time the token
// states. The signer checks each token with this before writing it, the
// release check each one it finds. Returns { problems, time }.
export function timestampVerdict(token, hash, { trusted, pool = [] }) {
  const { problem, signer, genTime, certificates } = timestampProblem(token, hash);
  if (problem !== null) return { problems: [problem], time: null };
  const tsa = describeCertificate(signer);
  const problems = [];
  if (!tsa.eku.includes(OID.timeStamping)) {
    problems.push(`the time-stamp token is signed by "${tsa.commonName}", which is not for time-stamping`);
  }
  const carried = certificates.map((c) => describeCertificate(Buffer.from(c.toSchema().toBER(false))));
  const { chain, missing } = buildChain(tsa, [...carried, ...pool]);
  if (missing !== null) {
    problems.push(`the time-stamp token's certificate chain stops at "${missing}", whose certificate it does not carry`);
  } else if (!trusted.includes(chain.at(-1).fingerprint256)) {
    problems.push(`the time-stamp token's certificate chain ends at "${chain.at(-1).commonName}", not at a trusted root`);
  } else {
    const expired = chain.find((c) => !validAt(c, genTime));
    if (expired !== undefined) {
      problems.push(`the time-stamp token's "${expired.commonName}" was not valid at ${genTime.toISOString()}`);
    }
  }
  return { problems, time: genTime };
}

// How the signer asks an authority, made once for a build:
//   url         the authority (Apple's by default)
//   trusted     SHA-256 fingerprints of the roots its tokens must chain to
//   pool        certificates (descriptions) a chain may pass through besides
//               the token's own: those the signature itself carries
//   attempts    tries of one request, the first included, when the
//               authority fails in a way that may pass (no answer, HTTP 5xx
//               or 429)
//   deadlineMs  no try starts later than this after the first
//   sleep, now  the clock, replaceable in tests
//   onRetry     called with one line before each retry
export function timestampAuthority({
  url = APPLE_TIMESTAMP_URL, trusted, pool = [], attempts = 4, deadlineMs = 120_000,
  sleep = delay, now = Date.now, onRetry = () => {},
}) {
  if (!Array.isArray(trusted)) throw new TypeError('timestampAuthority needs the trusted roots');
  return Object.freeze({ url, trusted, pool, attempts, deadlineMs, sleep, now, onRetry });
}

// Backoff: 1, 2, 4 s..., or longer when the authority asks for it with
// Retry-After, never more than MAX_WAIT_MS.
const BASE_WAIT_MS = 1000;
const MAX_WAIT_MS = 30_000;

// One POST of `body`; resolves to the reply's bytes, or rejects with
// TimestampError: transient when another try may succeed.
async function post(url, body, timeoutMs, now) {
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/timestamp-query' },
      body,
      signal: AbortSignal.timeout(timeoutMs),
    });
    if (response.ok) return Buffer.from(await response.arrayBuffer());
  } catch (err) {
    const why = err.name === 'TimeoutError' ? `no answer within ${Math.round(timeoutMs / 1000)} s` : (err.cause?.message ?? err.message);
    throw Object.assign(new TimestampError(`did not answer (${why})`), { transient: true });
  }
  await response.arrayBuffer().catch(() => {});
  const { status } = response;
  throw Object.assign(new TimestampError(`answered HTTP ${status}`), {
    transient: status >= 500 || status === 429, waitMs: retryAfterMs(response.headers.get('retry-after'), now()) ?? 0,
  });
}

// Asks `authority` (timestampAuthority) for a token over `hash` and checks
// the reply before anyone uses it: granted, over this hash, with this
// nonce, and a token timestampVerdict accepts. Returns the token's DER.
export async function requestTimestamp(authority, hash) {
  const { url, attempts, deadlineMs, sleep, now, onRetry } = authority;
  const nonce = randomBytes(8);
  const body = timestampRequest(hash, nonce);
  const deadline = now() + deadlineMs;
  let reply;
  for (let attempt = 1; reply === undefined; ++attempt) {
    try {
      reply = await post(url, body, Math.max(1000, Math.min(TIMEOUT_MS, deadline - now())), now);
    } catch (err) {
      if (!(err instanceof TimestampError)) throw err;
      const wait = Math.min(MAX_WAIT_MS, Math.max(BASE_WAIT_MS * 2 ** (attempt - 1), err.waitMs ?? 0));
      if (!err.transient || attempt >= attempts || now() + wait >= deadline) {
        const tries = attempt > 1 ? ` (${attempt} tries)` : '';
        throw new TimestampError(`the time-stamp authority ${url} ${err.message}${tries}`);
      }
      onRetry(`the time-stamp authority ${url} ${err.message}; asking again in ${wait / 1000} s (try ${attempt + 1} of ${attempts})`);
      await sleep(wait);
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
  let read;
  try {
    read = readTimestampToken(token);
  } catch (err) {
    if (err instanceof TimestampError) throw new TimestampError(`${url} answered with a token that does not hold: ${err.message}`);
    throw err;
  }
  if (!read.imprint.equals(hash)) throw new TimestampError(`${url} stamped another hash than the one asked`);
  const theirs = read.tstInfo.nonce === undefined ? null : Buffer.from(read.tstInfo.nonce.valueBlock.valueHexView);
  if (theirs === null || !stripZeros(theirs).equals(stripZeros(nonce))) {
    throw new TimestampError(`${url} answered another request (its nonce differs)`);
  }
  const { problems } = timestampVerdict(token, hash, authority);
  if (problems.length > 0) throw new TimestampError(`${url} answered with a token that does not hold: ${problems.join('; ')}`);
  return token;
}

function stripZeros(bytes) {
  let i = 0;
  while (i < bytes.length - 1 && bytes[i] === 0) ++i;
  return bytes.subarray(i);
}
