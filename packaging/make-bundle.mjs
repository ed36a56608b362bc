#!/usr/bin/env node
// Assembles "Tavrin Ruziz.app" from the launcher, a Node.js runtime and the
// desktop application folder. This is the command-line front; each job lives
// in its own module under lib/.

import * as fs from 'node:fs';
import { pathToFileURL } from 'node:url';

import { build, removeLeftovers } from './lib/assemble.mjs';
import { developerIdentity, trustRootWarnings } from './lib/inputs.mjs';
import { Refusal } from './lib/bundle/layout.mjs';
import { parseOptions, USAGE } from './lib/options.mjs';

export { BUNDLE_NAME, DISPLAY_NAME, EXECUTABLE_NAME, STAMP_PATH } from './lib/bundle/layout.mjs';
export { renderInfoPlist } from './lib/bundle/info-plist.mjs';
export { xmlEscape } from './lib/bundle/plist.mjs';
export { parseOptions } from './lib/options.mjs';
export { payloadDigest, renderStamp, STAMP_FORMAT } from './lib/bundle/stamp.mjs';

const SIGNAL_STATUS = { SIGINT: 130, SIGTERM: 143 };

// `warn` takes lines that belong on standard error at once (retries,
// warnings about test settings); `log` the builder's report.
export async function main(argv, { env = process.env, log = (line) => console.log(line), warn = (line) => console.error(line) } = {}) {
  // A signal ends the build where it stands: what it made goes, and the
  // status says which signal it was. Caught from the start, so that no
  // synchronous step (the runtime's check, which writes temporary files)
  // is cut short before its own cleanup.
  const leftovers = new Set();
  const onSignal = (signal) => {
    removeLeftovers(leftovers);
    console.error(`make-bundle: stopped by ${signal}; nothing of the unfinished bundle is left`);
    process.exit(SIGNAL_STATUS[signal]);
  };
  for (const signal of Object.keys(SIGNAL_STATUS)) process.on(signal, onSignal);
  try {
    if (argv.length === 0) {
      process.stderr.write(USAGE);
      return 2;
    }
    const opts = parseOptions(argv, env, log);
    if (opts.help) {
      process.stdout.write(USAGE);
      return 0;
    }
    if (opts.checkIdentity) {
      const { name, leaf, trustRoots } = developerIdentity(opts.developerId, env);
      for (const line of trustRootWarnings(trustRoots)) warn(line);
      log(`make-bundle: the identity signs: ${name}, valid until ${leaf.notAfter.toISOString().slice(0, 10)}`);
      return 0;
    }
    await build(opts, env, log, { warn, leftovers });
    return 0;
  } catch (err) {
    if (err instanceof Refusal) {
      console.error(`make-bundle: ${err.message}`);
      if (err.status === 2) console.error('Try "make-bundle.mjs --help".');
      return err.status;
    }
    console.error(`make-bundle: ${err.message}`);
    return 1;
  } finally {
    for (const signal of Object.keys(SIGNAL_STATUS)) process.off(signal, onSignal);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
