// Apple's notary service, its object storage and its ticket lookup, faked on
// loopback for the tests: three HTTP servers that speak the documented JSON,
// check what a real service checks of the client (the ES256 token against
// the test key's public half, the upload's Signature V4 against the
// credentials handed out, the body against the SHA-256 submitted), and
// record what they were asked. The notary does not judge signatures: it
// gives the verdict it is told to, and for "Accepted" publishes a ticket
// naming the CDHash of every Mach-O file in the uploaded zip, as Apple's
// ticket lists every piece of code it notarized. Faults can be injected per
// kind of request: an HTTP error (with Retry-After), a reset connection, an
// answer that never comes.

import { createHash, randomBytes, randomUUID, verify } from 'node:crypto';
import * as http from 'node:http';

import { readZip } from '../lib/bundle/zip-read.mjs';
import { binaryKind, readMachO } from '../lib/macos/macho.mjs';
import { codeHash, recordName } from '../lib/notary/code-hash.mjs';
import { sigV4Problem } from './sigv4-check.mjs';
import { makeTicket } from './test-tickets.mjs';

const LOOKUP_PATH = '/database/1/com.apple.gk.ticket-delivery/production/public/records/lookup';
const SUBMISSIONS = '/notary/v2/submissions';
const NOT_AUTHORIZED = {
  status: '401', code: 'NOT_AUTHORIZED', title: 'Authentication credentials are missing or invalid.',
  detail: 'Provide a properly configured and signed bearer token, and make sure that it has not expired.',
};

const b64url = (s) => Buffer.from(s, 'base64url');

// Why the bearer token of `req` is not one of `apiKey` { publicKey, keyId,
// issuer }, or null.
export function tokenProblem(req, apiKey, now = Date.now()) {
  const m = /^Bearer ([\w-]+)\.([\w-]+)\.([\w-]+)$/.exec(req.headers.authorization ?? '');
  if (m === null) return 'no bearer token';
  let header;
  let claims;
  try {
    header = JSON.parse(b64url(m[1]));
    claims = JSON.parse(b64url(m[2]));
  } catch {
    return 'the token is not JSON';
  }
  if (header.alg !== 'ES256' || header.typ !== 'JWT') return `the token's header is ${JSON.stringify(header)}`;
  if (header.kid !== apiKey.keyId) return `the token names key ${header.kid}`;
  const signed = verify('sha256', Buffer.from(`${m[1]}.${m[2]}`), { key: apiKey.publicKey, dsaEncoding: 'ieee-p1363' }, b64url(m[3]));
  if (!signed) return 'the token is not signed by the key';
  if (claims.iss !== apiKey.issuer) return `the token's issuer is ${claims.iss}`;
  if (claims.aud !== 'appstoreconnect-v1') return `the token's audience is ${claims.aud}`;
  const seconds = Math.floor(now / 1000);
  if (!Number.isInteger(claims.iat) || !Number.isInteger(claims.exp)) return 'the token has no iat and exp';
  if (claims.exp - claims.iat > 20 * 60) return 'the token lives longer than 20 minutes';
  if (claims.exp <= seconds || claims.iat > seconds + 60) return 'the token has expired or is not yet valid';
  return null;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function send(res, status, body, type = 'application/json') {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function listen(handler) {
  const server = http.createServer((req, res) => {
    handler(req, res).catch((err) => send(res, 500, { errors: [{ status: '500', title: err.message }] }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Applies the next fault queued for `kind` ("notary POST", "notary GET",
// "storage PUT", "tickets POST") in `faults`: { status, retryAfter } sends
// that error, "reset" drops the connection, "stall" never answers. True
// when the request was so handled.
function injectFault(faults, kind, req, res, event) {
  const fault = faults[kind]?.shift();
  if (fault === undefined) return false;
  event.fault = fault;
  if (fault === 'reset') {
    req.socket.destroy();
  } else if (fault === 'stall') {
    // Held until the fakes close.
  } else {
    if (fault.retryAfter !== undefined) res.setHeader('Retry-After', fault.retryAfter);
    send(res, fault.status, { errors: [{ status: String(fault.status), code: 'FAULT', title: `injected ${fault.status}` }] });
  }
  return true;
}

const urlOf = (server) => `http://127.0.0.1:${server.address().port}`;

// The hash of every Mach-O file in the zip `bytes`, each architecture's, as
// Apple's tickets list them.
function codeHashes(bytes) {
  const hashes = [];
  for (const e of readZip(bytes)) {
    if (e.type !== 'file' || binaryKind(e.data) === null || binaryKind(e.data) === 'elf') continue;
    for (const slice of readMachO(e.data).slices) {
      try {
        hashes.push(codeHash(e.data, slice.cpu));
      } catch {
        // Unsigned code: Apple would refuse it; the fake lists what it can.
      }
    }
  }
  return hashes;
}

// Starts the three fakes. `apiKey` { publicKey, keyId, issuer } is the key
// the notary accepts; `verdict` is "Accepted", "Invalid", "Rejected" or
// "never" (always "In Progress"), given after `polls` status requests
// following the upload; `issues` go into the developer log of a refusal;
// `authority` (test-tickets.mjs) signs the tickets; the ticket lookup says
// NOT_FOUND for the first `ticketLag` lookups of a published ticket;
// `ticketForm` "unknown" publishes tickets whose magic no reader knows;
// `faults` (see injectFault) are consumed one a request, in order.
// Resolves to { notaryUrl, storageUrl, ticketUrl, events, settings,
// close() }; events record each request as { service, method, path,
// problem, fault }; `settings` holds verdict and polls, which a test may
// change while the fakes run.
export async function startFakeApple({
  apiKey, authority, verdict = 'Accepted', polls = 1, issues = [], ticketLag = 0, ticketForm = 'known', faults = {},
}) {
  const settings = { verdict, polls };
  const events = [];
  const submissions = new Map();
  const tickets = new Map();
  let lookups = 0;
  let storage;

  const notary = await listen(async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url, 'http://x');
    const event = { service: 'notary', method: req.method, path: url.pathname, problem: null };
    events.push(event);
    if (!url.pathname.startsWith('/developer-log/') && injectFault(faults, `notary ${req.method}`, req, res, event)) return undefined;
    if (url.pathname.startsWith('/developer-log/')) {
      const sub = submissions.get(url.pathname.slice('/developer-log/'.length));
      if (sub === undefined) return send(res, 404, {});
      return send(res, 200, {
        logFormatVersion: 1, jobId: sub.id, status: sub.status, statusCode: sub.status === 'Invalid' ? 4000 : 4100,
        statusSummary: sub.status === 'Invalid' ? 'Archive contains critical validation errors' : 'Team is not yet configured for notarization.',
        archiveFilename: sub.name, uploadDate: sub.created, sha256: sub.sha256, ticketContents: null, issues,
      });
    }
    event.problem = tokenProblem(req, apiKey);
    if (event.problem !== null) return send(res, 401, { errors: [{ id: randomUUID(), ...NOT_AUTHORIZED }] });
    if (req.method === 'POST' && url.pathname === SUBMISSIONS) {
      let request;
      try {
        request = JSON.parse(body);
      } catch {
        request = null;
      }
      if (typeof request?.submissionName !== 'string' || !/^[0-9a-f]{64}$/.test(request?.sha256 ?? '')) {
        event.problem = 'bad submission request';
        return send(res, 400, { errors: [{ status: '400', code: 'PARAMETER_ERROR.INVALID', title: 'A parameter has an invalid value' }] });
      }
      const id = randomUUID();
      const credentials = {
        accessKeyId: `ASIA${randomBytes(8).toString('hex').toUpperCase()}`,
        secretAccessKey: randomBytes(30).toString('base64'),
        sessionToken: randomBytes(60).toString('base64'),
      };
      const object = `prod/AROATEST:${id}`;
      submissions.set(id, {
        id, name: request.submissionName, sha256: request.sha256, created: new Date().toISOString(), credentials,
        bucket: 'notary-submissions-test', object, uploaded: false, polls: 0, status: 'In Progress',
      });
      return send(res, 200, {
        data: {
          id, type: 'newSubmissions',
          attributes: {
            awsAccessKeyId: credentials.accessKeyId, awsSecretAccessKey: credentials.secretAccessKey,
            awsSessionToken: credentials.sessionToken, bucket: 'notary-submissions-test', object,
          },
        },
        meta: {},
      });
    }
    const m = /^\/notary\/v2\/submissions\/([^/]+)(\/logs)?$/.exec(url.pathname);
    const sub = m && submissions.get(decodeURIComponent(m[1]));
    if (req.method !== 'GET' || !sub) return send(res, 404, { errors: [{ status: '404', code: 'NOT_FOUND', title: 'The specified resource does not exist' }] });
    if (m[2]) {
      return send(res, 200, {
        data: { id: sub.id, type: 'submissionsLog', attributes: { developerLogUrl: `${urlOf(notary)}/developer-log/${sub.id}` } }, meta: {},
      });
    }
    if (sub.uploaded && sub.status === 'In Progress' && settings.verdict !== 'never' && ++sub.polls > settings.polls) {
      sub.status = settings.verdict;
      if (settings.verdict === 'Accepted') {
        const hashes = codeHashes(sub.bytes);
        const ticket = makeTicket(authority, hashes);
        if (ticketForm === 'unknown') ticket.write('x9zz', 0, 'latin1');
        for (const h of hashes) tickets.set(recordName(h), ticket);
      }
    }
    return send(res, 200, { data: { id: sub.id, type: 'submissions', attributes: { status: sub.status, name: sub.name, createdDate: sub.created } }, meta: {} });
  });

  storage = await listen(async (req, res) => {
    const body = await readBody(req);
    const event = { service: 'storage', method: req.method, path: req.url, problem: null };
    events.push(event);
    if (injectFault(faults, `storage ${req.method}`, req, res, event)) return undefined;
    const sub = [...submissions.values()].find((s) => req.url === `/${s.bucket}/${s.object.split('/').map(encodeURIComponent).join('/')}`);
    const refuse = (code, message) => {
      event.problem = message;
      send(res, 403, `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`, 'application/xml');
    };
    if (req.method !== 'PUT' || sub === undefined) return refuse('AccessDenied', 'no such upload');
    const digest = createHash('sha256').update(body).digest('hex');
    const problem = sigV4Problem(req, digest, sub.credentials, { region: 'us-west-2', service: 's3' });
    if (problem !== null) return refuse('SignatureDoesNotMatch', problem);
    if (digest !== sub.sha256) return refuse('BadDigest', 'the upload is not the zip that was submitted');
    sub.uploaded = true;
    sub.bytes = body;
    return send(res, 200, '', 'text/plain');
  });

  const lookup = await listen(async (req, res) => {
    const body = await readBody(req);
    const event = { service: 'tickets', method: req.method, path: req.url, problem: null };
    events.push(event);
    if (injectFault(faults, `tickets ${req.method}`, req, res, event)) return undefined;
    if (req.method !== 'POST' || req.url !== LOOKUP_PATH) return send(res, 404, {});
    let names;
    try {
      names = JSON.parse(body).records.map((r) => r.recordName);
    } catch {
      event.problem = 'bad lookup';
      return send(res, 400, { serverErrorCode: 'BAD_REQUEST' });
    }
    const records = names.map((recordName) => {
      const ticket = tickets.get(recordName);
      if (ticket === undefined || lookups++ < ticketLag) return { recordName, reason: 'Record not found', serverErrorCode: 'NOT_FOUND' };
      return {
        recordName, recordType: 'DeveloperIDTicket', deleted: false,
        fields: { signedTicket: { value: ticket.toString('base64'), type: 'BYTES' } },
      };
    });
    return send(res, 200, { records });
  });

  const servers = [notary, storage, lookup];
  return {
    notaryUrl: urlOf(notary), storageUrl: urlOf(storage), ticketUrl: `${urlOf(lookup)}${LOOKUP_PATH}`, events, tickets, settings,
    close: () => Promise.all(servers.map((s) => new Promise((resolve) => {
      s.closeAllConnections();
      s.close(resolve);
    }))),
  };
}
