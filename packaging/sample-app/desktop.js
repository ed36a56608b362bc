'use strict';
// Sample desktop application: a local web page that shows the app is alive.
//
// It reports ready only once the server is listening, so the launcher never
// opens a page that is not there yet.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

function loadReady() {
  try {
    return require('tavrin-ready');
  } catch (err) {
    // Outside a bundle (run from the source tree) the package sits in ../sdk.
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    return require(path.join(__dirname, '..', 'sdk'));
  }
}

const { reportReady, reportError } = loadReady();

const ADDRESS_FILE = 'desktop-address.txt';
// The runtime reads .env from the working folder (the data folder) before
// this script runs, and says so on every start while there is none. A
// commented one, written once, shows the user where settings go.
const ENV_FILE = '.env';
const ENV_TEMPLATE = '# Settings for Tavrin Ruziz: one NAME=value per line, read at every start.\n';

function writeEnvTemplate() {
  try {
    fs.writeFileSync(ENV_FILE, ENV_TEMPLATE, { flag: 'wx', mode: 0o600 });
  } catch (err) {
    if (err.code !== 'EEXIST') console.error(`desktop: could not write ${ENV_FILE}: ${err.message}`);
  }
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page() {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Tavrin Ruziz</title></head>
<body>
<h1>Tavrin Ruziz is running</h1>
<p>Process id: ${process.pid}</p>
<p>Working folder: ${escapeHtml(process.cwd())}</p>
</body></html>
`;
}

function fail(message) {
  console.error(`desktop: ${message}`);
  reportError(message);
  process.exit(1);
}

// Written via a temporary file so the demo never reads half an address.
function writeAddressFile(address) {
  const tmp = `${ADDRESS_FILE}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, address + '\n');
  fs.renameSync(tmp, ADDRESS_FILE);
}

const server = http.createServer((req, res) => {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { Allow: 'GET, HEAD', 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('method not allowed\n');
    return;
  }
  if (req.url !== '/') {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('not found\n');
    return;
  }
  const body = page();
  res.writeHead(200, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(req.method === 'HEAD' ? undefined : body);
});

server.on('error', (err) => fail(`could not listen on 127.0.0.1: ${err.message}`));

writeEnvTemplate();

server.listen(0, '127.0.0.1', () => {
  const address = `http://127.0.0.1:${server.address().port}`;
  try {
    writeAddressFile(address);
  } catch (err) {
    fail(`could not write ${ADDRESS_FILE}: ${err.message}`);
  }
  console.log(`listening on ${address}`);
  reportReady();
});

function stop() {
  server.close(() => process.exit(0));
  server.closeAllConnections();
}

process.on('SIGTERM', stop);
process.on('SIGINT', stop);

// The demo sets a lifetime so it never leaves a server running behind it.
const lifetime = process.env.TAVRIN_SAMPLE_LIFETIME_MS;
if (lifetime !== undefined && lifetime !== '') {
  const ms = Number(lifetime);
  if (Number.isSafeInteger(ms) && ms >= 0) {
    setTimeout(stop, ms);
  } else {
    console.error(`desktop: ignoring TAVRIN_SAMPLE_LIFETIME_MS=${lifetime}: not a whole number of ms`);
  }
}
