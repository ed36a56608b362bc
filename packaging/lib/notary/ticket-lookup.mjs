// Apple's public ticket lookup: the CloudKit public database of the
// container com.apple.gk.ticket-delivery, asked without credentials
// (what `stapler staple -v` shows it asking). A lookup of the record
// "2/<hash type>/<CDHash hex>" answers {records: [{recordName, recordType
// "DeveloperIDTicket", fields: {signedTicket: {type "BYTES", value:
// base64}}}]}, or a record with serverErrorCode "NOT_FOUND" while there is
// no ticket (not notarized, or not yet published).

import { recordName } from './code-hash.mjs';
import { retryAfterMs, TransientError, transientStatus } from '../shared/retry.mjs';

export const TICKET_LOOKUP_URL =
  'https://api.apple-cloudkit.com/database/1/com.apple.gk.ticket-delivery/production/public/records/lookup';
const REQUEST_MS = 60_000;
// CloudKit's codes for a record it could not serve this time.
const BUSY = new Set(['THROTTLED', 'TRY_AGAIN_LATER', 'INTERNAL_ERROR', 'SERVICE_UNAVAILABLE', 'ZONE_BUSY']);

// The ticket for `hash` ({ hashType, cdhash }) as bytes, or null when the
// lookup has none. Rejects with a TransientError when the lookup cannot be
// reached or is busy, with an Error when it answers something else.
export async function lookupTicket(hash, { url = TICKET_LOOKUP_URL } = {}) {
  const name = recordName(hash);
  let res;
  try {
    res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ records: [{ recordName: name }] }),
      signal: AbortSignal.timeout(REQUEST_MS),
      redirect: 'error',
    });
  } catch (err) {
    throw new TransientError(`the ticket lookup cannot be reached: ${err.cause?.message ?? err.message}`);
  }
  if (!res.ok) {
    const said = `the ticket lookup answered HTTP ${res.status} for ${name}`;
    if (transientStatus(res.status)) throw new TransientError(said, { retryAfterMs: retryAfterMs(res.headers.get('retry-after')) });
    throw new Error(said);
  }
  let body;
  try {
    body = await res.json();
  } catch {
    throw new TransientError(`the ticket lookup's answer for ${name} is not JSON`);
  }
  const record = Array.isArray(body?.records) ? body.records.find((r) => r?.recordName === name) : undefined;
  if (record === undefined) throw new Error(`the ticket lookup's answer has no record ${name}`);
  if (record.serverErrorCode === 'NOT_FOUND') return null;
  if (BUSY.has(record.serverErrorCode)) {
    const after = Number.isFinite(record.retryAfter) ? record.retryAfter * 1000 : null;
    throw new TransientError(`the ticket lookup is busy: ${record.serverErrorCode}`, { retryAfterMs: after });
  }
  if (record.serverErrorCode) throw new Error(`the ticket lookup refused ${name}: ${record.serverErrorCode}${record.reason ? ` (${record.reason})` : ''}`);
  const value = record.fields?.signedTicket?.value;
  if (typeof value !== 'string' || !/^[A-Za-z0-9+/]+=*$/.test(value)) {
    throw new Error(`the ticket lookup's record ${name} holds no signedTicket`);
  }
  return Buffer.from(value, 'base64');
}
