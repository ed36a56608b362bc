// The first bytes of a PNG of a given size: signature and IHDR, all that the
// icon code reads.
export function pngHead(width, height) {
  const buf = Buffer.alloc(45);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(buf, 0);
  buf.writeUInt32BE(13, 8);
  buf.write('IHDR', 12, 'latin1');
  buf.writeUInt32BE(width, 16);
  buf.writeUInt32BE(height, 20);
  buf[24] = 8; // bits per channel
  buf[25] = 6; // RGBA
  return buf;
}
