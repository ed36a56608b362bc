// Text in the developer's own files that has the form of a private key or of
// a well-known access token. Such a file stops the build unless an --include
// pattern names it: a key that reached a public download is spent whatever
// comes after, a warning scrolls past in a CI log, and naming the file once
// is all it takes to ship one on purpose (a localhost certificate's key,
// say). Installed packages are not read: they are public already.
//
// Only forms that are rare by chance are looked for: a whole PEM block (its
// BEGIN line alone is in every TLS library, as a constant), tokens whose
// prefix their issuer chose to be recognised. The secret itself is never
// repeated: a finding names the file, the kind and the line.

import * as fs from 'node:fs';

import { printable } from '../shared/mac-names.mjs';

// A line break as a file holds it, or as a JSON string does ("\n").
const BREAK = String.raw`(?:\r?\n|(?:\\r)?\\n)`;
const FORMS = [
  { what: 'a private key', re: new RegExp(String.raw`-----BEGIN ((?:[A-Z0-9]+ )*)PRIVATE KEY( BLOCK)?-----${BREAK}` +
    String.raw`(?:[A-Za-z0-9+/=:, -]*${BREAK}){1,400}?-----END \1PRIVATE KEY`, 'g') },
  { what: 'a PuTTY private key', re: /PuTTY-User-Key-File-\d+: /g },
  { what: 'an npm access token', re: /\bnpm_[A-Za-z0-9]{36}\b/g },
  { what: 'a GitHub token', re: /\b(?:gh[pousr]_[A-Za-z0-9]{36,255}|github_pat_[A-Za-z0-9_]{82})\b/g },
  { what: 'a GitLab token', re: /\bglpat-[A-Za-z0-9_-]{20,}\b/g },
  // Amazon's documentation spells its examples with EXAMPLE.
  { what: 'an AWS access key', re: /\b(?:AKIA|ASIA)(?![A-Z2-7]*EXAMPLE)[A-Z2-7]{16}\b/g },
  { what: 'a Slack token', re: /\bxox[abposr]-[A-Za-z0-9-]{10,}\b/g },
  { what: 'a Stripe secret key', re: /\b[rs]k_live_[A-Za-z0-9]{24,}\b/g },
  { what: 'an OpenAI key', re: /\bsk-[A-Za-z0-9_-]{8,}T3BlbkFJ[A-Za-z0-9_-]{8,}\b/g },
  { what: 'an Anthropic key', re: /\bsk-ant-[a-z]+\d\d-[A-Za-z0-9_-]{80,}\b/g },
];

const CHUNK = 1 << 20;
// Enough of the previous chunk to hold any form whole across the cut.
const OVERLAP = 64 * 1024;

// The findings in one file: [{ what, line }], one per kind, first line.
export function secretsIn(file) {
  const found = new Map();
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  try {
    const buf = Buffer.alloc(OVERLAP + CHUNK);
    let carried = 0;
    let lineOfCarry = 1;
    for (;;) {
      const read = fs.readSync(fd, buf, carried, CHUNK, null);
      const text = buf.toString('latin1', 0, carried + read);
      for (const { what, re } of FORMS) {
        if (found.has(what)) continue;
        re.lastIndex = 0;
        const m = re.exec(text);
        if (m !== null) found.set(what, lineOfCarry + countLines(text, 0, m.index));
      }
      if (read === 0) break;
      const keep = Math.min(OVERLAP, carried + read);
      lineOfCarry += countLines(text, 0, text.length - keep);
      buf.copy(buf, 0, carried + read - keep, carried + read);
      carried = keep;
    }
  } finally {
    fs.closeSync(fd);
  }
  return [...found].map(([what, line]) => ({ what, line }));
}

function countLines(text, from, to) {
  let n = 0;
  for (let i = text.indexOf('\n', from); i !== -1 && i < to; i = text.indexOf('\n', i + 1)) ++n;
  return n;
}

// The refusal lines for the developer's own files of `entries` (those no
// --include pattern names: `included(rel)`).
export function secretTextProblems(entries, included) {
  const problems = [];
  for (const e of entries) {
    if (e.type !== 'file' || e.registry || included(e.rel)) continue;
    const found = secretsIn(e.source);
    if (found.length === 0) continue;
    const where = found.map((f) => `${f.what} (line ${f.line})`).join(' and ');
    const name = printable(e.rel);
    const pattern = `${e.rel.includes('/') ? '' : '/'}${name}`;
    problems.push(`${name} holds what looks like ${where}, which would be public in the download: remove it, ` +
      `leave the file out with --exclude ${pattern}, or, if it is meant to ship, --include ${pattern} ships it as it is`);
  }
  return problems;
}
