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
import { lookupTicket } from './ticket-lookup.mjs';
import { ticketProblems } from './ticket.mjs';

export const STAPLED_TICKET = 'Contents/CodeResources';

// The main executable's { hashType, cdhash } of the bundle `app`.
export async function launcherHash(app) {
  const plist = parsePlist(await fsp.readFile(path.join(app, 'Contents', 'Info.plist')));
  const exe = plist.CFBundleExecutable;
  if (typeof exe !== 'string' || exe === '' || exe.includes('/')) throw new Error('Info.plist names no CFBundleExecutable');
  const file = path.join(app, 'Contents', 'MacOS', exe);
  try {
    return codeHash(await fsp.readFile(file));
  } catch (err) {
    throw new Error(`Contents/MacOS/${exe} ${err.message}`);
  }
}

// Fetches the ticket for the main executable of `app` from the lookup at
// `ticketUrl` and staples it. The notary service publishes a ticket shortly
// after its verdict, so a missing one is asked for again every `retryMs`
// until `waitMs` has passed. Resolves to { record, bytes }.
export async function stapleApp(app, { ticketUrl, waitMs = 300_000, retryMs = 10_000, log = () => {}, sleep = delay, now = Date.now }) {
  const hash = await launcherHash(app);
  const record = recordName(hash);
  const start = now();
  let ticket;
  for (;;) {
    ticket = await lookupTicket(hash, { url: ticketUrl });
    if (ticket !== null) break;
    if (now() - start >= waitMs) {
      throw new Error(`Apple's ticket lookup has no ticket ${record} after ${Math.round((now() - start) / 1000)} s`);
    }
    log(`no ticket ${record} yet; asking again in ${Math.round(retryMs / 1000)} s`);
    await sleep(retryMs);
  }
  const problems = ticketProblems(ticket, { ...hash, roots: null });
  if (problems.length > 0) throw new Error(`the ticket ${record} ${problems.join('; ')}`);
  const file = path.join(app, STAPLED_TICKET);
  const temporary = `${file}.${process.pid}.tmp`;
  await fsp.writeFile(temporary, ticket, { mode: 0o644 });
  await fsp.chmod(temporary, 0o644);
  await fsp.rename(temporary, file);
  return { record, bytes: ticket.length };
}
