// The app icon: an .icns container. From a PNG it holds that PNG unchanged
// under the type macOS reads for its size, so no image library is needed;
// an .icns file is checked and taken as it is.

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
// icns types that hold a PNG of one size (ic10 is the 512 pt @2x image).
const PNG_TYPES = new Map([[512, 'ic09'], [1024, 'ic10']]);

export class IconError extends Error {}

export function isPng(buf) {
  return buf.length >= 8 && buf.subarray(0, 8).equals(PNG_SIGNATURE);
}

export function isIcns(buf) {
  return buf.length >= 8 && buf.toString('latin1', 0, 4) === 'icns';
}

// Width and height from the IHDR chunk, which a PNG must open with.
export function pngSize(buf) {
  if (!isPng(buf)) throw new IconError('is not a PNG file');
  if (buf.length < 33 || buf.toString('latin1', 12, 16) !== 'IHDR' || buf.readUInt32BE(8) !== 13) {
    throw new IconError('is a PNG file without an IHDR chunk');
  }
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

export function icnsFromPng(png) {
  const { width, height } = pngSize(png);
  if (width !== height) throw new IconError(`is ${width}x${height} pixels; an app icon must be square`);
  const type = PNG_TYPES.get(width);
  if (type === undefined) {
    throw new IconError(`is ${width}x${height} pixels; give 512x512 or 1024x1024 (or an .icns file)`);
  }
  return icnsOf([{ type, data: png }]);
}

export function icnsOf(entries) {
  const parts = entries.map(({ type, data }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 4, 'latin1');
    head.writeUInt32BE(8 + data.length, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 4, 'latin1');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

// The entries of an .icns file: [{ type, data }]. Throws IconError when the
// container's lengths do not add up to the file.
export function readIcns(buf) {
  if (!isIcns(buf)) throw new IconError('is not an .icns file');
  if (buf.readUInt32BE(4) !== buf.length) {
    throw new IconError(`is an .icns file of ${buf.length} bytes that says it has ${buf.readUInt32BE(4)}`);
  }
  const entries = [];
  for (let at = 8; at < buf.length;) {
    if (at + 8 > buf.length) throw new IconError('is an .icns file cut short');
    const length = buf.readUInt32BE(at + 4);
    if (length < 8 || at + length > buf.length) throw new IconError(`is an .icns file whose entry at byte ${at} overruns it`);
    entries.push({ type: buf.toString('latin1', at, at + 4), data: buf.subarray(at + 8, at + length) });
    at += length;
  }
  if (entries.length === 0) throw new IconError('is an .icns file without images');
  return entries;
}

// The AppIcon.icns bytes for a PNG or .icns file's bytes.
export function appIcon(buf) {
  if (isPng(buf)) return icnsFromPng(buf);
  if (isIcns(buf)) {
    readIcns(buf);
    return buf;
  }
  throw new IconError('is neither a PNG nor an .icns file');
}
