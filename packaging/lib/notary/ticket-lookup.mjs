// Apple's public ticket lookup: the CloudKit public database of the
// container com.apple.gk.ticket-delivery, asked without credentials
// (what `stapler staple -v` shows it asking). A lookup of the record
// "2/<hash type>/<CDHash hex>" answers {records: [{recordName, recordType
// "DeveloperIDTicket", fields: {signedTicket: {type "BYTES", value:
// base64}}}]}, or a record with serverErrorCode "NOT_FOUND" while there is
// no ticket (not notarized, or not yet published).

import { recordName } from './code-hash.mjs';

export const TICKET_LOOKUP_URL =
  'https://api.apple-cloudkit.com/database/1/com.apple.gk.ticket-delivery/production/public/records/lookup';
const REQUEST_MS = 60_000;

// The ticket for `hash` ({ hashType, cdhash }) as bytes, or null when the
// lookup has none. Rejects when the lookup cannot be asked or answers
// something else.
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
    throw new Error(`the ticket lookup cannot be reached: ${err.cause?.message ?? err.message}`);
  }
  if (!res.ok) throw new Error(`the ticket lookup answered HTTP ${res.status} for ${name}`);
  let body;
  try {
    body = await res.json();
  } catch {
    throw new Error(`the ticket lookup's answer for ${name} is not JSON`);
  }
  const record = Array.isArray(body?.records) ? body.records.find((r) => r?.recordName === name) : undefined;
  if (record === undefined) throw new Error(`the ticket lookup's answer has no record ${name}`);
  if (record.serverErrorCode === 'NOT_FOUND') return null;
  if (record.serverErrorCode) throw new Error(`the ticket lookup refused ${name}: ${record.serverErrorCode}${record.reason ? ` (${record.reason})` : ''}`);
  const value = record.fields?.signedTicket?.value;
  if (typeof value !== 'string' || !/^[A-Za-z0-9+/]+=*$/.test(value)) {
    throw new Error(`the ticket lookup's record ${name} holds no signedTicket`);
  }
  return Buffer.from(value, 'base64');
}
