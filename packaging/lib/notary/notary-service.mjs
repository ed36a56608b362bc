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
import { RETRIES, retryAfterMs, secondsText, TransientError, transientStatus, withRetries } from '../shared/retry.mjs';
import { uploadFile } from './storage.mjs';

export const NOTARY_URL = 'https://appstoreconnect.apple.com';
export const SUBMISSIONS = '/notary/v2/submissions';
const REQUEST_MS = 60_000;
const DONE = new Set(['Accepted', 'Invalid', 'Rejected']);

// A refusal or a failure of the service; `status` is the HTTP status, if any.
export class NotaryError extends Error {
  constructor(message, { status = null } = {}) {
    super(message);
    this.status = status;
  }
}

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

// One JSON request to the service; resolves to the parsed body. What may go
// better next time (no connection, a 5xx, a 429, a garbled answer) is a
// TransientError; a refusal is a NotaryError with its status.
async function callOnce(apiKey, base, method, path, body) {
  const token = await notaryToken(apiKey);
  let res;
  let text;
  try {
    res = await fetch(serviceUrl(base, path), {
      method,
      headers: { Authorization: `Bearer ${token}`, Accept: 'application/json', 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_MS),
      redirect: 'error',
    });
    text = await res.text();
  } catch (err) {
    throw new TransientError(`${method} ${path}: the notary service cannot be reached: ${err.cause?.message ?? err.message}`);
  }
  let json = null;
  try {
    json = text === '' ? null : JSON.parse(text);
  } catch {
    // Described below by its status.
  }
  if (!res.ok) {
    const message = `${method} ${path}: the notary service answered ${describeErrors(res.status, json)}`;
    if (transientStatus(res.status)) throw new TransientError(message, { retryAfterMs: retryAfterMs(res.headers.get('retry-after')) });
    throw new NotaryError(message, { status: res.status });
  }
  if (json === null || typeof json !== 'object') throw new TransientError(`${method} ${path}: the notary service's answer is not JSON`);
  return json;
}

// callOnce, with transient failures retried (retry.mjs).
const call = (apiKey, base, method, path, body, retry) =>
  withRetries(`${method} ${path}`, () => callOnce(apiKey, base, method, path, body), retry);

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

// The wait after the `n`th poll in a row that failed with `err`: the
// service's Retry-After if it gave one, else the poll interval, doubled for
// each failure in a row up to two minutes (or the interval, if longer).
function pollRetryMs(err, n, pollMs) {
  if (err.retryAfterMs !== null && err.retryAfterMs !== undefined) return Math.min(err.retryAfterMs, RETRIES.retryAfterCapMs);
  return Math.min(pollMs * 2 ** (n - 1), Math.max(pollMs, 120_000));
}

// Submits the zip `zip` as `name`, uploads it and waits for the verdict, or,
// given `submission` (an ID), only waits for that submission's verdict.
// `apiKey` is readApiKey's; `notaryUrl`/`storageUrl` replace Apple's (tests);
// `waitMs` limits the wait for the verdict after the upload, polling every
// `pollMs`; `log` gets progress lines; `onState(state, id)` hears
// "submitted" and "uploaded" as they happen. Transient failures are retried
// as `retry` ({ policy, sleep, now } of withRetries) allows; a poll that
// fails is asked again until the wait ends: only the verdict, a refused key
// (401, 403), an unknown submission (404) or the time limit ends it.
// Resolves to { id, status, summary, issues (lines) }; rejects with
// NotaryError or TransientError when the service cannot be asked or gives no
// verdict in time.
export async function notarize({
  zip, name, submission = null, apiKey, notaryUrl = NOTARY_URL, storageUrl = null, waitMs = 3_600_000, pollMs = 20_000,
  log = () => {}, onState = () => {}, sleep = delay, now = Date.now, policy = RETRIES,
}) {
  const retry = { policy, log, sleep, now };
  let id = submission;
  if (id === null) {
    const { sha256, size } = await fileDigest(zip);
    log(`submitting ${name} (${megabytes(size)}, SHA-256 ${sha256})`);
    const created = await call(apiKey, notaryUrl, 'POST', SUBMISSIONS, { submissionName: name, sha256 }, retry);
    id = created.data?.id;
    const a = created.data?.attributes ?? {};
    for (const field of ['awsAccessKeyId', 'awsSecretAccessKey', 'awsSessionToken', 'bucket', 'object']) {
      if (typeof id !== 'string' || typeof a[field] !== 'string' || a[field] === '') {
        throw new NotaryError(`the notary service's answer to the submission has no ${typeof id !== 'string' ? 'id' : field}`);
      }
    }
    onState('submitted', id);
    log(`submission ${id}: uploading ${megabytes(size)}`);
    let shown = 0;
    try {
      await withRetries(`submission ${id}: upload`, () => {
        shown = 0;
        return uploadFile({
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
      }, retry);
    } catch (err) {
      err.message = `submission ${id}: ${err.message}`;
      throw err;
    }
    onState('uploaded', id);
    log(`submission ${id}: uploaded; waiting for the verdict (at most ${minutes(waitMs)})`);
  } else {
    log(`submission ${id}: waiting for the verdict (at most ${minutes(waitMs)})`);
  }
  const statusPath = `${SUBMISSIONS}/${encodeURIComponent(id)}`;
  const start = now();
  let status;
  let failures = 0;
  for (;;) {
    let wait = pollMs;
    try {
      const answer = await callOnce(apiKey, notaryUrl, 'GET', statusPath);
      status = answer.data?.attributes?.status;
      failures = 0;
      if (DONE.has(status)) break;
    } catch (err) {
      if (err instanceof NotaryError && [401, 403, 404].includes(err.status)) {
        err.message = `submission ${id}: ${err.message}`;
        throw err;
      }
      if (!(err instanceof TransientError || err instanceof NotaryError)) throw err;
      wait = pollRetryMs(err, ++failures, pollMs);
      log(`submission ${id}: ${err.message}; asking again in ${secondsText(Math.min(wait, Math.max(0, waitMs - (now() - start))))}`);
    }
    const elapsed = now() - start;
    if (elapsed >= waitMs) {
      throw new NotaryError(`submission ${id}: no verdict after ${minutes(elapsed)} (${status ? `still "${status}"` : 'no answer'}); ` +
        'the service goes on with it');
    }
    if (failures === 0) log(`submission ${id}: ${status ?? 'no status'} (${minutes(elapsed)})`);
    await sleep(Math.min(wait, Math.max(0, waitMs - elapsed)));
  }
  log(`submission ${id}: ${status}`);
  if (status === 'Accepted') return { id, status, summary: null, issues: [] };

  const logs = await call(apiKey, notaryUrl, 'GET', `${statusPath}/logs`, undefined, retry);
  const url = logs.data?.attributes?.developerLogUrl;
  if (typeof url !== 'string') return { id, status, summary: 'the service gave no developer log', issues: [] };
  let devLog;
  try {
    devLog = await withRetries(`submission ${id}: developer log`, async () => {
      let res;
      try {
        res = await fetch(url, { signal: AbortSignal.timeout(REQUEST_MS) });
      } catch (err) {
        throw new TransientError(`cannot be reached: ${err.cause?.message ?? err.message}`);
      }
      if (transientStatus(res.status)) throw new TransientError(`HTTP ${res.status}`, { retryAfterMs: retryAfterMs(res.headers.get('retry-after')) });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return res.json();
    }, retry);
  } catch (err) {
    return { id, status, summary: `the developer log could not be read: ${err.message}`, issues: [] };
  }
  return { id, status, summary: devLog.statusSummary ?? null, issues: logIssues(devLog) };
}
