// Yarn's lockfile, yarn.lock: which packages the app's production
// dependencies reach. Yarn 2 and later write YAML; Yarn 1 writes a format
// of its own ("# yarn lockfile v1"): a line of descriptors per entry, its
// fields indented below as `key value`, the dependencies one level deeper.

import { parse } from 'yaml';

// Whether a yarn.lock is Yarn 1's: it says so in its first lines.
export const isYarnV1 = (text) => /^# yarn lockfile v1/m.test(text.slice(0, 200));

const unquote = (text) => (text.startsWith('"') ? JSON.parse(text) : text);

function splitPair(line) {
  const m = /^("(?:[^"\\]|\\.)*"|\S+)\s+(.*)$/.exec(line);
  return m === null ? [unquote(line), ''] : [unquote(m[1]), unquote(m[2])];
}

// Descriptor ("name@range") => { version, dependencies, optionalDependencies }.
export function parseYarnV1(text) {
  const entries = {};
  let entry = null;
  let block = null;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const indent = raw.length - raw.trimStart().length;
    if (indent === 0) {
      entry = {};
      block = null;
      for (const m of line.replace(/:$/, '').matchAll(/"((?:[^"\\]|\\.)*)"|([^,\s][^,]*)/g)) {
        entries[m[1] === undefined ? m[2].trim() : JSON.parse(`"${m[1]}"`)] = entry;
      }
    } else if (entry !== null && indent <= 2) {
      if (line.endsWith(':')) {
        block = unquote(line.slice(0, -1));
        entry[block] = {};
      } else {
        const [key, value] = splitPair(line);
        entry[key] = value;
        block = null;
      }
    } else if (entry !== null && block !== null) {
      const [key, value] = splitPair(line);
      entry[block][key] = value;
    }
  }
  return entries;
}

// The package's own name: an alias ("npm:string-width@4.2.3") names it.
function realName(name, range) {
  const m = /^npm:((?:@[^/]+\/)?[^@]+)@/.exec(range);
  return m === null ? name : m[1];
}
const nameOf = (descriptor) => {
  const at = descriptor.indexOf('@', 1);
  return realName(descriptor.slice(0, at), descriptor.slice(at + 1));
};

// The range as Yarn 2 and later write it in a descriptor: a path
// ("./tavrin-ready-1.1.0.tgz", "../shared") is a file: one.
const yarnRange = (range) => (/^(\.{1,2}\/|\/|~\/)/.test(range) ? `file:${range}` : range);

// Returns { prod, known } (sets of "name@version") or { why }. `pkg` is the
// app's package.json: its dependencies are where the walk starts.
export function yarnIdentities(text, pkg) {
  const raw = isYarnV1(text) ? parseYarnV1(text) : parse(text);
  const entries = {};
  for (const [key, entry] of Object.entries(raw ?? {})) {
    if (key === '__metadata' || entry === null || typeof entry !== 'object') continue;
    for (const descriptor of key.split(/,\s*/)) {
      entries[descriptor.trim()] = entry;
      // Yarn 2 and later bind local ranges (file:, portal:, patch:, link:) to
      // who asked for them: "x@file:./x.tgz::locator=app%40workspace%3A.".
      const bare = descriptor.trim().split('::')[0];
      entries[bare] ??= entry;
    }
  }
  // Yarn 2 and later store a plain range under the npm: protocol.
  const find = (name, range) => entries[`${name}@${range}`] ?? entries[`${name}@npm:${range}`] ??
    entries[`${name}@${yarnRange(range)}`];
  const identity = (descriptor, entry) => `${nameOf(descriptor)}@${entry.version}`;
  const known = new Set(Object.entries(entries).map(([d, e]) => identity(d, e)));
  const prod = new Set();
  const seen = new Set();
  const queue = [];
  for (const field of ['dependencies', 'optionalDependencies']) {
    for (const [name, range] of Object.entries(pkg?.[field] ?? {})) queue.push([name, range, field === 'optionalDependencies']);
  }
  while (queue.length > 0) {
    const [name, range, optional] = queue.shift();
    const key = `${name}@${range}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const entry = find(name, range);
    if (entry === undefined) {
      // Yarn records no entry for an optional package it did not install.
      if (optional || /^(link|portal|file|workspace):/.test(range)) continue;
      return { why: `it has no entry for ${key}` };
    }
    prod.add(`${realName(name, range)}@${entry.version}`);
    for (const field of ['dependencies', 'optionalDependencies']) {
      for (const [child, childRange] of Object.entries(entry[field] ?? {})) {
        queue.push([child, childRange, field === 'optionalDependencies']);
      }
    }
  }
  return { prod, known };
}
