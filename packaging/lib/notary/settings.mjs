// The settings of a notarization as its flags give them, checked once:
// how long to wait for the verdict and the ticket, how often to ask, and
// the stand-ins tests put in place of Apple's services. Pure, and free of
// the npm packages the notary's other modules need, so a front can refuse
// a bad value before anything is installed or built.

import { usageError } from '../shared/errors.mjs';

// A flag's seconds as milliseconds, `fallback` when it is not given.
function seconds(value, name, fallback) {
  if (value === undefined) return fallback;
  if (!/^\d+(\.\d+)?$/.test(value) || Number(value) <= 0) throw usageError(`${name} needs a number of seconds, not "${value}"`);
  return Number(value) * 1000;
}

function baseUrl(value, name) {
  if (value === undefined) return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    throw usageError(`${name} needs a URL, not "${value}"`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw usageError(`${name} needs an http or https URL`);
  return value;
}

// A submission ID as Apple gives them; anything else never reaches a URL.
export function checkSubmission(id, name) {
  if (id !== undefined && !/^[\w-]{1,100}$/.test(id)) {
    throw usageError(`${name} needs the ID of a submission, such as 2efe2717-52ef-43a5-96dc-0797e4ca1041, not "${id}"`);
  }
  return id ?? null;
}

// The settings from the flag values { 'notary-timeout', 'notary-poll',
// 'staple-timeout', 'notary-url', 'notary-storage-url', 'ticket-url' }, as
// parseArgs gives them: { waitMs, pollMs, stapleMs, notaryUrl, storageUrl,
// ticketUrl }, frozen. A URL not given is null: Apple's own.
export function notarySettings(values) {
  return Object.freeze({
    waitMs: seconds(values['notary-timeout'], '--notary-timeout', 3_600_000),
    pollMs: seconds(values['notary-poll'], '--notary-poll', 20_000),
    stapleMs: seconds(values['staple-timeout'], '--staple-timeout', 300_000),
    notaryUrl: baseUrl(values['notary-url'], '--notary-url'),
    storageUrl: baseUrl(values['notary-storage-url'], '--notary-storage-url'),
    ticketUrl: baseUrl(values['ticket-url'], '--ticket-url'),
  });
}
