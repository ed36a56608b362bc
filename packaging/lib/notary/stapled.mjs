// The release check's view of a stapled ticket: the zip's
// Contents/CodeResources must be a ticket, signed as Apple signs them, that
// names the main executable's CDHash. Without one the app may still be
// notarized, but a Mac has to ask Apple for the ticket when it first opens
// the download, which needs the network.

import { codeHash } from './code-hash.mjs';
import { APPLE_ROOT_CA_G3, judgeTicket } from './ticket.mjs';

// { problems, notes } for the zip entries `ticket` (Contents/CodeResources,
// or undefined) and `main` (the main executable, or undefined). `trustRoots`
// (X509Certificate) are trusted besides Apple Root CA - G3 (tests only).
export function stapleFindings(ticket, main, { trustRoots = [] } = {}) {
  if (ticket === undefined) {
    return { problems: [], notes: ['not stapled: needs the network at first open (a Mac asks Apple for the ticket)'] };
  }
  if (ticket.type !== 'file') return { problems: ['is not a regular file, which is all macOS reads a ticket from'], notes: [] };
  if (main === undefined || main.type !== 'file') return { problems: ['cannot be checked: there is no main executable'], notes: [] };
  let hash;
  try {
    hash = codeHash(main.data);
  } catch (err) {
    return { problems: [`cannot be checked: the main executable ${err.message}`], notes: [] };
  }
  const { problems, ticket: read } = judgeTicket(ticket.data, { ...hash, roots: [APPLE_ROOT_CA_G3, ...trustRoots] });
  if (problems.length > 0) return { problems, notes: [] };
  return { problems: [], notes: [`stapled: a ticket that names the main executable's CDHash ${hash.cdhash.toString('hex')}, issued ${read.issued.toISOString()}`] };
}
