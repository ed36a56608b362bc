// One notarization of a signed bundle, from the zip Apple is sent to the
// ticket stapled to it, and what Apple holds of it at each moment: the flow
// that notarize-app.mjs and the release share. It reports through the `say`
// (a line of its own) and `print` (a line of Apple's developer log, path
// first) it is handed and never exits; the caller owns the signals, and
// runs what `leftovers` holds when one ends the process.

import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

import { zipFolder } from '../bundle/zip-write.mjs';
import { recordName } from './code-hash.mjs';
import { NOTARY_URL, notarize } from './notary-service.mjs';
import { launcherHash, STAPLED_TICKET, stapleApp, stapleTemporary } from './staple.mjs';
import { readRecord, writeRecord } from './submission-record.mjs';
import { TICKET_LOOKUP_URL } from './ticket-lookup.mjs';

// The lines that say a stand-in takes the place of one of Apple's services.
export function testSetupLines(settings) {
  const lines = [];
  if (settings.notaryUrl !== null) lines.push(`TEST SETUP: the notary service is ${settings.notaryUrl}, not Apple's`);
  if (settings.ticketUrl !== null) lines.push(`TEST SETUP: the ticket lookup is ${settings.ticketUrl}, not Apple's`);
  if (settings.storageUrl !== null) lines.push(`TEST SETUP: uploads go to ${settings.storageUrl}, not Apple's storage`);
  return lines;
}

// What Apple has of the notarization whose `state` ({ phase, id, resume },
// as notarizeApp keeps it) is given, and the one command that goes on from
// there: `resume` with {id} in place of the submission ID.
export function standing(state) {
  const go = (state.resume ?? '').replaceAll('{id}', state.id ?? '');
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

// Notarizes and staples the signed bundle `app`: zips it (every time
// `seconds`) into a folder of its own under `tmpDir`, submits and uploads
// the zip, waits for the verdict and staples the ticket; or, given
// `submission`, goes on from that submission. `recordFile` (or null) keeps
// the submission for a later run (submission-record.mjs), and tells whether
// `app` is still the one submitted. `settings` are notarySettings'; `apiKey`
// readApiKey's; `resume` the command that goes on, {id} for the ID. `state`
// is the caller's object, kept as { phase, id, resume } while this runs, so
// that a signal handler can say where it stands (standing). Resolves to
// true when Apple accepted (stapled, or unstapled when no ticket could be
// had: a Mac then asks online), false when it did not or could not be
// asked; every reason has been said.
export async function notarizeApp(app, {
  apiKey, settings, submission = null, recordFile = null, resume, seconds, tmpDir = os.tmpdir(),
  say, print, state = {}, leftovers = new Set(),
}) {
  if (!fs.existsSync(path.join(app, 'Contents', 'Info.plist'))) {
    say(`${app} is not an app bundle (no Contents/Info.plist)`);
    return false;
  }
  let hash;
  try {
    hash = await launcherHash(app);
  } catch (err) {
    say(`${app}: ${err.message}`);
    return false;
  }
  const cdhash = recordName(hash);
  if (submission !== null && recordFile !== null) {
    const known = readRecord(recordFile);
    if (known?.id === submission && known.cdhash !== cdhash) {
      say(`${app} is not the app of submission ${submission}: its main executable is now ${cdhash}, ` +
        `was ${known.cdhash}; it was built again since, so notarize it anew`);
      return false;
    }
    if (known?.id === submission && !known.uploaded) {
      say(`submission ${submission} never finished its upload: submitting ${app} again`);
      submission = null;
    }
  }

  Object.assign(state, { phase: submission === null ? 'zipping' : 'uploaded', id: submission, resume });
  const work = fs.mkdtempSync(path.join(tmpDir, 'tavrin-notarize-'));
  const cleanUp = () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(stapleTemporary(app), { force: true });
  };
  leftovers.add(cleanUp);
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
      await zipFolder(app, zip, { seconds });
    }
    const verdict = await notarize({
      zip, name, submission, apiKey, waitMs: settings.waitMs, pollMs: settings.pollMs,
      notaryUrl: settings.notaryUrl ?? NOTARY_URL, storageUrl: settings.storageUrl, log: say, onState,
    });
    if (verdict.status !== 'Accepted') {
      say(`submission ${verdict.id}: ${verdict.status}${verdict.summary ? `: ${verdict.summary}` : ''}`);
      for (const line of verdict.issues) print(line);
      if (verdict.issues.length === 0) say('the developer log names no issues');
      return false;
    }
    state.phase = 'accepted';
    const stapled = await stapleApp(app, {
      ticketUrl: settings.ticketUrl ?? TICKET_LOOKUP_URL, hash, waitMs: settings.stapleMs, retryMs: settings.pollMs, log: say,
    });
    if (!stapled.stapled) {
      say(`notarized, not stapled: a Mac checks online at first open (${stapled.reason})`);
      say(`to staple later: ${resume.replaceAll('{id}', verdict.id)}`);
      return true;
    }
    say(`stapled ticket ${stapled.record} (${stapled.bytes} bytes) to ${path.join(app, STAPLED_TICKET)}`);
    return true;
  } catch (err) {
    say(err.message);
    // An unknown submission has nothing to go on from.
    if (state.id !== null && err.status !== 404) say(standing(state));
    return false;
  } finally {
    cleanUp();
    leftovers.delete(cleanUp);
  }
}
