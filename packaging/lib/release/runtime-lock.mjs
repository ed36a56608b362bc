// The Node.js runtime pinned in tools.lock.json: how close its line is to
// its end of life, and which version of a line to pin next. Pure; the
// callers read the lock file and ask the registry.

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
