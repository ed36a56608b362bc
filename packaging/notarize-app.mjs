#!/usr/bin/env node
// Usage: notarize-app.mjs APP [--notary-key FILE.p8] [--notary-key-id ID]
//                         [--notary-issuer ID] [--notary-timeout SECONDS]
//                         [--notary-poll SECONDS] [--staple-timeout SECONDS]
//                         [--submission ID] [--record FILE]
//                         [--resume-command TEXT]
//        notarize-app.mjs --check [key options]
// Notarizes and staples the signed app bundle APP: zips it as it stands,
// submits the zip to Apple's notary service with an App Store Connect API
// key, uploads it, waits for the verdict (at most --notary-timeout seconds,
// 3600 unless given), and on "Accepted" writes the ticket Apple publishes
// for the main executable to APP/Contents/CodeResources. On "Invalid" or
// "Rejected" it prints the developer log's issues, one a line, path first.
// Failures that pass (no connection, 5xx, 429) are retried, a bounded number
// of times, each retry a line of progress; while waiting for the verdict
// only the verdict, a refused key, an unknown submission or the time limit
// ends the wait.
// --submission ID continues from a submission made before (by a run that
// failed or was interrupted): it waits for that verdict and staples,
// without zipping or uploading again; when --record says that submission's
// upload never finished, it submits APP anew. --record FILE keeps the
// submission's ID, whether its upload finished and the CDHash of APP's main
// executable, so a continuation refuses an APP that changed since. Every
// failure after a submission names it and one command that continues:
// --resume-command TEXT, with {id} for the ID (by default this program's own).
// When Apple accepted but no ticket can be had within --staple-timeout
// seconds (300), or it is of a form this tool does not know, APP stays
// unstapled and the exit status is still 0: a Mac then asks Apple online.
// The key comes from --notary-key FILE or TAVRIN_NOTARY_KEY (the file's
// text), its ID and the issuer from the options or TAVRIN_NOTARY_KEY_ID and
// TAVRIN_NOTARY_ISSUER; the key is never printed. --check only reads the key.
// For tests only: --notary-url BASE replaces the scheme and host of Apple's
// notary service, --notary-storage-url BASE sends the upload path-style to
// BASE/BUCKET/OBJECT, --ticket-url URL replaces the ticket lookup's URL.
// SOURCE_DATE_EPOCH sets the submitted zip's times. Progress goes to
// standard error. SIGINT and SIGTERM remove the zip made for the upload and
// exit 130 and 143, saying what Apple already has. Exit status 0 notarized
// (or key readable), 1 not, 2 bad usage.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { helpText } from './lib/shared/help-text.mjs';
import { ApiKeyError, readApiKey } from './lib/notary/api-key.mjs';
import { notarizeApp, standing, testSetupLines } from './lib/notary/notarization.mjs';
import { checkSubmission, notarySettings } from './lib/notary/settings.mjs';
import { UsageError } from './lib/shared/errors.mjs';
import { removeLeftovers } from './lib/shared/files.mjs';
import { sourceDateEpoch } from './lib/shared/source-date.mjs';

const OPTIONS = {
  help: { type: 'boolean', short: 'h' },
  check: { type: 'boolean' },
  'notary-key': { type: 'string' },
  'notary-key-id': { type: 'string' },
  'notary-issuer': { type: 'string' },
  'notary-timeout': { type: 'string' },
  'notary-poll': { type: 'string' },
  'staple-timeout': { type: 'string' },
  submission: { type: 'string' },
  record: { type: 'string' },
  'resume-command': { type: 'string' },
  'notary-url': { type: 'string' },
  'notary-storage-url': { type: 'string' },
  'ticket-url': { type: 'string' },
};
const USAGE = 'usage: notarize-app.mjs APP [--notary-key FILE.p8] [--notary-key-id ID] [--notary-issuer ID] ' +
  '[--notary-timeout SECONDS] [--notary-poll SECONDS] [--staple-timeout SECONDS] [--submission ID] [--record FILE] ' +
  '[--resume-command TEXT] | --check';

const say = (line) => console.error(`notarize: ${line}`);

// A word as a POSIX shell reads it back.
const shellWord = (w) => (/^[\w@%+=:,./-]+$/.test(w) ? w : `'${w.replace(/'/g, `'\\''`)}'`);

// This program's own command that continues from a submission: the same
// arguments, --submission {id} in place of any given.
function ownResumeCommand(argv) {
  const args = [];
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--submission') ++i;
    else if (!argv[i].startsWith('--submission=')) args.push(argv[i]);
  }
  const me = path.relative(process.cwd(), fileURLToPath(import.meta.url));
  return ['node', me, ...args].map(shellWord).join(' ') + ' --submission {id}';
}

export async function main(argv, env = process.env) {
  let values;
  let positionals;
  let settings;
  let submission;
  try {
    ({ values, positionals } = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true }));
    if (values.help) {
      process.stdout.write(helpText(import.meta.url));
      return 0;
    }
    if (values.check ? positionals.length !== 0 : positionals.length !== 1) throw new UsageError('give one APP folder, or --check');
    submission = checkSubmission(values.submission, '--submission');
    settings = notarySettings(values);
  } catch (err) {
    console.error(`notarize: ${err.message}`);
    console.error(USAGE);
    return 2;
  }
  let epoch;
  try {
    epoch = sourceDateEpoch(env);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    say(err.message);
    return 2;
  }

  let apiKey;
  try {
    apiKey = await readApiKey({ keyFile: values['notary-key'], keyId: values['notary-key-id'], issuer: values['notary-issuer'] }, env);
  } catch (err) {
    if (!(err instanceof ApiKeyError)) throw err;
    say(err.message);
    return 1;
  }
  if (values.check) {
    say(`API key ${apiKey.keyId} of issuer ${apiKey.issuer} is readable`);
    return 0;
  }
  for (const line of testSetupLines(settings)) say(line);

  const state = {};
  const leftovers = new Set();
  let interrupted = false;
  const onSignal = (signal) => {
    if (interrupted) return;
    interrupted = true;
    removeLeftovers(leftovers);
    say(`interrupted (${signal}): ${standing(state)}`);
    process.exit(signal === 'SIGINT' ? 130 : 143);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    const notarized = await notarizeApp(positionals[0], {
      apiKey, settings, submission, recordFile: values.record ?? null, resume: values['resume-command'] ?? ownResumeCommand(argv),
      seconds: epoch ?? Math.floor(Date.now() / 1000), say, print: (line) => console.error(line), state, leftovers,
    });
    return notarized ? 0 : 1;
  } finally {
    process.off('SIGINT', onSignal);
    process.off('SIGTERM', onSignal);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
