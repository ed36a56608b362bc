// What Apple's services fail at for a moment, injected into the loopback
// fakes: the notary calls, the upload and the ticket lookup try again after
// 5xx, 429 (with its Retry-After), reset and garbled answers, within their
// bounds; a refusal ends at once; a failed poll does not end the wait; no
// ticket, or one of an unknown form, leaves the app unstapled but says why.
// Waits go through an injected clock, so no test sleeps.

import { generateKeyPairSync } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { readApiKey } from '../../lib/notary/api-key.mjs';
import { recordName } from '../../lib/notary/code-hash.mjs';
import { NotaryError, notarize } from '../../lib/notary/notary-service.mjs';
import { RETRIES, retryAfterMs, TransientError, withRetries } from '../../lib/shared/retry.mjs';
import { stapleApp } from '../../lib/notary/staple.mjs';
import { startFakeApple } from '../../test-support/fake-apple.mjs';
import { scratchDir } from '../../test-support/macos-binaries.mjs';
import { makeTicket, ticketAuthority } from '../../test-support/test-tickets.mjs';

const scratch = scratchDir('notary-faults-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A clock that moves only when slept on; every wait is recorded.
function fakeClock() {
  const clock = { t: 0, sleeps: [], lines: [] };
  clock.now = () => clock.t;
  clock.sleep = async (ms) => {
    clock.sleeps.push(ms);
    clock.t += ms;
  };
  clock.log = (line) => clock.lines.push(line);
  return clock;
}

describe('withRetries', () => {
  // Each row: the failures before success (null: a refusal), the policy, and
  // what must come of it.
  const transient = (retryAfter = null) => new TransientError('HTTP 503', { retryAfterMs: retryAfter });
  const cases = [
    ['succeeds after two transient failures, waiting 2 s then 4 s', [transient(), transient()], RETRIES,
      { result: 'done', sleeps: [2000, 4000], tries: 3 }],
    ['honours Retry-After, capped at two minutes', [transient(7000), transient(3_600_000)], RETRIES,
      { result: 'done', sleeps: [7000, 120_000], tries: 3 }],
    ['doubles the wait up to its cap', Array(5).fill(null).map(() => transient()), { ...RETRIES, attempts: 9, totalMs: 1e9, capMs: 10_000 },
      { result: 'done', sleeps: [2000, 4000, 8000, 10_000, 10_000], tries: 6 }],
    ['gives up after its count of tries', Array(10).fill(null).map(() => transient()), RETRIES,
      { error: /^HTTP 503 \(tried 6 times in 62 s\)$/, sleeps: [2000, 4000, 8000, 16_000, 32_000], tries: 6 }],
    ['gives up before a wait that would pass its time', Array(10).fill(null).map(() => transient(100_000)), RETRIES,
      { error: /^HTTP 503 \(tried 4 times in 300 s\)$/, sleeps: [100_000, 100_000, 100_000], tries: 4 }],
    ['throws a refusal at once', [new Error('HTTP 403')], RETRIES, { error: /^HTTP 403$/, sleeps: [], tries: 1 }],
  ];
  for (const [name, failures, policy, want] of cases) {
    it(name, async () => {
      const clock = fakeClock();
      let tries = 0;
      const attempt = async () => {
        const failure = failures[tries++];
        if (failure !== undefined) throw failure;
        return 'done';
      };
      const outcome = withRetries('GET /x', attempt, { policy, ...clock }).then((result) => ({ result }), (error) => ({ error }));
      const { result, error } = await outcome;
      if (want.error) assert.match(error?.message ?? '', want.error);
      else assert.equal(result, want.result);
      assert.deepEqual(clock.sleeps, want.sleeps);
      assert.equal(tries, want.tries);
      // One line of progress for each retry, naming the request and the wait.
      assert.equal(clock.lines.length, want.sleeps.length);
      for (const line of clock.lines) assert.match(line, /^GET \/x: HTTP 503; trying again in [\d.]+ s \(\d of at most \d\)$/);
    });
  }

  it('reads Retry-After as seconds or as a date', () => {
    const now = Date.parse('2026-01-01T00:00:00Z');
    assert.equal(retryAfterMs('30', now), 30_000);
    assert.equal(retryAfterMs('Thu, 01 Jan 2026 00:01:00 GMT', now), 60_000);
    assert.equal(retryAfterMs('Wed, 31 Dec 2025 00:00:00 GMT', now), 0);
    for (const bad of [undefined, null, '', 'soon']) assert.equal(retryAfterMs(bad, now), null);
  });
});

describe('notarizing against faults of the fake notary service', () => {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const keyFile = path.join(scratch, 'AuthKey_FAULTS0001.p8');
  fs.writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  const key = { publicKey, keyId: 'FAULTS0001', issuer: '69a6de70-03db-47e3-e053-5b8c7c11a4d1' };
  const authority = ticketAuthority(path.join(scratch, 'authority'));
  const zip = path.join(scratch, 'App.zip');
  const app = path.join(scratch, 'App.app');
  fs.mkdirSync(path.join(app, 'Contents'), { recursive: true });
  fs.writeFileSync(path.join(app, 'Contents', 'Info.plist'), 'not code\n');

  // notarize() against fakes with `faults`; { result | error, fakes, clock }.
  async function run(faults, { verdict = 'Accepted', polls = 1, waitMs = 3_600_000 } = {}) {
    if (!fs.existsSync(zip)) await zipFolder(app, zip, { seconds: 1700000000 });
    const apiKey = await readApiKey({ keyFile, keyId: key.keyId, issuer: key.issuer }, {});
    const fakes = await startFakeApple({ apiKey: key, authority, verdict, polls, faults });
    const clock = fakeClock();
    try {
      const outcome = await notarize({
        zip, name: 'App.zip', apiKey, notaryUrl: fakes.notaryUrl, storageUrl: fakes.storageUrl, waitMs, pollMs: 20_000, ...clock,
      }).then((result) => ({ result }), (error) => ({ error }));
      return { ...outcome, fakes, clock, kinds: fakes.events.map((e) => `${e.service} ${e.method}${e.fault ? ` ${e.fault.status ?? e.fault}` : ''}`) };
    } finally {
      await fakes.close();
    }
  }

  it('retries the submission after 500, 429 with Retry-After and a reset connection', async () => {
    const r = await run({ 'notary POST': [{ status: 500 }, { status: 429, retryAfter: '7' }, 'reset'] });
    assert.equal(r.result?.status, 'Accepted', r.error?.message);
    assert.deepEqual(r.kinds.slice(0, 5), ['notary POST 500', 'notary POST 429', 'notary POST reset', 'notary POST', 'storage PUT']);
    assert.deepEqual(r.clock.sleeps.slice(0, 3), [2000, 7000, 8000]);
    assert.match(r.clock.lines.join('\n'), /POST \/notary\/v2\/submissions: the notary service answered HTTP 500: FAULT: injected 500; trying again in 2 s \(2 of at most 6\)/);
    assert.match(r.clock.lines.join('\n'), /HTTP 429.*; trying again in 7 s/);
    assert.match(r.clock.lines.join('\n'), /the notary service cannot be reached: .*; trying again in 8 s/);
  });

  it('uploads again after the storage resets or is busy, and the storage takes the last try', async () => {
    const r = await run({ 'storage PUT': ['reset', { status: 503, retryAfter: '1' }] });
    assert.equal(r.result?.status, 'Accepted', r.error?.message);
    assert.deepEqual(r.kinds.filter((k) => k.startsWith('storage')), ['storage PUT reset', 'storage PUT 503', 'storage PUT']);
    assert.deepEqual(r.fakes.events.filter((e) => e.problem !== null), []);
    assert.match(r.clock.lines.join('\n'), /submission [0-9a-f-]{36}: upload: the storage refused the upload: HTTP 503; trying again in 1 s/);
  });

  it('keeps waiting through failed polls until the verdict', async () => {
    const r = await run({ 'notary GET': [{ status: 500 }, 'reset', { status: 502 }, { status: 429, retryAfter: '90' }] });
    assert.equal(r.result?.status, 'Accepted', r.error?.message);
    // The poll interval, doubled for each failure in a row, then Retry-After.
    assert.deepEqual(r.clock.sleeps, [20_000, 40_000, 80_000, 90_000, 20_000]);
    assert.equal(r.clock.lines.filter((l) => /asking again in/.test(l)).length, 4);
  });

  it('ends the wait at its time limit even while every poll fails', async () => {
    const r = await run({ 'notary GET': Array(100).fill({ status: 503 }) }, { waitMs: 300_000 });
    assert.ok(r.error instanceof NotaryError, r.error?.stack);
    assert.match(r.error.message, /^submission [0-9a-f-]{36}: no verdict after 5:00 \(no answer\); the service goes on with it$/);
    assert.equal(r.clock.sleeps.reduce((a, b) => a + b, 0), 300_000);
  });

  // Refusals end it at once, however long the wait may be.
  const refusals = [
    ['a refused key on submission', { 'notary POST': [{ status: 401 }] }, /POST \/notary\/v2\/submissions: the notary service answered HTTP 401.*check the API key/, 1],
    ['a bad request on submission', { 'notary POST': [{ status: 400 }] }, /answered HTTP 400/, 1],
    ['a forbidden poll', { 'notary GET': [{ status: 403 }] }, /^submission [0-9a-f-]{36}: GET \/notary\/v2\/submissions\/.*HTTP 403/, 3],
    ['an unknown submission', { 'notary GET': [{ status: 500 }, { status: 404 }] }, /HTTP 404/, 4],
    ['an upload the storage refuses', { 'storage PUT': [{ status: 400 }] }, /^submission [0-9a-f-]{36}: the storage refused the upload: HTTP 400/, 2],
  ];
  for (const [name, faults, message, requests] of refusals) {
    it(`stops at ${name}`, async () => {
      const r = await run(faults);
      assert.match(r.error?.message ?? '', message);
      assert.equal(r.fakes.events.length, requests, r.kinds.join(', '));
    });
  }

  it('gives up on a submission that keeps failing, within its bounds', async () => {
    const r = await run({ 'notary POST': Array(20).fill({ status: 500 }) });
    assert.ok(r.error instanceof TransientError);
    assert.match(r.error.message, /HTTP 500.*\(tried 6 times in 62 s\)$/);
    assert.equal(r.fakes.events.length, 6);
  });
});

describe('stapling against faults of the fake ticket lookup', () => {
  const authority = ticketAuthority(path.join(scratch, 'staple-authority'));
  const hash = { hashType: 2, cdhash: Buffer.alloc(20, 0xab) };
  const record = recordName(hash);
  const ticket = makeTicket(authority, [hash]);
  const { publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  let counter = 0;

  // stapleApp on an app folder; the lookup holds `published` (or nothing).
  async function staple(faults, published, { waitMs = 300_000 } = {}) {
    const app = path.join(scratch, `staple-${++counter}.app`);
    fs.mkdirSync(path.join(app, 'Contents'), { recursive: true });
    const fakes = await startFakeApple({ apiKey: { publicKey, keyId: 'X', issuer: 'x' }, authority, faults });
    if (published) fakes.tickets.set(record, published);
    const clock = fakeClock();
    try {
      const result = await stapleApp(app, { ticketUrl: fakes.ticketUrl, hash, waitMs, retryMs: 10_000, ...clock });
      const file = path.join(app, 'Contents', 'CodeResources');
      return { result, clock, lookups: fakes.events.length, stapled: fs.existsSync(file) ? fs.readFileSync(file) : null, left: fs.readdirSync(path.join(app, 'Contents')) };
    } finally {
      await fakes.close();
    }
  }

  it('staples after lookups that failed for a moment', async () => {
    const r = await staple({ 'tickets POST': [{ status: 500 }, 'reset', { status: 429, retryAfter: '3' }] }, ticket);
    assert.deepEqual(r.result, { stapled: true, record, bytes: ticket.length });
    assert.ok(r.stapled.equals(ticket));
    assert.deepEqual(r.clock.sleeps, [10_000, 20_000, 3000]);
    assert.match(r.clock.lines[0], /^the ticket lookup answered HTTP 500 for 2\/2\/(ab){20}; asking again in 10 s$/);
  });

  const unstapled = [
    ['no ticket within the wait', {}, null, { waitMs: 60_000 }, /^Apple's ticket lookup gave no ticket 2\/2\/(ab){20} in 60 s \(last: no ticket 2\/2\/(ab){20} yet\)$/, 7],
    ['a lookup that keeps failing', { 'tickets POST': Array(50).fill({ status: 503 }) }, ticket, { waitMs: 60_000 },
      /gave no ticket .* in 60 s \(last: the ticket lookup answered HTTP 503/, 4],
    ['a lookup that refuses', { 'tickets POST': [{ status: 403 }] }, ticket, {}, /^the ticket lookup answered HTTP 403 for 2\/2\//, 1],
    ['a ticket of a form this tool does not know', {}, Buffer.concat([Buffer.from('x9zz'), ticket.subarray(4)]), {},
      /^the ticket 2\/2\/(ab){20} is not one this tool can staple: it does not start with "s8ch"/, 1],
  ];
  for (const [name, faults, published, options, reason, lookups] of unstapled) {
    it(`leaves the app unstapled, saying why, after ${name}`, async () => {
      const r = await staple(faults, published, options);
      assert.equal(r.result.stapled, false);
      assert.equal(r.result.record, record);
      assert.match(r.result.reason, reason);
      assert.equal(r.lookups, lookups);
      assert.equal(r.stapled, null);
      assert.deepEqual(r.left, []);
    });
  }
});
