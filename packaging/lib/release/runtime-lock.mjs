// The Node.js runtime pinned in tools.lock.json: how close its line is to
// its end of life, whether a release may ship it, and which version of a
// line to pin next. Pure; the callers read the lock file and ask the
// registry.

import { inputError } from '../shared/errors.mjs';

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const DAY_MS = 86_400_000;

function utcDay(text) {
  const m = DATE.exec(text);
  if (!m) return null;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  // Date.UTC rolls 2029-02-30 over into March; a real date prints back as given.
  return new Date(ms).toISOString().slice(0, 10) === text ? ms : null;
}

export function isoDay(date) {
  return date.toISOString().slice(0, 10);
}

// Where `endOfLife` (YYYY-MM-DD, the last day the line is supported) stands
// on `today` (YYYY-MM-DD, UTC): { state, days }, state 'supported', 'ending'
// (less than a year left) or 'ended' (the date has passed); days until the
// date, negative once it has passed. Throws on a malformed date.
export function endOfLifeState(endOfLife, today) {
  const end = utcDay(endOfLife);
  const now = utcDay(today);
  if (end === null) throw new Error(`end-of-life date "${endOfLife}" is not a date YYYY-MM-DD`);
  if (now === null) throw new Error(`today "${today}" is not a date YYYY-MM-DD`);
  const days = Math.round((end - now) / DAY_MS);
  const d = new Date(now);
  // One calendar year on; 29 February becomes 1 March, as Date.UTC rolls it.
  const yearOn = Date.UTC(d.getUTCFullYear() + 1, d.getUTCMonth(), d.getUTCDate());
  if (end < now) return { state: 'ended', days };
  if (end < yearOn) return { state: 'ending', days };
  return { state: 'supported', days };
}

const HOW = 'move to the next LTS line: docs/releasing.md, "The runtime that ships"';

// The release's guard against an ageing runtime: whether the runtime `name`
// that the lock file `lockFile` (its parsed JSON `lock`) pins may ship on
// `today` (YYYY-MM-DD). Returns the warning to print (less than a year
// left, or past the date with `allowEol`), or null; throws a Refusal once
// the date has passed, naming it and the way out, or when the lock file
// says no date. A runtime past its end of life gets no security fixes, and
// every app built with it would carry that runtime.
export function runtimeEndOfLife(lock, lockFile, name, { today, allowEol = false }) {
  const entry = Object.hasOwn(lock ?? {}, name) ? lock[name] : undefined;
  if (!entry) throw inputError(`${lockFile} pins no ${name}`);
  if (typeof entry.endOfLife !== 'string') throw inputError(`${lockFile}: ${name} has no "endOfLife" date`);
  const runtime = `Node.js ${entry.version}`;
  let verdict;
  try {
    verdict = endOfLifeState(entry.endOfLife, today);
  } catch (err) {
    throw inputError(`${lockFile}: ${name}: ${err.message}`);
  }
  const { state, days } = verdict;
  if (state === 'ended' && !allowEol) {
    throw inputError(`the runtime ${runtime} reached its end of life on ${entry.endOfLife} and gets no security fixes; ` +
      `${HOW}, or pass --allow-eol-runtime to ship it anyway`);
  }
  if (state === 'ended') return `warning: shipping ${runtime}, past its end of life on ${entry.endOfLife} (--allow-eol-runtime)`;
  if (state === 'ending') {
    return `warning: the runtime ${runtime} reaches its end of life on ${entry.endOfLife}, ` +
      `in ${days} day${days === 1 ? '' : 's'}; ${HOW}`;
  }
  return null;
}

function versionParts(text) {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(text);
  return m && m.slice(1).map(Number);
}

// The newest release X.Y.Z of major `line` among `versions` (strings as npm
// lists them; pre-releases never count), or null.
export function newestOfLine(versions, line) {
  let best = null;
  for (const text of versions) {
    const parts = versionParts(text);
    if (!parts || parts[0] !== Number(line)) continue;
    if (best === null || parts[1] > best[1] || (parts[1] === best[1] && parts[2] > best[2])) best = parts;
  }
  return best && best.join('.');
}
