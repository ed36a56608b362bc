// A Developer ID release on Linux with the offline test identity and
// time-stamp authority: make-bundle --developer-id signs the real launcher,
// the vendor runtime (again, with only the JIT entitlements) and an add-on;
// verify-release accepts the zip under the test root only, and finds each
// way a notarization would fail. The password and the key appear in no
// argument list or environment of a program it starts, nowhere in the
// bundle, the zip or the output folder, and in no file left behind.

import * as childProcess from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import { createRequire, syncBuiltinESMExports } from 'node:module';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { zipFolder } from '../../lib/bundle/zip-write.mjs';
import { CSSLOT_INFOSLOT, CSSLOT_RESOURCEDIR } from '../../lib/macos/code-signature.mjs';
import { loadIdentity } from '../../lib/signing/identity.mjs';
import { sealBundle } from '../../lib/signing/seal-bundle.mjs';
import { developerIdSign } from '../../lib/signing/sign-macho.mjs';
import { requestTimestamp } from '../../lib/signing/timestamp.mjs';
import { verifyRelease } from '../../lib/release/verify.mjs';
import { main } from '../../make-bundle.mjs';
import { runMain } from '../../test-support/builder.mjs';
import { PASSWORD, startTimestampAuthority, testAuthority, testIdentity } from '../../test-support/developer-id.mjs';
import {
  compileC, fatFile, HELLO, macosLauncher, macosRuntime, ROOT, scratchDir, withVersions,
} from '../../test-support/macos-binaries.mjs';

const BUNDLE = 'Tavrin Ruziz.app';
const MAIN = 'Contents/MacOS/Tavrin Ruziz';
const RUNTIME = 'Contents/Resources/runtime/node';
const ADDON = 'Contents/Resources/lib/addon.node';
const launcher = macosLauncher();
const runtime = macosRuntime();
const missing = launcher.reason ?? runtime.reason ?? false;

describe('a Developer ID release', { skip: missing }, () => {
  const scratch = scratchDir('developer-id-release-test-');
  const id = testIdentity();
  const trustRoots = [new X509Certificate(fs.readFileSync(id.root))];
  const out = path.join(scratch, 'out');
  const zip = path.join(scratch, 'release.zip');
  const small = path.join(scratch, 'small');
  const spawned = [];
  let tsa;
  let log = [];
  let tmpBefore;

  before(async () => {
    tsa = await startTimestampAuthority();
    const app = path.join(scratch, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'desktop.js'), 'console.log("signed");\n');
    fs.copyFileSync(compileC(scratch, 'addon', 'int f(void) { return 1; }\n', { args: ['-shared'] }), path.join(app, 'addon.node'));
    // Every program the builder starts, with its arguments and environment:
    // the module's functions replaced, and its ES exports updated to match.
    const cp = createRequire(import.meta.url)('node:child_process');
    const real = {};
    for (const name of ['spawnSync', 'spawn', 'execFileSync', 'execFile', 'execSync', 'exec']) {
      real[name] = cp[name];
      cp[name] = function spy(...args) {
        spawned.push(JSON.stringify([name, args[0], args[1], args[2]?.env ?? process.env]));
        return real[name].apply(this, args);
      };
    }
    syncBuiltinESMExports();
    tmpBefore = new Set(fs.readdirSync(os.tmpdir()));
    const env = { ...process.env, TAVRIN_DEVELOPER_ID_P12_BASE64: fs.readFileSync(id.p12).toString('base64'),
      TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD };
    const saved = process.env;
    process.env = env;
    let status;
    try {
      status = await main(['--launcher', launcher.file, '--runtime', runtime.file, '--app', app, '--version', '1.0.0',
        '--out', out, '--timestamp-url', tsa.url, '--trust-root', id.root], { env, log: (line) => log.push(line), warn: (line) => log.push(line) });
    } finally {
      process.env = saved;
      Object.assign(cp, real);
      syncBuiltinESMExports();
    }
    assert.equal(status, 0, log.join('\n'));
    await zipFolder(path.join(out, BUNDLE), zip, { seconds: 1700000000, level: 0 });
    // The cases below change a bundle with a small program as its runtime:
    // copying and hashing the real one for each would take minutes.
    process.env.TAVRIN_DEVELOPER_ID_PASSWORD = PASSWORD;
    status = await main(['--launcher', launcher.file, '--runtime', compileC(scratch, 'small-runtime', HELLO), '--app', app,
      '--version', '1.0.0', '--out', small, '--developer-id', id.p12, '--timestamp-url', tsa.url, '--trust-root', id.root],
    { log: () => {}, warn: () => {} });
    assert.equal(status, 0);
    assert.equal(process.env.TAVRIN_DEVELOPER_ID_PASSWORD, undefined, 'the builder left the password in its environment');
  });
  after(async () => {
    await tsa.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  it('signs every Mach-O file with the identity, hardened runtime and a timestamp', () => {
    assert.ok(log.some((l) => /signed as Developer ID Application: Tavrin Test \(TAVRINTEST\), hardened runtime.*the runtime again with runtime\.entitlements; 1 app binary; 3 timestamps/.test(l)), log.join('\n'));
    const { problems, machos, notes, developerId } = verifyRelease(fs.readFileSync(zip), { trustRoots });
    assert.deepEqual(problems, []);
    assert.equal(developerId, true);
    assert.deepEqual(notes, ['not stapled: needs the network at first open (a Mac asks Apple for the ticket)']);
    assert.deepEqual(machos.map((m) => m.name.replace(`${BUNDLE}/`, '')).sort(), [MAIN, ADDON, RUNTIME].sort());
    assert.ok(machos.every((m) => /^Developer ID Application: Tavrin Test \(TAVRINTEST\), timestamp /.test(m.signer)));
  });

  it('is refused without the test root', () => {
    const { problems } = verifyRelease(fs.readFileSync(zip));
    for (const file of [MAIN, RUNTIME, ADDON]) {
      assert.ok(problems.includes(`${BUNDLE}/${file} signature: its certificate chain ends at "Tavrin Test Root CA", not at Apple Root CA`),
        problems.join('\n'));
    }
  });

  it('keeps the password and the key out of argument lists, environments, the bundle, the zip and files left behind', () => {
    const key = loadIdentity(fs.readFileSync(id.p12), PASSWORD).key;
    const keyDer = key.export({ type: 'pkcs8', format: 'der' });
    const p12 = fs.readFileSync(id.p12);
    const secrets = [Buffer.from(PASSWORD), keyDer.subarray(keyDer.length - 64), Buffer.from(keyDer.toString('base64').slice(100, 160)),
      p12.subarray(p12.length - 200, p12.length - 100), Buffer.from(p12.toString('base64').slice(200, 260))];
    const holds = (bytes) => secrets.find((s) => bytes.includes(s));
    assert.ok(spawned.length > 0, 'the builder started no program: the spy saw nothing');
    for (const call of spawned) assert.equal(holds(Buffer.from(call)), undefined, call.slice(0, 300));
    const files = [zip];
    const walk = (dir) => {
      for (const name of fs.readdirSync(dir)) {
        const full = path.join(dir, name);
        const st = fs.lstatSync(full);
        if (st.isDirectory()) walk(full);
        else if (st.isFile()) files.push(full);
      }
    };
    walk(out);
    for (const file of files) assert.equal(holds(fs.readFileSync(file)), undefined, file);
    // The temporary folders the builder makes (beside the bundle, and for
    // openssl) are gone.
    const left = fs.readdirSync(os.tmpdir()).filter((name) => !tmpBefore.has(name) && /^tavrin-(cms|vendor)-/.test(name));
    assert.deepEqual(left, []);
    assert.deepEqual(fs.readdirSync(out), [BUNDLE]);
  });

  describe('finds what notarization refuses', () => {
    let identity;
    const stamp = (hash) => requestTimestamp(testAuthority(tsa.url), hash);
    before(() => { identity = loadIdentity(fs.readFileSync(id.p12), PASSWORD); });

    let counter = 0;
    // A copy of the bundle changed by `change(at)`, sealed and the launcher
    // signed again as the builder would, zipped and judged.
    async function judge(change) {
      const dir = path.join(scratch, `case-${++counter}`, BUNDLE);
      fs.mkdirSync(path.dirname(dir));
      fs.cpSync(path.join(small, BUNDLE), dir, { recursive: true, verbatimSymlinks: true });
      const at = (rel) => path.join(dir, rel);
      await change(at);
      const z = path.join(scratch, `case-${counter}.zip`);
      await zipFolder(dir, z, { seconds: 1700000000, level: 0 });
      const verdict = verifyRelease(fs.readFileSync(z), { trustRoots });
      fs.rmSync(path.dirname(dir), { recursive: true, force: true });
      fs.rmSync(z);
      return verdict.problems;
    }
    // Seals the bundle again and signs the launcher last with the identity.
    async function reseal(at) {
      await sealBundle(at(''), { identifier: 'org.tavrin.ruziz', nativeFiles: [], launcher: MAIN });
      const bound = { [CSSLOT_INFOSLOT]: fs.readFileSync(at('Contents/Info.plist')),
        [CSSLOT_RESOURCEDIR]: fs.readFileSync(at('Contents/_CodeSignature/CodeResources')) };
      fs.writeFileSync(at(MAIN), await developerIdSign(fs.readFileSync(at(MAIN)),
        { identifier: 'org.tavrin.ruziz', bound, identity, timestamp: stamp }));
    }
    const resign = (rel, options) => async (at) => {
      fs.writeFileSync(at(rel), await developerIdSign(fs.readFileSync(at(rel)),
        { identifier: path.basename(rel, '.node'), identity, timestamp: stamp, ...options }));
      await reseal(at);
    };
    const cases = [
      ['the vendor runtime with its get-task-allow', async (at) => {
        fs.copyFileSync(runtime.file, at(RUNTIME));
        const plist = at('Contents/Info.plist');
        fs.writeFileSync(plist, fs.readFileSync(plist, 'utf8').replace('<string>11.0</string>', '<string>13.5</string>'));
        await reseal(at);
      }, [/runtime\/node signature: has the entitlement com\.apple\.security\.get-task-allow/,
        /signed by more than one team \(TAVRINTEST, [A-Z0-9]+\): under the hardened runtime the app loads only code of team TAVRINTEST/]],
      ['an add-on signed ad hoc', async (at) => {
        const { adhocSign } = await import('../../lib/signing/sign-macho.mjs');
        fs.writeFileSync(at(ADDON), adhocSign(fs.readFileSync(at(ADDON)), { identifier: 'addon' }));
        await reseal(at);
      }, [/addon\.node signature: is signed ad hoc/, /addon\.node signature: has no CMS signature/]],
      ['an add-on without a timestamp', resign(ADDON, { timestamp: null }),
        /addon\.node signature: has no secure timestamp, which notarization requires/],
      ['a runtime with get-task-allow among its entitlements', resign(RUNTIME, {
        identifier: 'small-runtime', entitlements: Buffer.from(fs.readFileSync(path.join(ROOT, 'packaging/runtime.entitlements'), 'utf8')
          .replace('</dict>', '\t<key>com.apple.security.get-task-allow</key>\n\t<true/>\n</dict>')) }),
      /runtime\/node signature: has the entitlement com\.apple\.security\.get-task-allow, which notarization refuses/],
      // Our signer refuses such code; one signed elsewhere is named too.
      ['an add-on built with the macOS 10.8 SDK', async (at) => {
        fs.writeFileSync(at(ADDON), withVersions(fs.readFileSync(at(ADDON)), { sdk: [10, 8, 0] }));
        await reseal(at);
      }, /addon\.node was built with the macOS 10\.8 SDK, which the notary service refuses \("The binary uses an SDK older than the 10\.9 SDK\."\)/],
      ['a file changed after sealing', async (at) => fs.appendFileSync(at('Contents/Resources/lib/desktop.js'), '//\n'),
        /Resources\/lib\/desktop\.js has changed since signing \(its sha256 hash does not match the seal\)/],
      ['a stapled ticket that is none', async (at) => fs.writeFileSync(at('Contents/CodeResources'), 'ticket'),
        /Contents\/CodeResources \(the stapled ticket\) is 6 bytes, too short to be a ticket/],
    ];
    for (const [name, change, messages] of cases) {
      it(name, async () => {
        const problems = await judge(change);
        for (const message of [messages].flat()) assert.ok(problems.some((p) => message.test(p)), `${message}\n${problems.join('\n')}`);
      });
    }
  });

  it('refuses to build with an add-on whose x86_64 code the notary would refuse for its SDK, naming the file', async () => {
    const app = path.join(scratch, 'old-sdk-app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'desktop.js'), '1;\n');
    const x86 = fs.readFileSync(compileC(scratch, 'old-x86', HELLO,
      { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad_max_install_names'] }));
    const arm = fs.readFileSync(compileC(scratch, 'old-arm', HELLO));
    fs.writeFileSync(path.join(app, 'old.node'), fatFile([withVersions(x86, { sdk: [10, 8, 0] }), arm]));
    const result = await runMain(['--launcher', launcher.file, '--runtime', compileC(scratch, 'old-runtime', HELLO), '--app', app,
      '--version', '1.0.0', '--out', path.join(scratch, 'old-out'), '--developer-id', id.p12, '--timestamp-url', tsa.url],
    { ...process.env, TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD });
    assert.equal(result.status, 1, result.stderr);
    assert.match(result.stderr, /^make-bundle: Contents\/Resources\/lib\/old\.node \(x86_64 slice\) was built with the macOS 10\.8 SDK, which the notary service refuses \("The binary uses an SDK older than the 10\.9 SDK\."\)/m);
    assert.ok(!fs.existsSync(path.join(scratch, 'old-out', BUNDLE)), 'no bundle after a refusal');
  });

  it('verify-release --trust-root says loudly that it trusts a test root', () => {
    const tool = path.join(ROOT, 'packaging', 'verify-release.mjs');
    const ok = childProcess.spawnSync(process.execPath, [tool, '--trust-root', id.root, zip], { encoding: 'utf8' });
    assert.equal(ok.status, 0, ok.stderr);
    assert.match(ok.stderr, /WARNING: trusting "CN=Tavrin Test Root CA, O=Tavrin Tests" from .* for tests only, no Mac trusts it/);
    assert.match(ok.stdout, /note: not stapled: needs the network at first open \(a Mac asks Apple for the ticket\)\n.*: ok \(under a test root, not Apple's\)\n$/);
    const refused = childProcess.spawnSync(process.execPath, [tool, zip], { encoding: 'utf8' });
    assert.equal(refused.status, 1);
  });
});

describe('make-bundle --developer-id, stopped or refused on the way', { skip: missing }, () => {
  const scratch = scratchDir('developer-id-stop-test-');
  const id = testIdentity();
  const tool = path.join(ROOT, 'packaging', 'make-bundle.mjs');
  let app;
  let small;
  before(() => {
    app = path.join(scratch, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'desktop.js'), 'console.log("stopped");\n');
    small = compileC(scratch, 'small-runtime', HELLO);
  });
  after(() => fs.rmSync(scratch, { recursive: true, force: true }));

  let counter = 0;
  // make-bundle as a program of its own, against a stand-in authority with
  // `faults`; `whileAsked(child, tsa)` runs once a request waits there.
  // Resolves to { status, signal, stderr, out, tmp }.
  async function build(faults, whileAsked = null) {
    const tsa = await startTimestampAuthority({ faults });
    const run = path.join(scratch, `run-${++counter}`);
    const out = path.join(run, 'out', 'nested');
    const tmp = path.join(run, 'tmp');
    fs.mkdirSync(tmp, { recursive: true });
    const child = childProcess.spawn(process.execPath, [tool, '--launcher', launcher.file, '--runtime', small, '--app', app,
      '--version', '1.0.0', '--out', out, '--developer-id', id.p12, '--timestamp-url', tsa.url, '--trust-root', id.root], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH, TMPDIR: tmp, TAVRIN_DEVELOPER_ID_PASSWORD: PASSWORD },
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.resume();
    const ended = new Promise((resolve) => child.on('exit', (status, signal) => resolve({ status, signal })));
    try {
      if (whileAsked !== null) {
        for (let waited = 0; tsa.inFlight === 0 && child.exitCode === null; waited += 50) {
          assert.ok(waited < 120_000, 'no time-stamp request arrived');
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        whileAsked(child, tsa);
      }
      return { ...(await ended), stderr, out, tmp, url: tsa.url };
    } finally {
      child.kill('SIGKILL');
      await tsa.close();
    }
  }

  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    it(`leaves no bundle and no temporary file when ${signal} stops the signing, and exits ${status}`, async () => {
      const result = await build(Array(20).fill('stall'), (child) => child.kill(signal));
      assert.equal(result.status, status, result.stderr);
      assert.match(result.stderr, new RegExp(`make-bundle: stopped by ${signal}; nothing of the unfinished bundle is left\\n$`));
      // The folders the build made for --out go too; so does everything in TMPDIR.
      assert.equal(fs.existsSync(path.dirname(result.out)), false);
      assert.deepEqual(fs.readdirSync(result.tmp), []);
    });
  }

  it('fails naming the authority and the reason when a token does not hold, leaving nothing', async () => {
    const result = await build(['stranger']);
    assert.equal(result.status, 1, result.stderr);
    assert.ok(result.stderr.includes(`make-bundle: ${result.url} answered with a token that does not hold: ` +
      'the time-stamp token\'s certificate chain ends at "Stranger Root CA", not at a trusted root'), result.stderr);
    assert.equal(fs.existsSync(path.dirname(result.out)), false);
    assert.deepEqual(fs.readdirSync(result.tmp), []);
  });

  it('asks again, saying so on standard error, when the authority fails for a moment', async () => {
    const result = await build(['http-503']);
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stderr, /make-bundle: the time-stamp authority http:\/\/127\.0\.0\.1:\d+\/ answered HTTP 503; asking again in 1 s \(try 2 of 4\)\n/);
    assert.match(result.stderr, /make-bundle: WARNING: trusting "CN=Tavrin Test Root CA, O=Tavrin Tests" as a root of time stamps besides Apple's/);
    assert.ok(fs.existsSync(path.join(result.out, BUNDLE)));
  });
});
