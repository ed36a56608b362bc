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
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { helpText } from './lib/shared/help-text.mjs';
import { zipFolder } from './lib/bundle/zip-write.mjs';
import { ApiKeyError, readApiKey } from './lib/notary/api-key.mjs';
import { recordName } from './lib/notary/code-hash.mjs';
import { NOTARY_URL, notarize } from './lib/notary/notary-service.mjs';
import { launcherHash, STAPLED_TICKET, stapleApp, stapleTemporary } from './lib/notary/staple.mjs';
import { TICKET_LOOKUP_URL } from './lib/notary/ticket-lookup.mjs';
import { readRecord, writeRecord } from './lib/notary/submission-record.mjs';
import { UsageError } from './lib/shared/errors.mjs';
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

function seconds(value, name, fallback) {
  if (value === undefined) return fallback;
  if (!/^\d+(\.\d+)?$/.test(value) || Number(value) <= 0) throw new UsageError(`${name} needs a number of seconds, not "${value}"`);
  return Number(value) * 1000;
}

function baseUrl(value, name) {
  if (value === undefined) return undefined;
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new UsageError(`${name} needs a URL, not "${value}"`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new UsageError(`${name} needs an http or https URL`);
  return value;
}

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

// What Apple has of this run, and the one command that goes on from there.
function standing(state) {
  const go = state.resume.replaceAll('{id}', state.id ?? '');
  switch (state.phase) {
    case 'submitted':
      return `submission ${state.id} exists at Apple but its upload did not finish; ` +
        `to submit the signed app again, without signing it again: ${go}`;
    case 'uploaded':
      return `submission ${state.id} is uploaded and Apple goes on with it; ` +
        `to wait for its verdict, staple and go on, without signing again: ${go}`;
    case 'accepted':
      return `Apple accepted submission ${state.id}; to staple and go on: ${go}`;
    default:
      return 'no submission reached Apple';
  }
}

export async function main(argv, env = process.env) {
  let values;
  let positionals;
  let opts;
  try {
    ({ values, positionals } = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true }));
    if (values.help) {
      process.stdout.write(helpText(import.meta.url));
      return 0;
    }
    if (values.check ? positionals.length !== 0 : positionals.length !== 1) throw new UsageError('give one APP folder, or --check');
    if (values.submission !== undefined && !/^[\w-]{1,100}$/.test(values.submission)) {
      throw new UsageError(`--submission needs the ID of a submission, such as 2efe2717-52ef-43a5-96dc-0797e4ca1041, not "${values.submission}"`);
    }
    opts = {
      waitMs: seconds(values['notary-timeout'], '--notary-timeout', 3_600_000),
      pollMs: seconds(values['notary-poll'], '--notary-poll', 20_000),
      notaryUrl: baseUrl(values['notary-url'], '--notary-url') ?? NOTARY_URL,
      storageUrl: baseUrl(values['notary-storage-url'], '--notary-storage-url') ?? null,
      ticketUrl: baseUrl(values['ticket-url'], '--ticket-url') ?? TICKET_LOOKUP_URL,
    };
    opts.stapleMs = seconds(values['staple-timeout'], '--staple-timeout', 300_000);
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
  for (const [name, value, apple] of [['notary service', opts.notaryUrl, NOTARY_URL],
    ['ticket lookup', opts.ticketUrl, TICKET_LOOKUP_URL]]) {
    if (value !== apple) say(`TEST SETUP: the ${name} is ${value}, not Apple's`);
  }
  if (opts.storageUrl !== null) say(`TEST SETUP: uploads go to ${opts.storageUrl}, not Apple's storage`);

  const app = positionals[0];
  if (!fs.existsSync(path.join(app, 'Contents', 'Info.plist'))) {
    say(`${app} is not an app bundle (no Contents/Info.plist)`);
    return 1;
  }
  let hash;
  try {
    hash = await launcherHash(app);
  } catch (err) {
    say(`${app}: ${err.message}`);
    return 1;
  }
  const cdhash = recordName(hash);
  const recordFile = values.record ?? null;
  let submission = values.submission ?? null;
  if (submission !== null && recordFile !== null) {
    const known = readRecord(recordFile);
    if (known?.id === submission && known.cdhash !== cdhash) {
      say(`${app} is not the app of submission ${submission}: its main executable is now ${cdhash}, ` +
        `was ${known.cdhash}; it was built again since, so notarize it anew`);
      return 1;
    }
    if (known?.id === submission && !known.uploaded) {
      say(`submission ${submission} never finished its upload: submitting ${app} again`);
      submission = null;
    }
  }

  const state = { phase: submission === null ? 'zipping' : 'uploaded', id: submission, resume: values['resume-command'] ?? ownResumeCommand(argv) };
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-notarize-'));
  const cleanUp = () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(stapleTemporary(app), { force: true });
  };
  let interrupted = false;
  const onSignal = (signal) => {
    if (interrupted) return;
    interrupted = true;
    cleanUp();
    say(`interrupted (${signal}): ${standing(state)}`);
    process.exit(signal === 'SIGINT' ? 130 : 143);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  const onState = (phase, id) => {
    state.phase = phase;
    state.id = id;
    if (recordFile !== null) writeRecord(recordFile, { id, uploaded: phase === 'uploaded', cdhash, app: path.basename(app) });
  };
  try {
    const name = `${path.basename(app, '.app')}.zip`;
    let zip = null;
    if (submission === null) {
      zip = path.join(work, name);
      await zipFolder(app, zip, { seconds: epoch ?? Math.floor(Date.now() / 1000) });
    }
    const verdict = await notarize({ zip, name, submission, apiKey, ...opts, log: say, onState });
    if (verdict.status !== 'Accepted') {
      say(`submission ${verdict.id}: ${verdict.status}${verdict.summary ? `: ${verdict.summary}` : ''}`);
      for (const line of verdict.issues) console.error(line);
      if (verdict.issues.length === 0) say('the developer log names no issues');
      return 1;
    }
    state.phase = 'accepted';
    const stapled = await stapleApp(app, { ticketUrl: opts.ticketUrl, hash, waitMs: opts.stapleMs, retryMs: opts.pollMs, log: say });
    if (!stapled.stapled) {
      say(`notarized, not stapled: a Mac checks online at first open (${stapled.reason})`);
      say(`to staple later: ${state.resume.replaceAll('{id}', verdict.id)}`);
      return 0;
    }
    say(`stapled ticket ${stapled.record} (${stapled.bytes} bytes) to ${path.join(app, STAPLED_TICKET)}`);
    return 0;
  } catch (err) {
    say(err.message);
    // An unknown submission has nothing to go on from.
    if (state.id !== null && err.status !== 404) say(standing(state));
    return 1;
  } finally {
    process.off('SIGINT', onSignal);
    process.off('SIGTERM', onSignal);
    cleanUp();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
