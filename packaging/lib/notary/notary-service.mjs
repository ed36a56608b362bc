// Apple's notary service, through its REST API ("Notary API",
// "Submitting software for notarization over the web"):
//   POST /notary/v2/submissions {submissionName, sha256}
//        → data.id and data.attributes {awsAccessKeyId, awsSecretAccessKey,
//          awsSessionToken, bucket, object}: where to upload the zip;
//   GET  /notary/v2/submissions/{id} → data.attributes.status, one of
//        "In Progress", "Accepted", "Invalid", "Rejected";
//   GET  /notary/v2/submissions/{id}/logs → data.attributes.developerLogUrl,
//        the developer log: JSON whose "issues" name a path and a message.
// Errors come as {errors: [{status, code, title, detail}]}. Every request
// carries a fresh token (api-key.mjs), so a long wait never outlives one.

import { createHash } from 'node:crypto';
import * as fs from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';

import { notaryToken } from './api-key.mjs';
import { uploadFile } from './storage.mjs';

export const NOTARY_URL = 'https://appstoreconnect.apple.com';
export const SUBMISSIONS = '/notary/v2/submissions';
const REQUEST_MS = 60_000;
const DONE = new Set(['Accepted', 'Invalid', 'Rejected']);

export class NotaryError extends Error {}

// The URL of `path` at the service whose scheme and host are `base`.
export const serviceUrl = (base, path) => `${base.replace(/\/+$/, '')}${path}`;

function describeErrors(status, body) {
  const errors = Array.isArray(body?.errors) ? body.errors : [];
  const said = errors.map((e) => [e.code, e.title, e.detail].filter(Boolean).join(': ')).join('; ');
  const hint = status === 401 || status === 403
    ? ' (check the API key, its key ID and the issuer ID, and that the key may use the notary service)'
    : '';
  return `HTTP ${status}${said ? `: ${said}` : ''}${hint}`;
}

// One JSON request to the service; resolves to the parsed body.
async function call(apiKey, base, method, path, body) {
  const token = await notaryToken(apiKey);
  let res;
  try {
    res = await fetch(serviceUrl(base, path), {
      method,
      headers: { Authorization: `Bearer ${token}`, Accept: 'application/json', 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_MS),
      redirect: 'error',
    });
  } catch (err) {
    throw new NotaryError(`${method} ${path}: the notary service cannot be reached: ${err.cause?.message ?? err.message}`);
  }
  const text = await res.text();
  let json = null;
  try {
    json = text === '' ? null : JSON.parse(text);
  } catch {
    // Described below by its status.
  }
  if (!res.ok) throw new NotaryError(`${method} ${path}: the notary service answered ${describeErrors(res.status, json)}`);
  if (json === null || typeof json !== 'object') throw new NotaryError(`${method} ${path}: the notary service's answer is not JSON`);
  return json;
}

// The SHA-256 (hex) and size of `file`, read as a stream.
export async function fileDigest(file) {
  const hash = createHash('sha256');
  let size = 0;
  for await (const chunk of fs.createReadStream(file)) {
    hash.update(chunk);
    size += chunk.length;
  }
  return { sha256: hash.digest('hex'), size };
}

const minutes = (ms) => `${Math.floor(ms / 60000)}:${String(Math.floor((ms % 60000) / 1000)).padStart(2, '0')}`;
const megabytes = (n) => `${(n / 1048576).toFixed(1)} MB`;

// The issues of a developer log, one line each, path first.
export function logIssues(devLog) {
  const issues = Array.isArray(devLog?.issues) ? devLog.issues : [];
  return issues.map((i) => {
    const where = i.path || '(no path)';
    const arch = i.architecture ? ` [${i.architecture}]` : '';
    return `${where}${arch}: ${i.severity ?? 'issue'}: ${i.message ?? '(no message)'}`;
  });
}

// Submits the zip `zip` as `name`, uploads it and waits for the verdict.
// `apiKey` is readApiKey's; `notaryUrl`/`storageUrl` replace Apple's (tests);
// `waitMs` limits the wait for the verdict after the upload, polling every
// `pollMs`; `log` gets progress lines. Resolves to { id, status, summary,
// issues (lines) }; rejects with NotaryError when the service cannot be
// asked or gives no verdict in time.
export async function notarize({
  zip, name, apiKey, notaryUrl = NOTARY_URL, storageUrl = null, waitMs = 3_600_000, pollMs = 20_000,
  log = () => {}, sleep = delay, now = Date.now,
}) {
  const { sha256, size } = await fileDigest(zip);
  log(`submitting ${name} (${megabytes(size)}, SHA-256 ${sha256})`);
  const created = await call(apiKey, notaryUrl, 'POST', SUBMISSIONS, { submissionName: name, sha256 });
  const id = created.data?.id;
  const a = created.data?.attributes ?? {};
  for (const field of ['awsAccessKeyId', 'awsSecretAccessKey', 'awsSessionToken', 'bucket', 'object']) {
    if (typeof id !== 'string' || typeof a[field] !== 'string' || a[field] === '') {
      throw new NotaryError(`the notary service's answer to the submission has no ${typeof id !== 'string' ? 'id' : field}`);
    }
  }
  log(`submission ${id}: uploading ${megabytes(size)}`);
  let shown = 0;
  try {
    await uploadFile({
      file: zip, size, sha256, bucket: a.bucket, object: a.object, storageUrl,
      credentials: { accessKeyId: a.awsAccessKeyId, secretAccessKey: a.awsSecretAccessKey, sessionToken: a.awsSessionToken },
      progress: (sent) => {
        const tenth = Math.floor((sent / size) * 10);
        if (tenth > shown) {
          shown = tenth;
          log(`submission ${id}: uploaded ${tenth * 10}% (${megabytes(sent)})`);
        }
      },
    });
  } catch (err) {
    throw new NotaryError(`submission ${id}: ${err.message}`);
  }
  log(`submission ${id}: uploaded; waiting for the verdict (at most ${minutes(waitMs)})`);
  const start = now();
  let status;
  for (;;) {
    const answer = await call(apiKey, notaryUrl, 'GET', `${SUBMISSIONS}/${encodeURIComponent(id)}`);
    status = answer.data?.attributes?.status;
    if (DONE.has(status)) break;
    const elapsed = now() - start;
    if (elapsed >= waitMs) {
      throw new NotaryError(`submission ${id}: no verdict after ${minutes(elapsed)} (still "${status}"); ` +
        'the service goes on with it: wait longer with --notary-timeout, or ask about it later with this ID');
    }
    log(`submission ${id}: ${status ?? 'no status'} (${minutes(elapsed)})`);
    await sleep(Math.min(pollMs, Math.max(0, waitMs - elapsed)));
  }
  log(`submission ${id}: ${status}`);
  if (status === 'Accepted') return { id, status, summary: null, issues: [] };

  const logs = await call(apiKey, notaryUrl, 'GET', `${SUBMISSIONS}/${encodeURIComponent(id)}/logs`);
  const url = logs.data?.attributes?.developerLogUrl;
  if (typeof url !== 'string') return { id, status, summary: 'the service gave no developer log', issues: [] };
  let devLog;
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(REQUEST_MS) });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    devLog = await res.json();
  } catch (err) {
    return { id, status, summary: `the developer log could not be read: ${err.message}`, issues: [] };
  }
  return { id, status, summary: devLog.statusSummary ?? null, issues: logIssues(devLog) };
}
