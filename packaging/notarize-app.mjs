#!/usr/bin/env node
// Usage: notarize-app.mjs APP [--notary-key FILE.p8] [--notary-key-id ID]
//                         [--notary-issuer ID] [--notary-timeout SECONDS]
//                         [--notary-poll SECONDS]
//        notarize-app.mjs --check [key options]
// Notarizes and staples the signed app bundle APP: zips it as it stands,
// submits the zip to Apple's notary service with an App Store Connect API
// key, uploads it, waits for the verdict (at most --notary-timeout seconds,
// 3600 unless given), and on "Accepted" writes the ticket Apple publishes
// for the main executable to APP/Contents/CodeResources. On "Invalid" or
// "Rejected" it prints the developer log's issues, one a line, path first.
// The key comes from --notary-key FILE or TAVRIN_NOTARY_KEY (the file's
// text), its ID and the issuer from the options or TAVRIN_NOTARY_KEY_ID and
// TAVRIN_NOTARY_ISSUER; the key is never printed. --check only reads the key.
// For tests only: --notary-url BASE replaces the scheme and host of Apple's
// notary service, --notary-storage-url BASE sends the upload path-style to
// BASE/BUCKET/OBJECT, --ticket-url URL replaces the ticket lookup's URL.
// SOURCE_DATE_EPOCH sets the submitted zip's times. Progress goes to
// standard error. Exit status 0 stapled (or key readable), 1 not, 2 bad usage.

import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { zipFolder } from './lib/bundle/zip.mjs';
import { ApiKeyError, readApiKey } from './lib/notary/api-key.mjs';
import { NOTARY_URL, notarize } from './lib/notary/notary-service.mjs';
import { STAPLED_TICKET, stapleApp } from './lib/notary/staple.mjs';
import { TICKET_LOOKUP_URL } from './lib/notary/ticket-lookup.mjs';

const OPTIONS = {
  check: { type: 'boolean' },
  'notary-key': { type: 'string' },
  'notary-key-id': { type: 'string' },
  'notary-issuer': { type: 'string' },
  'notary-timeout': { type: 'string' },
  'notary-poll': { type: 'string' },
  'notary-url': { type: 'string' },
  'notary-storage-url': { type: 'string' },
  'ticket-url': { type: 'string' },
};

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

class UsageError extends Error {}

export async function main(argv, env = process.env) {
  let values;
  let positionals;
  let opts;
  try {
    ({ values, positionals } = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true }));
    if (values.check ? positionals.length !== 0 : positionals.length !== 1) throw new UsageError('give one APP folder, or --check');
    opts = {
      waitMs: seconds(values['notary-timeout'], '--notary-timeout', 3_600_000),
      pollMs: seconds(values['notary-poll'], '--notary-poll', 20_000),
      notaryUrl: baseUrl(values['notary-url'], '--notary-url') ?? NOTARY_URL,
      storageUrl: baseUrl(values['notary-storage-url'], '--notary-storage-url') ?? null,
      ticketUrl: baseUrl(values['ticket-url'], '--ticket-url') ?? TICKET_LOOKUP_URL,
    };
  } catch (err) {
    console.error(`notarize: ${err.message}`);
    console.error('usage: notarize-app.mjs APP [--notary-key FILE.p8] [--notary-key-id ID] [--notary-issuer ID] ' +
      '[--notary-timeout SECONDS] [--notary-poll SECONDS] | --check');
    return 2;
  }
  const epoch = env.SOURCE_DATE_EPOCH;
  if (epoch !== undefined && epoch !== '' && !/^\d+$/.test(epoch)) {
    say(`SOURCE_DATE_EPOCH must be a whole number of seconds, not "${epoch}"`);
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
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-notarize-'));
  try {
    const name = `${path.basename(app, '.app')}.zip`;
    const zip = path.join(work, name);
    const seconds = epoch ? Number(epoch) : Math.floor(Date.now() / 1000);
    await zipFolder(app, zip, { seconds });
    const verdict = await notarize({ zip, name, apiKey, ...opts, log: say });
    if (verdict.status !== 'Accepted') {
      say(`submission ${verdict.id}: ${verdict.status}${verdict.summary ? `: ${verdict.summary}` : ''}`);
      for (const line of verdict.issues) console.error(line);
      if (verdict.issues.length === 0) say('the developer log names no issues');
      return 1;
    }
    const stapled = await stapleApp(app, { ticketUrl: opts.ticketUrl, retryMs: opts.pollMs, log: say });
    say(`stapled ticket ${stapled.record} (${stapled.bytes} bytes) to ${path.join(app, STAPLED_TICKET)}`);
    return 0;
  } catch (err) {
    say(err.message);
    return 1;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
