// An app installed by pnpm 10 with enableGlobalVirtualStore: its node_modules
// holds links into the store under the user's data folder
// (STORE/links/@/NAME/VERSION/HASH/node_modules/NAME, dependencies linked
// beside each package), which node_modules/.modules.yaml names as its
// virtualStoreDir. Laid out here as pnpm 10.34 lays it out.

import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { runMain } from '../../test-support/builder.mjs';

const LIB = 'Tavrin Ruziz.app/Contents/Resources/lib';
const HASH = 'a'.repeat(64);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pnpm-global-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}
const link = (target, at) => {
  fs.mkdirSync(path.dirname(at), { recursive: true });
  fs.symlinkSync(target, at);
};

// `modulesYaml`: what pnpm records, or null for a .modules.yaml that names
// no store (an older pnpm's, or one edited by hand).
function installed({ modulesYaml = true } = {}) {
  const root = fs.mkdtempSync(path.join(scratch, 'case-'));
  const app = path.join(root, 'project/app');
  const links = path.join(root, 'data/pnpm/store/v10/links');
  const entry = (name, version) => path.join(links, '@', name, version, HASH, 'node_modules');
  write(path.join(entry('debug', '4.4.1'), 'debug/package.json'), '{"name":"debug","version":"4.4.1","dependencies":{"ms":"2.1.3"}}');
  write(path.join(entry('debug', '4.4.1'), 'debug/index.js'), 'module.exports = "debug+" + require("ms");\n');
  link(`../../../../ms/2.1.3/${HASH}/node_modules/ms`, path.join(entry('debug', '4.4.1'), 'ms'));
  write(path.join(entry('ms', '2.1.3'), 'ms/package.json'), '{"name":"ms","version":"2.1.3"}');
  write(path.join(entry('ms', '2.1.3'), 'ms/index.js'), 'module.exports = "ms";\n');
  // Another project's package in the same store, which must not come along.
  write(path.join(entry('left-pad', '1.3.0'), 'left-pad/package.json'), '{"name":"left-pad"}');

  write(path.join(app, 'package.json'), '{"name":"app","version":"1.0.0","dependencies":{"debug":"4.4.1"}}');
  write(path.join(app, 'pnpm-workspace.yaml'), 'enableGlobalVirtualStore: true\n');
  write(path.join(app, 'desktop.js'), 'console.log(require("debug"));\n');
  const state = { layoutVersion: 5, nodeLinker: 'isolated', storeDir: path.join(root, 'data/pnpm/store/v10'),
    virtualStoreDir: path.relative(path.join(app, 'node_modules'), links) };
  if (!modulesYaml) delete state.virtualStoreDir;
  write(path.join(app, 'node_modules/.modules.yaml'), JSON.stringify(state, null, 2));
  link(path.relative(path.join(app, 'node_modules'), path.join(entry('debug', '4.4.1'), 'debug')), path.join(app, 'node_modules/debug'));
  link(path.relative(path.join(app, 'node_modules/.pnpm/node_modules'), path.join(entry('ms', '2.1.3'), 'ms')),
    path.join(app, 'node_modules/.pnpm/node_modules/ms'));
  write(path.join(root, 'launcher'), '#!/bin/sh\n');
  fs.chmodSync(path.join(root, 'launcher'), 0o755);
  const build = () => runMain(['--platform', 'linux', '--launcher', path.join(root, 'launcher'), '--runtime',
    path.join(root, 'launcher'), '--app', app, '--out', path.join(root, 'out')], { ...process.env, SOURCE_DATE_EPOCH: '' });
  return { root, links, build };
}

describe("pnpm's global virtual store", () => {
  it('brings the entries the app reaches, with the links between them, and the app runs', async () => {
    const { root, links, build } = installed();
    const run = await build();
    assert.equal(run.status, 0, run.stderr);
    assert.ok(run.stdout.includes(`brought 2 entries of pnpm's global virtual store (${fs.realpathSync(links)}) into ` +
      `node_modules, with the links between them:\nmake-bundle:   node_modules/.pnpm/links/@/debug/4.4.1/${HASH}\n` +
      `make-bundle:   node_modules/.pnpm/links/@/ms/2.1.3/${HASH}\n`), run.stdout);
    const lib = path.join(root, 'out', LIB);
    assert.equal(fs.readlinkSync(path.join(lib, 'node_modules/debug')), `.pnpm/links/@/debug/4.4.1/${HASH}/node_modules/debug`);
    assert.ok(!fs.existsSync(path.join(lib, 'node_modules/.pnpm/links/@/left-pad')), 'another project\'s package came along');
    // Moved away from the store, as it will be on a Mac.
    const elsewhere = path.join(root, 'moved');
    fs.cpSync(lib, elsewhere, { recursive: true, verbatimSymlinks: true });
    fs.rmSync(path.join(root, 'data'), { recursive: true });
    const ran = spawnSync(process.execPath, [path.join(elsewhere, 'desktop.js')], { encoding: 'utf8' });
    assert.equal(ran.stdout, 'debug+ms\n', ran.stderr);
  });

  it('refused once, saying to turn it off for the release, when node_modules does not name it', async () => {
    const { root, build } = installed({ modulesYaml: false });
    const run = await build();
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^make-bundle: 2 links of node_modules lead into what looks like pnpm's global virtual store \(\S+\/data\/pnpm\/store\/v10\/links\), which node_modules\/\.modules\.yaml does not name: install without it for the release, with enableGlobalVirtualStore: false in pnpm-workspace\.yaml, then pnpm install\n$/);
    assert.ok(!fs.existsSync(path.join(root, 'out')));
  });
});
