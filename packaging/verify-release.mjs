#!/usr/bin/env node
// Usage: verify-release.mjs [--trust-root PEM] ZIP
// Checks a release zip the way an arm64 Mac judges a downloaded app before
// running it: one "Tavrin Ruziz.app" at the top, an Info.plist that a
// property-list parser reads and whose CFBundleExecutable is an executable in
// Contents/MacOS; for every Mach-O file inside: execute bits, arm64 code for
// macOS, no newer macOS than LSMinimumSystemVersion, only system libraries or
// ones inside the bundle, an embedded signature whose page hashes and blobs
// match, and a vendor (CMS) signature, where there is one, that verifies over
// its CodeDirectory; for the main executable a signature of its own named
// CFBundleIdentifier that binds Info.plist, a requirement set and
// Contents/_CodeSignature/CodeResources; and a CodeResources that seals, by
// its own rules, exactly the files on disk. Every check is recomputed from
// the zip's bytes. A ticket stapled in Contents/CodeResources must name the
// main executable's CDHash and be signed by a signer that chains to Apple
// Root CA - G3; without one the zip passes with a note that a Mac needs the
// network at first open. --trust-root PEM replaces Apple's roots with the
// certificates in PEM: for tests only, and it says so.
// Exit status 0 when all holds, 1 otherwise, 2 bad usage.

import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { verifyRelease } from './lib/release/verify.mjs';

function main(argv) {
  let values;
  let positionals;
  try {
    ({ values, positionals } = parseArgs({ args: argv, options: { 'trust-root': { type: 'string' } }, allowPositionals: true }));
    if (positionals.length !== 1) throw new Error('give one ZIP');
  } catch {
    console.error('usage: verify-release.mjs [--trust-root PEM] ZIP');
    return 2;
  }
  const zipPath = positionals[0];
  let trustRoots = null;
  if (values['trust-root'] !== undefined) {
    try {
      const pem = fs.readFileSync(values['trust-root'], 'utf8');
      trustRoots = [...pem.matchAll(/-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/g)].map((m) => new X509Certificate(m[0]));
      if (trustRoots.length === 0) throw new Error('holds no certificate');
    } catch (err) {
      console.error(`verify-release: --trust-root ${values['trust-root']}: ${err.message}`);
      return 2;
    }
    console.error(`verify-release: WARNING: trusting ${values['trust-root']} in place of Apple's roots: a test setup, not a release check`);
  }
  let buf;
  try {
    buf = fs.readFileSync(zipPath);
  } catch (err) {
    console.error(`verify-release: ${zipPath}: ${err.message}`);
    return 1;
  }
  const { problems, notes, machos } = verifyRelease(buf, { trustRoots });
  for (const m of machos) {
    const signature = m.signed ? `${m.signer} signature holds` : 'signature does not hold';
    console.log(`verify-release: ${m.name}: arm64, macOS ${m.minos}, system libraries, ${signature} (${m.bytes} bytes)`);
  }
  for (const n of notes) console.log(`verify-release: note: ${n}`);
  for (const p of problems) console.error(`verify-release: ${p}`);
  if (problems.length > 0) {
    console.error(`verify-release: ${zipPath}: ${problems.length} problem(s)`);
    return 1;
  }
  console.log(`verify-release: ${zipPath}: ok`);
  return 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = main(process.argv.slice(2));
}
