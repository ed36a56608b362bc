// Retrying what a service of Apple's fails at for a moment: a connection that
// drops or times out, a 5xx, a 429. Anything else (a refused key, a bad
// request, an unknown submission) would fail the same way again, so it is
// thrown at once. Every retry is bounded in count and in time, and the wait
// before it grows: two seconds, then twice as long each time, at most a
// minute, unless the service names its own wait in Retry-After, which is
// honoured up to a cap.

import { setTimeout as delay } from 'node:timers/promises';

export const RETRIES = Object.freeze({ attempts: 6, totalMs: 5 * 60_000, firstMs: 2_000, capMs: 60_000, retryAfterCapMs: 120_000 });

// A failure worth another try; `retryAfterMs` is the server's wish, or null.
export class TransientError extends Error {
  constructor(message, { retryAfterMs = null } = {}) {
    super(message);
    this.retryAfterMs = retryAfterMs;
  }
}

// Whether an HTTP status is one to try again after.
export const transientStatus = (status) => status >= 500 || status === 429 || status === 408;

// A Retry-After header (seconds, or an HTTP date) in milliseconds, or null.
export function retryAfterMs(value, now = Date.now()) {
  if (typeof value !== 'string' || value.trim() === '') return null;
  if (/^\s*\d+\s*$/.test(value)) return Number(value) * 1000;
  const at = Date.parse(value);
  return Number.isNaN(at) ? null : Math.max(0, at - now);
}

// The wait before retry number `n` (1 for the first) after `err`.
export function retryWaitMs(err, n, policy = RETRIES) {
  if (err?.retryAfterMs !== null && err?.retryAfterMs !== undefined) return Math.min(err.retryAfterMs, policy.retryAfterCapMs);
  return Math.min(policy.capMs, policy.firstMs * 2 ** (n - 1));
}

export const secondsText = (ms) => `${Math.round(ms / 100) / 10} s`;

// The result of `attempt()`, tried again after each TransientError while
// `policy` allows: at most `attempts` tries, no wait that would end past
// `totalMs` after the first. `what` names the request in the progress line
// each retry gets through `log`. The last failure is thrown, saying how
// often it was tried.
export async function withRetries(what, attempt, { policy = RETRIES, log = () => {}, sleep = delay, now = Date.now } = {}) {
  const start = now();
  for (let n = 1; ; ++n) {
    try {
      return await attempt();
    } catch (err) {
      if (!(err instanceof TransientError)) throw err;
      const wait = retryWaitMs(err, n, policy);
      if (n >= policy.attempts || now() - start + wait > policy.totalMs) {
        err.message = `${err.message} (tried ${n} time${n === 1 ? '' : 's'} in ${secondsText(now() - start)})`;
        throw err;
      }
      log(`${what}: ${err.message}; trying again in ${secondsText(wait)} (${n + 1} of at most ${policy.attempts})`);
      await sleep(wait);
    }
  }
}
