#!/usr/bin/env node
// Assembles "Tavrin Ruziz.app" from the launcher, a Node.js runtime and the
// desktop application folder. This is the command-line front; each job lives
// in its own module under lib/: the options are parsed (options.mjs), the
// inputs checked into a plan (inputs.mjs), the plan assembled and signed
// (assemble.mjs). The front alone speaks: it puts its name before every
// line the steps report and owns the exit status and the signals.

import * as fs from 'node:fs';
import { pathToFileURL } from 'node:url';

import { build, removeLeftovers } from './lib/assemble.mjs';
import { readPackageJson } from './lib/app/util/package-json.mjs';
import { loadDeveloperId, trustRootWarnings } from './lib/developer-id.mjs';
import { planBuild } from './lib/inputs.mjs';
import { parseOptions, USAGE } from './lib/options.mjs';
import { Refusal } from './lib/shared/errors.mjs';
import { createProgress } from './progress.mjs';

export { BUNDLE_NAME, DISPLAY_NAME, EXECUTABLE_NAME, STAMP_PATH } from './lib/bundle/layout.mjs';
export { renderInfoPlist } from './lib/bundle/info-plist.mjs';
export { xmlEscape } from './lib/bundle/plist.mjs';
export { parseOptions } from './lib/options.mjs';
export { payloadDigest, renderStamp, STAMP_FORMAT } from './lib/bundle/stamp.mjs';

const SIGNAL_STATUS = { SIGINT: 130, SIGTERM: 143 };
const NAME = 'make-bundle';

// `warn` takes lines that belong on standard error at once (retries,
// warnings about test settings, the reason a build failed); `log` the
// builder's report. Each line arrives whole, with the builder's name.
export async function main(argv, { env = process.env, log = (line) => console.log(line), warn = (line) => console.error(line) } = {}) {
  const say = (line) => log(`${NAME}: ${line}`);
  const shout = (line) => warn(`${NAME}: ${line}`);
  // A signal ends the build where it stands: what it made goes, and the
  // status says which signal it was. Caught from the start, so that no
  // synchronous step (the runtime's check, which writes temporary files)
  // is cut short before its own cleanup.
  const leftovers = new Set();
  const onSignal = (signal) => {
    removeLeftovers(leftovers);
    shout(`stopped by ${signal}; nothing of the unfinished bundle is left`);
    process.exit(SIGNAL_STATUS[signal]);
  };
  for (const signal of Object.keys(SIGNAL_STATUS)) process.on(signal, onSignal);
  try {
    if (argv.length === 0) {
      process.stderr.write(USAGE);
      return 2;
    }
    const opts = parseOptions(argv, env, { log: say, readPackage: readPackageJson });
    if (opts.help) {
      process.stdout.write(USAGE);
      return 0;
    }
    if (opts.checkIdentity) {
      const { identity, trustRoots } = loadDeveloperId(opts.developerId, env);
      for (const line of trustRootWarnings(trustRoots)) shout(line);
      say(`the identity signs: ${identity.name}, valid until ${identity.leaf.notAfter.toISOString().slice(0, 10)}`);
      return 0;
    }
    const plan = planBuild(opts, env, { log: say, warn: shout });
    await build(plan, { log: say, warn: shout, progress: createProgress(), leftovers });
    return 0;
  } catch (err) {
    if (err instanceof Refusal) {
      for (const line of err.lines) shout(line);
      if (err.status === 2) warn('Try "make-bundle.mjs --help".');
      return err.status;
    }
    shout(err.message);
    return 1;
  } finally {
    for (const signal of Object.keys(SIGNAL_STATUS)) process.off(signal, onSignal);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
