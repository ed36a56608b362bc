// Stapling: the ticket that Apple published for the app's main executable,
// written as it came into Contents/CodeResources. macOS reads a bundle's
// ticket from there (Security's notarization.cpp) and leaves that name out
// of the seal (bundlediskrep's adjustResources excludes "^CodeResources$"),
// so the signatures stay as they are. The sealed resources live in
// Contents/_CodeSignature/CodeResources, a different file.

import * as fsp from 'node:fs/promises';
import * as path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { parsePlist } from '../bundle/plist.mjs';
import { codeHash, recordName } from './code-hash.mjs';
import { secondsText, TransientError } from '../shared/retry.mjs';
import { lookupTicket } from './ticket-lookup.mjs';
import { ticketProblems } from './ticket.mjs';

export const STAPLED_TICKET = 'Contents/CodeResources';

// The main executable's { hashType, cdhash } of the bundle `app`: of the
// architecture its LSArchitecturePriority puts first (the ticket names every
// architecture's, so one lookup finds it).
export async function launcherHash(app) {
  const plist = parsePlist(await fsp.readFile(path.join(app, 'Contents', 'Info.plist')));
  const exe = plist.CFBundleExecutable;
  if (typeof exe !== 'string' || exe === '' || exe.includes('/')) throw new Error('Info.plist names no CFBundleExecutable');
  const first = Array.isArray(plist.LSArchitecturePriority) ? plist.LSArchitecturePriority[0] : undefined;
  const file = path.join(app, 'Contents', 'MacOS', exe);
  try {
    return codeHash(await fsp.readFile(file), typeof first === 'string' ? first : null);
  } catch (err) {
    throw new Error(`Contents/MacOS/${exe} ${err.message}`);
  }
}

// Where stapleApp writes the ticket before renaming it into place.
export const stapleTemporary = (app) => `${path.join(app, STAPLED_TICKET)}.${process.pid}.tmp`;

// Fetches the ticket for the main executable of `app` (whose hash is
// `hash`, or read from it) from the lookup at `ticketUrl` and staples it.
// The notary service publishes a ticket shortly after its verdict, so a
// missing one is asked for again every `retryMs`, and a lookup that fails
// for a moment (TransientError) after a growing wait, until `waitMs` has
// passed. Resolves to { stapled: true, record, bytes }, or, when no ticket
// could be had or it is not one this reader knows, { stapled: false,
// record, reason }: the app is notarized all the same, a Mac just asks
// Apple at first open.
export async function stapleApp(app, {
  ticketUrl, hash = null, waitMs = 300_000, retryMs = 10_000, log = () => {}, sleep = delay, now = Date.now,
}) {
  hash ??= await launcherHash(app);
  const record = recordName(hash);
  const start = now();
  let ticket;
  let failures = 0;
  let why;
  for (;;) {
    let wait = retryMs;
    try {
      ticket = await lookupTicket(hash, { url: ticketUrl });
      if (ticket !== null) break;
      failures = 0;
      why = `no ticket ${record} yet`;
    } catch (err) {
      if (!(err instanceof TransientError)) return { stapled: false, record, reason: err.message };
      ++failures;
      wait = err.retryAfterMs ?? Math.min(retryMs * 2 ** (failures - 1), Math.max(retryMs, 60_000));
      why = err.message;
    }
    const elapsed = now() - start;
    if (elapsed >= waitMs) {
      return { stapled: false, record, reason: `Apple's ticket lookup gave no ticket ${record} in ${secondsText(elapsed)} (last: ${why})` };
    }
    wait = Math.min(wait, waitMs - elapsed);
    log(`${why}; asking again in ${secondsText(wait)}`);
    await sleep(wait);
  }
  const problems = ticketProblems(ticket, { ...hash, roots: null });
  if (problems.length > 0) {
    return { stapled: false, record, reason: `the ticket ${record} is not one this tool can staple: it ${problems.join('; ')}` };
  }
  const file = path.join(app, STAPLED_TICKET);
  const temporary = stapleTemporary(app);
  await fsp.writeFile(temporary, ticket, { mode: 0o644 });
  await fsp.chmod(temporary, 0o644);
  await fsp.rename(temporary, file);
  return { stapled: true, record, bytes: ticket.length };
}
