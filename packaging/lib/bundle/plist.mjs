// Property lists read and written through the pinned `plist` package
// (packaging/package.json), a parser of Apple's XML and binary formats that
// refuses malformed ones: a check with our own reader would only confirm
// what our own writer believes. scripts/ensure-deps installs it.

import * as plist from 'plist';

export class PlistError extends Error {}

// A value that a property list holds as <real>, where Apple's tools write
// whole numbers too (the weights of CodeResources rules).
export class Real {
  constructor(value) {
    this.value = value;
  }
}

// The property list in `bytes` as plain values (data as { data: hex }, dates
// as { date: iso }). Throws PlistError when it does not parse.
export function parsePlist(bytes) {
  const buf = Buffer.from(bytes);
  let value;
  // The XML parser reports what it recovers from on console.error and only
  // throws for the fatal: here both refuse the file, and nothing is printed.
  const reported = [];
  const { error } = console;
  console.error = (...args) => reported.push(args.join(' '));
  try {
    value = buf.subarray(0, 8).toString('latin1') === 'bplist00'
      ? plist.parseBinary(buf)[0]
      : plist.parse(buf.toString('utf8'));
  } catch (err) {
    reported.unshift(String(err.message ?? err));
  } finally {
    console.error = error;
  }
  if (reported.length > 0) {
    throw new PlistError(`not a property list: ${reported[0].replace(/^\[xmldom \w+\]\s*/, '').split('\n')[0].trim()}`);
  }
  if (value === undefined || value === null) throw new PlistError('not a property list: it holds no value');
  return plain(value);
}

function plain(value) {
  if (value instanceof Uint8Array) return { data: Buffer.from(value).toString('hex') };
  if (value instanceof Date) return { date: value.toISOString() };
  if (Array.isArray(value)) return value.map(plain);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

// Text as Apple's writer escapes it: only &, < and >, so that a requirement
// such as cdhash H"..." keeps its quotes, as in codesign's CodeResources.
export function xmlEscape(text) {
  return String(text).replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' })[c]);
}

// Apple's XML layout: tabs, keys in the order given, data in base64.
// Values: string, boolean, whole number (<integer>), Real, Buffer, array,
// plain object.
export function renderPlist(value) {
  const lines = [];
  const put = (v, depth) => {
    const pad = '\t'.repeat(depth);
    if (typeof v === 'string') lines.push(`${pad}<string>${xmlEscape(v)}</string>`);
    else if (typeof v === 'boolean') lines.push(`${pad}<${v}/>`);
    else if (typeof v === 'number' && Number.isSafeInteger(v)) lines.push(`${pad}<integer>${v}</integer>`);
    else if (v instanceof Real) lines.push(`${pad}<real>${v.value}</real>`);
    else if (Buffer.isBuffer(v)) lines.push(`${pad}<data>\n${pad}${v.toString('base64')}\n${pad}</data>`);
    else if (Array.isArray(v)) {
      lines.push(`${pad}<array>`);
      for (const item of v) put(item, depth + 1);
      lines.push(`${pad}</array>`);
    } else if (v !== null && typeof v === 'object') {
      lines.push(`${pad}<dict>`);
      for (const [key, item] of Object.entries(v)) {
        lines.push(`${pad}\t<key>${xmlEscape(key)}</key>`);
        put(item, depth + 1);
      }
      lines.push(`${pad}</dict>`);
    } else {
      throw new TypeError(`a property list cannot hold ${String(v)}`);
    }
  };
  put(value, 0);
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    `<plist version="1.0">\n${lines.join('\n')}\n</plist>\n`;
}
