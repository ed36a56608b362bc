// App folders as a careless developer or an attacker leaves them: links out
// of the folder, credentials, key-shaped text, names a Mac folds together or
// cannot hold, loose modes, a selection that cannot start, dates and
// versions a release cannot carry. Each case says what the maintainer sees
// and checks that nothing of it reaches the bundle.

import { generateKeyPairSync } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { runMain } from '../../test-support/builder.mjs';

const BUNDLE = 'Tavrin Ruziz.app';
const LIB = 'Contents/Resources/lib';
// What must never be found in a bundle.
const SECRET = 'SECRET-7f3a9c';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'hostile-app-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const launcher = path.join(scratch, 'launcher');
fs.writeFileSync(launcher, '#!/bin/sh\nexit 0\n', { mode: 0o755 });

// Tokens and a key made here, so that no file of this repository holds one.
const NPM_TOKEN = `npm_${'a1B2'.repeat(9)}`;
const GITHUB_TOKEN = `ghp_${'Z9y8'.repeat(9)}`;
const PRIVATE_KEY = generateKeyPairSync('ed25519').privateKey.export({ type: 'pkcs8', format: 'pem' });

function write(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file.toString('latin1')), { recursive: true });
  fs.writeFileSync(file, text);
  fs.chmodSync(file, mode);
}
const writeJson = (file, value) => write(file, `${JSON.stringify(value)}\n`);

// Every path below `dir` (links not followed) with its mode, and whether
// any file's bytes hold `needle`.
function survey(dir, needle) {
  const paths = new Map();
  let holds = false;
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel), { encoding: 'buffer' })) {
      const childRel = rel === '' ? name.toString('latin1') : `${rel}/${name.toString('latin1')}`;
      const full = Buffer.concat([Buffer.from(`${dir}/${rel === '' ? '' : `${rel}/`}`, 'latin1'), name]);
      const st = fs.lstatSync(full);
      paths.set(childRel, st.mode & 0o7777);
      if (st.isDirectory()) walk(childRel);
      else if (st.isFile() && fs.readFileSync(full).includes(needle)) holds = true;
    }
  };
  walk('');
  return { paths, holds };
}

// A fresh app folder: desktop.js, package.json, then the case's own layout.
function appFolder(setup) {
  const root = fs.mkdtempSync(path.join(scratch, 'case-'));
  const app = path.join(root, 'app');
  write(path.join(app, 'desktop.js'), 'require("./main.js");\n');
  write(path.join(app, 'main.js'), '// the app\n');
  writeJson(path.join(app, 'package.json'), { name: 'app', version: '1.0.0' });
  const outside = path.join(root, 'outside');
  write(path.join(outside, 'shadow'), `root:${SECRET}:19000::::::\n`);
  write(path.join(outside, 'ssh/id_ed25519'), `${SECRET}\n`);
  setup?.({ app, outside, root });
  return { root, app };
}

const build = ({ app, root }, args = [], env = {}) => runMain(['--platform', 'linux', '--launcher', launcher,
  '--runtime', launcher, '--app', app, '--out', path.join(root, 'out'), ...args], { ...process.env, SOURCE_DATE_EPOCH: '', ...env });

// status 0 cases name what the bundle must hold (`kept`) and must not
// (`gone`, paths below lib/); every case's bundle, if any, holds no SECRET.
const cases = [
  // Links that leave the app folder.
  { name: 'an absolute link to a system file', status: 1,
    setup: ({ app, outside }) => fs.symlinkSync(path.join(outside, 'shadow'), path.join(app, 'x')),
    stderr: /make-bundle: x -> \S+\/outside\/shadow leads out of the app folder, to \S+\/outside\/shadow: the builder follows a link out of the app folder only to a package the app depends on; nothing of it was read\. Copy what the app needs from there into the app folder, or leave the link out with --exclude \/x\n/ },
  { name: 'a link to a folder of keys', status: 1,
    setup: ({ app, outside }) => fs.symlinkSync('../outside/ssh', path.join(app, 'keys')),
    stderr: /make-bundle: keys -> \.\.\/outside\/ssh leads out of the app folder, to \S+\/outside\/ssh: /m },
  { name: 'a link into /proc', status: 1,
    setup: ({ app }) => fs.symlinkSync('/proc/self/environ', path.join(app, 'environ')),
    stderr: /environ -> \/proc\/self\/environ leads out of the app folder, to \/proc\/\d+\/environ: nothing under \/proc is ever read into a bundle/ },
  { name: 'a link made by npm link, where the app asks for a registry version', status: 1,
    setup: ({ app, outside }) => {
      writeJson(path.join(outside, 'tool/package.json'), { name: 'tool', version: '1.0.0' });
      write(path.join(outside, 'tool/.env'), `TOKEN=${SECRET}\n`);
      writeJson(path.join(app, 'package.json'), { name: 'app', version: '1.0.0', dependencies: { tool: '^1.0.0' } });
      fs.mkdirSync(path.join(app, 'node_modules'));
      fs.symlinkSync(path.join(outside, 'tool'), path.join(app, 'node_modules/tool'));
    },
    stderr: /node_modules\/tool -> \S+ leads out of the app folder, to \S+\/outside\/tool: the app declares tool as "\^1\.0\.0", which names no workspace package or local folder there \(a link made by hand or by npm link\); nothing of it was read\. Install the package instead \(npm install\), or name its folder as a "file:" dependency in package\.json\n$/ },
  { name: 'a package link the app does not declare', status: 1,
    setup: ({ app, outside }) => {
      writeJson(path.join(outside, 'ssh/package.json'), { name: 'keys' });
      fs.mkdirSync(path.join(app, 'node_modules'));
      fs.symlinkSync(path.join(outside, 'ssh'), path.join(app, 'node_modules/keys'));
    },
    stderr: /node_modules\/keys -> \S+ leads out of the app folder, to \S+\/outside\/ssh: the app declares no dependency keys/ },
  { name: 'a "file:" package is followed, its credentials still left out', status: 0,
    setup: ({ app, outside }) => {
      writeJson(path.join(outside, 'shared/package.json'), { name: 'shared', version: '1.0.0' });
      write(path.join(outside, 'shared/index.js'), 'module.exports = 1;\n');
      write(path.join(outside, 'shared/.npmrc'), `//registry.npmjs.org/:_authToken=${SECRET}\n`);
      write(path.join(outside, 'shared/deploy/id_rsa'), `${SECRET}\n`);
      writeJson(path.join(app, 'package.json'), { name: 'app', version: '1.0.0', dependencies: { shared: 'file:../outside/shared' } });
      fs.mkdirSync(path.join(app, 'node_modules'));
      fs.symlinkSync('../../outside/shared', path.join(app, 'node_modules/shared'));
    },
    stdout: /left out node_modules\/shared\/\.npmrc, npm's settings[^\n]*\n(.*\n)*make-bundle: left out node_modules\/shared\/deploy\/id_rsa, an SSH private key: --include node_modules\/shared\/deploy\/id_rsa ships it\n(.*\n)*make-bundle: copied the local packages that links lead to out of the app folder:\nmake-bundle: {3}node_modules\/shared \("file:\.\.\/outside\/shared"\)\n/,
    kept: ['node_modules/shared/index.js'], gone: ['node_modules/shared/.npmrc', 'node_modules/shared/deploy/id_rsa'] },

  // Credentials by convention.
  { name: 'settings with registry tokens, login files, cloud folders and keys', status: 0,
    setup: ({ app }) => {
      for (const rel of ['.npmrc', '.yarnrc.yml', 'bunfig.toml', '.netrc', '.aws/credentials', 'deploy/id_ed25519',
        'certs/server.key', 'AuthKey_ABC123.p8', 'config/.env.production']) write(path.join(app, rel), `${SECRET}\n`);
    },
    stdout: new RegExp(['.aws/', '.netrc', '.npmrc', '.yarnrc.yml', 'AuthKey_ABC123.p8', 'bunfig.toml', 'certs/server.key',
      'config/.env.production', 'deploy/id_ed25519'].map((rel) => `make-bundle: left out ${rel.replace(/\./g, '\\.')}, [^\\n]*: ` +
      `--include ${rel.includes('/') && !rel.endsWith('/') ? '' : '/'}${rel.replace(/\/$/, '').replace(/\./g, '\\.')} ships it\\n`).join('(.*\\n)*')),
    kept: ['main.js'], gone: ['.npmrc', '.aws', 'certs/server.key', 'AuthKey_ABC123.p8'] },
  { name: 'a credential file the maintainer names with --include', status: 0, args: ['--include', '/certs/localhost.key'],
    setup: ({ app }) => write(path.join(app, 'certs/localhost.key'), PRIVATE_KEY), kept: ['certs/localhost.key'], secretShips: true },
  { name: 'test certificates of installed packages stay; their .npmrc goes', status: 0,
    setup: ({ app }) => {
      writeJson(path.join(app, 'node_modules/tls-lib/package.json'), { name: 'tls-lib' });
      write(path.join(app, 'node_modules/tls-lib/test/fixtures/server.key'), PRIVATE_KEY);
      write(path.join(app, 'node_modules/tls-lib/test/fixtures/id_rsa'), 'key\n');
      write(path.join(app, 'node_modules/tls-lib/.npmrc'), `${SECRET}\n`);
    },
    kept: ['node_modules/tls-lib/test/fixtures/server.key', 'node_modules/tls-lib/test/fixtures/id_rsa'],
    gone: ['node_modules/tls-lib/.npmrc'] },

  // Key-shaped text in the developer's own files.
  { name: 'a private key in a source file', status: 1,
    setup: ({ app }) => write(path.join(app, 'src/tls.js'), `// TLS for the local server\nconst key = \`${PRIVATE_KEY}\`;\n`),
    stderr: /^make-bundle: src\/tls\.js holds what looks like a private key \(line 2\), which would be public in the download: remove it, leave the file out with --exclude src\/tls\.js, or, if it is meant to ship, --include src\/tls\.js ships it as it is\n$/ },
  { name: 'a service account key, its lines escaped in JSON', status: 1,
    setup: ({ app }) => writeJson(path.join(app, 'service-account.json'), { type: 'service_account', private_key: PRIVATE_KEY }),
    stderr: /service-account\.json holds what looks like a private key \(line 1\)[^\n]*--include \/service-account\.json/ },
  { name: 'tokens in a script, named without being repeated', status: 1,
    setup: ({ app }) => write(path.join(app, 'publish.js'), `\n\nconst npm = "${NPM_TOKEN}";\nconst gh = '${GITHUB_TOKEN}';\n`),
    stderr: /publish\.js holds what looks like an npm access token \(line 3\) and a GitHub token \(line 4\)/,
    noEcho: [NPM_TOKEN, GITHUB_TOKEN] },
  { name: 'key-shaped text in an installed package is its own business', status: 0,
    setup: ({ app }) => write(path.join(app, 'node_modules/lib/index.js'), `exports.demo = "${NPM_TOKEN}";\n`),
    kept: ['node_modules/lib/index.js'] },

  // Names a Mac folds together or cannot hold.
  { name: 'two names that differ in case', status: 1,
    setup: ({ app }) => { write(path.join(app, 'lib/Util.js'), ''); write(path.join(app, 'lib/util.js'), ''); },
    stderr: /lib\/Util\.js and lib\/util\.js are one name on a Mac, whose disk ignores case and the form of accents: the seal would list each, the disk keep one, and macOS would call the app damaged; rename all but one/ },
  { name: 'two folders that differ in case, named once', status: 1,
    setup: ({ app }) => { write(path.join(app, 'Docs/a.md'), ''); write(path.join(app, 'docs/b.md'), ''); },
    stderr: /^make-bundle: Docs and docs are one name on a Mac/ },
  { name: 'one name in two Unicode forms', status: 1,
    setup: ({ app }) => { write(path.join(app, 'caf\u00e9.js'), ''); write(path.join(app, 'cafe\u0301.js'), ''); },
    stderr: /caf(e\u0301|\u00e9)\.js and caf(e\u0301|\u00e9)\.js are one name on a Mac/ },
  { name: "Finder's icon file", status: 0,
    setup: ({ app }) => write(path.join(app, 'Icon\r'), SECRET),
    stdout: /left out as Finder's custom-icon files \(Icon followed by a carriage return\), which break the seal:\nmake-bundle: {3}Icon\\r\n/,
    gone: ['Icon\r'] },
  { name: 'a control character', status: 1,
    setup: ({ app }) => write(path.join(app, 'notes\n.txt'), ''),
    stderr: /^make-bundle: notes\\n\.txt: its name holds the control character U\+000A: rename it, or leave it out with --exclude 'notes\?\.txt'\n$/ },
  { name: 'a name that is not UTF-8', status: 0,
    setup: ({ app }) => write(Buffer.concat([Buffer.from(`${app}/caf`), Buffer.of(0xe9), Buffer.from('.txt')]), SECRET),
    stdout: /make-bundle: left out caf\\xe9\.txt: its name is not UTF-8, which no Mac can hold\n/,
    gone: ['caf\u00e9.txt'] },

  // Modes as a download should have them.
  { name: 'loose modes', status: 0,
    setup: ({ app }) => {
      write(path.join(app, 'shared.txt'), '', 0o666);
      write(path.join(app, 'private.txt'), '', 0o600);
      write(path.join(app, 'bin/run'), '#!/bin/sh\n', 0o700);
      fs.chmodSync(path.join(app, 'bin'), 0o777);
    },
    modes: { 'shared.txt': 0o644, 'private.txt': 0o644, bin: 0o755, 'bin/run': 0o755, 'desktop.js': 0o644 } },

  // What cannot start or cannot be released.
  { name: '--exclude that takes desktop.js', status: 1, args: ['--exclude', 'desktop.js'],
    stderr: /^make-bundle: --exclude desktop\.js leaves out desktop\.js, the file the launcher runs: the bundle could not start\. Keep it/ },
  { name: "--exclude '**'", status: 1, args: ['--exclude', '**'],
    stderr: /^make-bundle: --exclude \*\* leaves out desktop\.js, the file the launcher runs/ },
  { name: 'a SOURCE_DATE_EPOCH past what a zip holds', status: 2, env: { SOURCE_DATE_EPOCH: '99999999999' },
    stderr: /^make-bundle: SOURCE_DATE_EPOCH 99999999999 is outside the dates a zip holds: give one from 315532800 \(1980-01-01T00:00:00Z\) to 2147483647 \(2038-01-19T03:14:07Z\)\n/ },
  { name: 'a SOURCE_DATE_EPOCH before 1980', status: 2, env: { SOURCE_DATE_EPOCH: '0' }, stderr: /SOURCE_DATE_EPOCH 0 is outside/ },
  { name: 'a 300-character version', status: 2, args: ['--version', `1.0.0-${'a'.repeat(294)}`],
    stderr: /^make-bundle: --version is 300 characters long; a version has at most 128\n/ },
];

describe('hostile app folders', () => {
  for (const c of cases) {
    it(c.name, async () => {
      const fx = appFolder(c.setup);
      const run = await build(fx, c.args, c.env);
      assert.equal(run.status, c.status, `${run.stdout}${run.stderr}`);
      if (c.stderr) assert.match(run.stderr, c.stderr);
      if (c.stdout) assert.match(run.stdout, c.stdout);
      for (const secret of c.noEcho ?? []) assert.ok(!`${run.stdout}${run.stderr}`.includes(secret), 'a secret was printed');
      const out = path.join(fx.root, 'out');
      if (c.status !== 0) {
        assert.ok(!fs.existsSync(out), 'a refused build left its output folder');
        return;
      }
      const lib = path.join(out, BUNDLE, LIB);
      const { paths, holds } = survey(path.join(out, BUNDLE), SECRET);
      if (!c.secretShips) assert.ok(!holds, 'the secret reached the bundle');
      const rels = new Map([...paths].filter(([rel]) => rel.startsWith(`${LIB}/`)).map(([rel, mode]) => [rel.slice(LIB.length + 1), mode]));
      for (const rel of c.kept ?? []) assert.ok(rels.has(rel), `${rel} is missing from ${[...rels.keys()].join(', ')}`);
      for (const rel of c.gone ?? []) assert.ok(!rels.has(rel) && !fs.existsSync(path.join(lib, rel)), `${rel} shipped`);
      for (const [rel, mode] of Object.entries(c.modes ?? {})) assert.equal(rels.get(rel)?.toString(8), mode.toString(8), rel);
      // Nothing in the bundle is writable by group or others.
      for (const [rel, mode] of paths) {
        if (!fs.lstatSync(path.join(out, BUNDLE, rel)).isSymbolicLink()) assert.equal(mode & 0o022, 0, `${rel} is ${mode.toString(8)}`);
      }
    });
  }
});
