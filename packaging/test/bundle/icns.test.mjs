// The app icon: PNG sizes read from IHDR, the icns container written around
// a PNG, and .icns files checked before they are taken.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { appIcon, IconError, icnsOf, pngSize, readIcns } from '../../lib/bundle/icns.mjs';
import { pngHead } from '../../test-support/png-head.mjs';

const SAMPLE_ICON = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'sample-icon.png');

describe('icon from a PNG', () => {
  it('reads the size of the committed sample icon', () => {
    assert.deepEqual(pngSize(fs.readFileSync(SAMPLE_ICON)), { width: 512, height: 512 });
  });

  for (const [size, type] of [[512, 'ic09'], [1024, 'ic10']]) {
    it(`holds a ${size} px PNG unchanged as ${type}`, () => {
      const png = pngHead(size, size);
      const icns = appIcon(png);
      assert.equal(icns.toString('latin1', 0, 4), 'icns');
      assert.equal(icns.readUInt32BE(4), icns.length);
      const entries = readIcns(icns);
      assert.deepEqual(entries.map((e) => e.type), [type]);
      assert.ok(entries[0].data.equals(png));
    });
  }

  const refused = [
    ['not square', pngHead(512, 1024), /512x1024 pixels; an app icon must be square/],
    ['too small', pngHead(256, 256), /256x256 pixels; give 512x512 or 1024x1024/],
    ['a size with no icns type', pngHead(600, 600), /600x600 pixels/],
    ['without IHDR', Buffer.concat([pngHead(512, 512).subarray(0, 12), Buffer.from('IDAT'), Buffer.alloc(20)]), /without an IHDR/],
    ['neither PNG nor icns', Buffer.from('GIF89a......'), /neither a PNG nor an \.icns file/],
  ];
  for (const [name, bytes, message] of refused) {
    it(`refuses a PNG ${name}`, () => {
      assert.throws(() => appIcon(bytes), (err) => err instanceof IconError && message.test(err.message));
    });
  }
});

describe('icon from an .icns file', () => {
  it('takes a well-formed file as it is', () => {
    const icns = icnsOf([{ type: 'ic10', data: pngHead(1024, 1024) }, { type: 'ic09', data: pngHead(512, 512) }]);
    assert.equal(appIcon(icns), icns);
    assert.deepEqual(readIcns(icns).map((e) => e.type), ['ic10', 'ic09']);
  });

  const icns = icnsOf([{ type: 'ic09', data: pngHead(512, 512) }]);
  const damaged = [
    ['a length that is not the file\'s', Buffer.concat([icns, Buffer.alloc(4)]), /says it has/],
    ['an entry running past the end', (() => {
      const b = Buffer.from(icns);
      b.writeUInt32BE(1000, 12);
      return b;
    })(), /overruns it/],
    ['no images', icnsOf([]), /without images/],
  ];
  for (const [name, bytes, message] of damaged) {
    it(`refuses one with ${name}`, () => {
      assert.throws(() => appIcon(bytes), (err) => err instanceof IconError && message.test(err.message));
    });
  }
});
