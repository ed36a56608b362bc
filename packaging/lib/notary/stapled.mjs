// The release check's view of a stapled ticket: the zip's
// Contents/CodeResources must be a ticket, signed as Apple signs them, that
// names the main executable's CDHash in each architecture the release
// serves (a Mac checks the one it runs). Without one the app may still be
// notarized, but a Mac has to ask Apple for the ticket when it first opens
// the download, which needs the network.

import { codeHash } from './code-hash.mjs';
import { APPLE_ROOT_CA_G3, judgeTicket } from './ticket.mjs';

// { problems, notes } for the zip entries `ticket` (Contents/CodeResources,
// or undefined) and `main` (the main executable, or undefined). `slices`
// are the architectures the release serves ("arm64", "x86_64"; by default
// the main executable's first); `trustRoots` (X509Certificate) are trusted
// besides Apple Root CA - G3 (tests only).
export function stapleFindings(ticket, main, { trustRoots = [], slices = [null] } = {}) {
  if (ticket === undefined) {
    return { problems: [], notes: ['not stapled: needs the network at first open (a Mac asks Apple for the ticket)'] };
  }
  if (ticket.type !== 'file') return { problems: ['is not a regular file, which is all macOS reads a ticket from'], notes: [] };
  if (main === undefined || main.type !== 'file') return { problems: ['cannot be checked: there is no main executable'], notes: [] };
  let hashes;
  try {
    hashes = slices.map((cpu) => ({ cpu, ...codeHash(main.data, cpu) }));
  } catch (err) {
    return { problems: [`cannot be checked: the main executable ${err.message}`], notes: [] };
  }
  const [first, ...others] = hashes;
  const { problems, ticket: read } = judgeTicket(ticket.data, { ...first, roots: [APPLE_ROOT_CA_G3, ...trustRoots] });
  for (const h of others) {
    if (read === null || read.hashes.some((t) => t.hashType === h.hashType && t.cdhash.equals(h.cdhash))) continue;
    problems.push(`does not name the main executable's ${h.cpu} CDHash ${h.hashType}/${h.cdhash.toString('hex')}: ` +
      `a Mac that runs ${h.cpu} code finds no ticket for it`);
  }
  if (problems.length > 0) return { problems, notes: [] };
  const named = hashes.length === 1 ? `CDHash ${first.cdhash.toString('hex')}`
    : `CDHashes ${hashes.map((h) => `${h.cdhash.toString('hex')} (${h.cpu})`).join(', ')}`;
  return { problems: [], notes: [`stapled: a ticket that names the main executable's ${named}, issued ${read.issued.toISOString()}`] };
}
