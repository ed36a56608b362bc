// AWS Signature Version 4 recomputed from a received request, as the
// storage does it, written from AWS's description of the algorithm and
// apart from the signer the release uses (the aws4 package), so that each
// checks the other. Both are held to AWS's published examples in
// notary.test.mjs.

import { createHash, createHmac, timingSafeEqual } from 'node:crypto';

const hmac = (key, text) => createHmac('sha256', key).update(text, 'utf8').digest();
const hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

// RFC 3986 encoding of one path segment or query part.
const encode = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

// The canonical URI of `rawPath` (as sent): for S3 each segment once
// encoded, as the storage decodes and re-encodes it; for other services each
// segment encoded again after normalizing.
function canonicalUri(rawPath, service) {
  const segments = rawPath.split('/').map((s) => encode(decodeURIComponent(s)));
  if (service === 's3') return segments.join('/') || '/';
  return segments.map(encode).join('/') || '/';
}

function canonicalQuery(query) {
  if (!query) return '';
  return query.split('&').filter(Boolean).map((pair) => {
    const [k, v = ''] = pair.split('=');
    return [encode(decodeURIComponent(k)), encode(decodeURIComponent(v))];
  }).sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : 1) : (a[0] < b[0] ? -1 : 1)))
    .map(([k, v]) => `${k}=${v}`).join('&');
}

// The signature of a request { method, path (raw, may hold ?query), headers
// (name → value), signedHeaders (lowercase names), payloadHash } for
// { secretAccessKey, date (YYYYMMDD'T'HHMMSS'Z'), region, service }.
export function sigV4Signature({ method, path, headers, signedHeaders, payloadHash }, { secretAccessKey, date, region, service }) {
  const [rawPath, query] = path.split('?');
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v)]));
  const canonicalHeaders = signedHeaders.map((h) => `${h}:${(lower[h] ?? '').trim().replace(/\s+/g, ' ')}\n`).join('');
  const canonicalRequest = [method, canonicalUri(rawPath, service), canonicalQuery(query), canonicalHeaders,
    signedHeaders.join(';'), payloadHash].join('\n');
  const scope = `${date.slice(0, 8)}/${region}/${service}/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', date, scope, hex(canonicalRequest)].join('\n');
  const key = ['aws4_request'].reduce(hmac, hmac(hmac(hmac(`AWS4${secretAccessKey}`, date.slice(0, 8)), region), service));
  return hmac(key, stringToSign).toString('hex');
}

// Whether the received request { method, url, headers (node's, lowercase) }
// with body digest `bodySha256` (hex) is signed by `credentials`
// { accessKeyId, secretAccessKey, sessionToken } for `region` and `service`
// within `skewMs` of `now`. Resolves to null, or the reason it is not.
export function sigV4Problem(req, bodySha256, credentials, { region, service, now = Date.now(), skewMs = 15 * 60_000 }) {
  const auth = req.headers.authorization ?? '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (m === null) return 'no Signature V4 Authorization header';
  const [, accessKeyId, day, scopeRegion, scopeService, signed, signature] = m;
  if (accessKeyId !== credentials.accessKeyId) return `signed with access key ${accessKeyId}, which this storage did not issue`;
  if (scopeRegion !== region || scopeService !== service) return `signed for ${scopeRegion}/${scopeService}, not ${region}/${service}`;
  const date = req.headers['x-amz-date'] ?? '';
  if (!/^\d{8}T\d{6}Z$/.test(date) || date.slice(0, 8) !== day) return `X-Amz-Date "${date}" does not match the scope's day ${day}`;
  const when = Date.parse(`${date.slice(0, 4)}-${date.slice(4, 6)}-${date.slice(6, 8)}T${date.slice(9, 11)}:${date.slice(11, 13)}:${date.slice(13, 15)}Z`);
  if (Math.abs(now - when) > skewMs) return `signed at ${date}, too far from now`;
  const signedHeaders = signed.split(';');
  for (const must of ['host', 'x-amz-content-sha256', 'x-amz-date', ...(credentials.sessionToken ? ['x-amz-security-token'] : [])]) {
    if (!signedHeaders.includes(must)) return `the signature does not cover ${must}`;
  }
  if (credentials.sessionToken && req.headers['x-amz-security-token'] !== credentials.sessionToken) return 'the session token is not the one issued';
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (payloadHash !== bodySha256) return 'the body is not the one whose SHA-256 was signed';
  const want = sigV4Signature({ method: req.method, path: req.url, headers: req.headers, signedHeaders, payloadHash },
    { secretAccessKey: credentials.secretAccessKey, date, region, service });
  if (!timingSafeEqual(Buffer.from(want, 'hex'), Buffer.from(signature, 'hex'))) return 'SignatureDoesNotMatch';
  return null;
}
