// Just enough DER to take apart what a notarization ticket carries: the
// tag and extent of one element, so that a SEQUENCE can be split into its
// members and an element can be told from the bytes that follow it. The
// certificates themselves are read by node:crypto's X509Certificate.

export class DerError extends Error {}

// The element at `offset` of `buf`: { tag, offset, start (of its contents),
// end }.
// Only the definite-length form, which DER requires.
export function readElement(buf, offset = 0) {
  if (offset + 2 > buf.length) throw new DerError('element is cut short');
  const tag = buf[offset];
  let length = buf[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4) throw new DerError('element has an indefinite or oversized length');
    if (start + count > buf.length) throw new DerError('element length is cut short');
    length = 0;
    for (let i = 0; i < count; ++i) length = length * 256 + buf[start + i];
    start += count;
  }
  if (start + length > buf.length) throw new DerError('element runs past its container');
  return { tag, offset, start, end: start + length };
}

// The members of the constructed element `el` of `buf`, each as readElement
// gives them.
export function members(buf, el) {
  const out = [];
  for (let at = el.start; at < el.end;) {
    const m = readElement(buf.subarray(0, el.end), at);
    out.push(m);
    at = m.end;
  }
  return out;
}

// An OBJECT IDENTIFIER's contents in dotted form.
export function oidText(bytes) {
  const parts = [];
  let value = 0;
  for (const byte of bytes) {
    value = value * 128 + (byte & 0x7f);
    if ((byte & 0x80) === 0) {
      parts.push(value);
      value = 0;
    }
  }
  if (parts.length === 0) return '';
  const first = parts[0] < 80 ? Math.floor(parts[0] / 40) : 2;
  return [first, parts[0] - first * 40, ...parts.slice(1)].join('.');
}
