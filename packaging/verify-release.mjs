#!/usr/bin/env node
// Usage: verify-release.mjs ZIP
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
// the zip's bytes. Exit status 0 when all holds, 1 otherwise, 2 bad usage.

import * as fs from 'node:fs';
import { pathToFileURL } from 'node:url';

import { verifyRelease } from './lib/release/verify.mjs';

function main(argv) {
  if (argv.length !== 1 || argv[0].startsWith('-')) {
    console.error('usage: verify-release.mjs ZIP');
    return 2;
  }
  let buf;
  try {
    buf = fs.readFileSync(argv[0]);
  } catch (err) {
    console.error(`verify-release: ${argv[0]}: ${err.message}`);
    return 1;
  }
  const { problems, machos } = verifyRelease(buf);
  for (const m of machos) {
    const signature = m.signed ? `${m.signer} signature holds` : 'signature does not hold';
    console.log(`verify-release: ${m.name}: arm64, macOS ${m.minos}, system libraries, ${signature} (${m.bytes} bytes)`);
  }
  for (const p of problems) console.error(`verify-release: ${p}`);
  if (problems.length > 0) {
    console.error(`verify-release: ${argv[0]}: ${problems.length} problem(s)`);
    return 1;
  }
  console.log(`verify-release: ${argv[0]}: ok`);
  return 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = main(process.argv.slice(2));
}
