#!/usr/bin/env node
// Assembles "Tavrin Ruziz.app" from the launcher, a Node.js runtime and the
// desktop application folder. This is the command-line front; each job lives
// in its own module under lib/.

import * as fs from 'node:fs';
import { pathToFileURL } from 'node:url';

import { build } from './lib/assemble.mjs';
import { Refusal } from './lib/bundle/layout.mjs';
import { parseOptions, USAGE } from './lib/options.mjs';

export { BUNDLE_NAME, DISPLAY_NAME, EXECUTABLE_NAME, STAMP_PATH } from './lib/bundle/layout.mjs';
export { renderInfoPlist } from './lib/bundle/info-plist.mjs';
export { xmlEscape } from './lib/bundle/plist.mjs';
export { parseOptions } from './lib/options.mjs';
export { payloadDigest, renderStamp, STAMP_FORMAT } from './lib/bundle/stamp.mjs';

export async function main(argv, { env = process.env, log = (line) => console.log(line) } = {}) {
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
    await build(opts, env, log);
    return 0;
  } catch (err) {
    if (err instanceof Refusal) {
      console.error(`make-bundle: ${err.message}`);
      if (err.status === 2) console.error('Try "make-bundle.mjs --help".');
      return err.status;
    }
    console.error(`make-bundle: ${err.message}`);
    return 1;
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
