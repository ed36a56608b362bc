#!/usr/bin/env node
// Usage: verify-release.mjs [--app NAME.app] [--arch ARCH] [--trust-root PEM] ZIP
// Checks a release zip the way a Mac judges a downloaded app before running
// it, a Mac of each architecture the release serves: --arch arm64 (Apple
// silicon), x64 (Intel) or universal (both); without it, those its main
// executable holds code for, which it names. One "Tavrin Ruziz.app" at the
// top (or the app --app names), an Info.plist that a property-list parser
// reads and whose CFBundleExecutable is an executable in Contents/MacOS (and,
// for our own release, whose LSArchitecturePriority names the target's
// architectures); for every Mach-O file inside: execute bits, macOS code for
// each architecture (an app file in a folder or package named for one, such
// as prebuilds/darwin-x64, for that one), no architecture needing a newer
// macOS than LSMinimumSystemVersion (arm64 code: 11.0 at least), only system
// libraries or ones inside the bundle, an embedded signature in every architecture
// whose page hashes and blobs match, and a vendor (CMS) signature, where
// there is one, that verifies over its CodeDirectory; for the main
// executable a signature of its own named CFBundleIdentifier that binds
// Info.plist, a requirement set and Contents/_CodeSignature/CodeResources;
// nothing unsealed at the top of the app or in _CodeSignature; and a
// CodeResources that seals, by its own rules, exactly the files, links and
// nested code on disk, as macOS compares them. Our own release must also
// hold the runtime, the application and its build stamp; another app named
// by --app is judged only as macOS judges it. Every check is recomputed
// from the zip's bytes. A zip whose main executable carries a Developer ID
// signature is judged as notarization and Gatekeeper judge one: every
// Mach-O file signed with the Developer ID, hardened runtime, one team, a
// secure timestamp, no get-task-allow, the chain ending at Apple Root CA.
// A ticket stapled in Contents/CodeResources must name the main
// executable's CDHash in each architecture and be signed by a signer that chains to Apple Root
// CA - G3; a Developer ID release without one passes with a note that a Mac
// needs the network at first open. --trust-root PEM trusts the certificates
// in PEM as roots besides Apple's, for both chains: for tests only, and it
// says so loudly.
// The zip is read as an attacker would write it: duplicate names and names
// a Mac holds as one (case, Unicode normalization), names macOS cannot hold,
// local headers that disagree with the central directory, entries that
// share bytes, bytes outside every entry, lying sizes, counts and end
// records, data descriptors, encryption and malformed Zip64 are refused,
// naming the entry. Each entry is inflated as a stream and hashed as it
// comes, on every core, keeping only what the judgement needs: the check's
// memory stays bounded whatever the zip holds.
// Exit status 0 when all holds, 1 otherwise, 2 bad usage.

import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { ZipError } from './lib/bundle/zip-format.mjs';
import { helpText } from './lib/shared/help-text.mjs';
import { pemCertificates } from './lib/signing/certificates.mjs';
import { verifyReleaseFile } from './lib/release/verify.mjs';
import { ARCHS, macTarget } from './lib/shared/target.mjs';

const USAGE = 'usage: verify-release.mjs [--app NAME.app] [--arch ARCH] [--trust-root PEM] ZIP';

// What a Mach-O file links, in the summary's words: the system's libraries,
// and by name those it finds inside the bundle.
function linksText({ system, bundled }) {
  const own = bundled.length === 0 ? null : bundled.length === 1 ? `${bundled[0]} from the bundle`
    : `${bundled.length} libraries from the bundle (${bundled.join(', ')})`;
  if (own === null) return system === 0 ? 'no libraries' : 'system libraries';
  return system === 0 ? `only ${own}` : `system libraries and ${own}`;
}

async function main(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv, allowPositionals: true, strict: true,
      options: {
        app: { type: 'string' }, arch: { type: 'string' }, 'trust-root': { type: 'string', multiple: true },
        help: { type: 'boolean', short: 'h' },
      },
    });
  } catch (err) {
    console.error(`verify-release: ${err.message}\n${USAGE}`);
    return 2;
  }
  const { values, positionals } = parsed;
  if (values.help) {
    process.stdout.write(helpText(import.meta.url));
    return 0;
  }
  if (positionals.length !== 1 || (values.app !== undefined && !/^[^/]+\.app$/.test(values.app))) {
    console.error(USAGE);
    return 2;
  }
  if (values.arch !== undefined && !ARCHS.includes(values.arch)) {
    console.error(`verify-release: --arch must be one of ${ARCHS.join(', ')}, not "${values.arch}"\n${USAGE}`);
    return 2;
  }
  const [zip] = positionals;
  const trustRoots = [];
  for (const file of values['trust-root'] ?? []) {
    let certs;
    try {
      certs = pemCertificates(fs.readFileSync(file, 'utf8')).map((der) => new X509Certificate(der));
    } catch (err) {
      console.error(`verify-release: --trust-root ${file}: ${err.message}`);
      return 2;
    }
    if (certs.length === 0) {
      console.error(`verify-release: --trust-root ${file} holds no PEM certificate`);
      return 2;
    }
    for (const cert of certs) {
      trustRoots.push(cert);
      console.error(`verify-release: WARNING: trusting "${cert.subject.replace(/\n/g, ', ')}" from ${file} as a root ` +
        "besides Apple's: for tests only, no Mac trusts it");
    }
  }
  const options = {
    trustRoots, ...(values.app === undefined ? {} : { app: values.app }),
    ...(values.arch === undefined ? {} : { target: macTarget(values.arch) }),
  };
  let verdict;
  try {
    verdict = await verifyReleaseFile(zip, options);
  } catch (err) {
    if (err.code === undefined && !(err instanceof ZipError)) throw err;
    console.error(`verify-release: ${zip}: ${err.message}`);
    return 1;
  }
  const { problems, machos, notes, target } = verdict;
  if (target !== null) {
    const why = values.arch === undefined ? ', as its main executable serves' : '';
    console.log(`verify-release: judged for ${target.macs} (${target.arch}${why})`);
  }
  for (const m of machos) {
    const signature = m.signed ? `${m.signer} signature holds` : 'signature does not hold';
    const cpus = m.cpus.join(' + ');
    console.log(`verify-release: ${m.name}: ${cpus}, macOS ${m.minos}, ${linksText(m.links)}, ${signature} (${m.bytes} bytes)`);
  }
  for (const note of notes) console.log(`verify-release: note: ${note}`);
  for (const p of problems) console.error(`verify-release: ${p}`);
  if (problems.length > 0) {
    console.error(`verify-release: ${zip}: ${problems.length} problem(s)`);
    return 1;
  }
  console.log(`verify-release: ${zip}: ok${trustRoots.length > 0 ? ' (under a test root, not Apple\'s)' : ''}`);
  return 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
