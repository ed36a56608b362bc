// The seal judged as macOS judges it, on small bundles held in memory: the
// hash keys read for the signature's hash types, the version 1 seal ignored
// beside files2, optional files, weak rules, nested code in every
// architecture (signed ad hoc or with a Developer ID), and where sealed links
// may lead.

import { createHash, X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';

import { adhocSign, developerIdSign } from '../../lib/signing/sign-macho.mjs';
import { developerIdAnchorProblem } from '../../lib/signing/developer-id-check.mjs';
import { loadIdentity } from '../../lib/signing/identity.mjs';
import { developerIdRequirement } from '../../lib/macos/requirements.mjs';
import { CODE_RESOURCES, DEFAULT_RULES2, renderCodeResources, sealResources } from '../../lib/macos/code-resources.mjs';
import { Real } from '../../lib/bundle/plist.mjs';
import { sealProblems } from '../../lib/macos/seal-check.mjs';
import { PASSWORD, TEAM_ID, testIdentity } from '../../test-support/developer-id.mjs';
import { compileC, fatFile, HELLO, scratchDir, zigHome } from '../../test-support/macos-binaries.mjs';

const zig = zigHome();
const scratch = scratchDir('seal-check-test-');
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const APP = 'Test.app';
const MAIN = 'MacOS/Test';

const file = (rel, text) => ({ rel, type: 'file', data: Buffer.isBuffer(text) ? text : Buffer.from(text), mode: 0o100644 });
const link = (rel, target) => ({ rel, type: 'symlink', target, mode: 0o120755 });
// The base64 of the SHA-1 of `text`, as the seal's text holds it.
const sha1Of = (text) => createHash('sha1').update(text).digest('base64');

// A bundle of `entries` (relative to Contents/), sealed for `hashTypes`,
// then changed by `change(contents, sealText)` before it is judged with
// `judgeTypes`: the problems, with the app's name taken off.
function judge(entries, {
  hashTypes = [2], judgeTypes = hashTypes, rules2 = DEFAULT_RULES2, change = null, anchorProblem = null,
} = {}) {
  const seal = sealResources(entries, { mainExecutable: MAIN, hashTypes, rules2 });
  let text = renderCodeResources(seal, { rules2 });
  const contents = new Map(entries.map((e) => [e.rel, e]));
  if (change !== null) text = change(contents, text) ?? text;
  contents.set(CODE_RESOURCES, file(CODE_RESOURCES, text));
  const tree = new Map();
  for (const [rel, e] of contents) {
    tree.set(`Contents/${rel}`, e);
    // Folders, as a zip lists them.
    for (let dir = path.posix.dirname(`Contents/${rel}`); dir !== '.'; dir = path.posix.dirname(dir)) {
      if (!tree.has(dir)) tree.set(dir, { type: 'dir', mode: 0o40755 });
    }
  }
  return sealProblems(tree, { app: APP, mainExecutable: MAIN, hashTypes: judgeTypes, anchorProblem })
    .map((p) => p.replaceAll(`${APP}/Contents/`, ''));
}

describe('the seal', { skip: zig.reason ?? false }, () => {
  const arm = fs.readFileSync(compileC(scratch, 'arm', HELLO));
  const x86 = fs.readFileSync(compileC(scratch, 'x86', HELLO, { target: 'x86_64-macos.11.0', args: ['-Wl,-headerpad,0x1000'] }));
  const helper = adhocSign(fatFile([x86, arm]), { identifier: 'helper' });
  const base = [
    file(MAIN, arm),
    file('Info.plist', '<plist/>'),
    file('Resources/app.js', 'app'),
    file('Resources/en.lproj/Main.strings', 'strings'),
    file('Resources/Data/a.txt', 'a'),
    link('Resources/app-link.js', 'app.js'),
    file('Helpers/helper', helper),
  ];
  const edit = (from, to) => (_, text) => {
    assert.ok(text.includes(from), from);
    return text.replaceAll(from, to);
  };
  const damaged = 'macOS calls the app damaged and will not open it';

  it('accepts the bundle as sealed, for SHA-256 and for SHA-1 with SHA-256', () => {
    assert.deepEqual(judge(base), []);
    assert.deepEqual(judge(base, { hashTypes: [1, 2] }), []);
  });

  // What macOS reads: hash2 of a SHA-256 signature, hash too when it also
  // has SHA-1; never files when files2 is there.
  const cases = [
    ['a SHA-1 hash in files2 that no SHA-256 signature reads', { hashTypes: [1, 2], judgeTypes: [2], change: edit(sha1Of('app'), sha1Of('other')) }, []],
    ['the same SHA-1 hash, read for a SHA-1 CodeDirectory', { hashTypes: [1, 2], judgeTypes: [1, 2], change: edit(sha1Of('app'), sha1Of('other')) },
      [`Resources/app.js has changed since signing (its sha1 hash does not match the seal): ${damaged}`]],
    ['a seal without hash for a SHA-1 CodeDirectory', { hashTypes: [2], judgeTypes: [1, 2] },
      ['Resources/Data/a.txt', 'Resources/app.js', 'Resources/en.lproj/Main.strings']
        .map((rel) => `${CODE_RESOURCES}: the entry for ${rel} has no hash: ${damaged}`)],
    ['a version 1 seal that no longer matches, beside files2', { change: edit('<key>files</key>\n\t<dict>\n',
      `<key>files</key>\n\t<dict>\n\t\t<key>Resources/gone</key>\n\t\t<data>${sha1Of('x')}</data>\n`) }, []],
    ['no files2: a version 1 seal', { change: (_, text) => text.replace(/<key>files2<\/key>\n\t<dict>[\s\S]*?\n\t<\/dict>\n/, '') },
      [`${CODE_RESOURCES} has no files2 (a version 1 seal): macOS refuses such weak seals`]],
    ['an optional (localized) file removed', { change: (c) => { c.delete('Resources/en.lproj/Main.strings'); } }, []],
    ['a .DS_Store added', { change: (c) => { c.set('Resources/.DS_Store', file('Resources/.DS_Store', 'finder')); } }, []],
    ['a .DS_Store that is a link', { change: (c) => { c.set('Resources/.DS_Store', link('Resources/.DS_Store', 'app.js')); } },
      [`Resources/.DS_Store is a symbolic link named .DS_Store: macOS refuses to check the app, and ${damaged}`]],
    ['a file removed', { change: (c) => { c.delete('Resources/Data/a.txt'); } },
      [`Resources/Data/a.txt is missing: the seal lists it, and ${damaged}`]],
    ['a file where the seal holds a link', { change: (c) => { c.set('Resources/app-link.js', file('Resources/app-link.js', 'app')); } },
      [`Resources/app-link.js is a file where the seal holds a link to app.js: ${damaged}`]],
    ['rules2 that omit more than macOS allows', { rules2: { ...DEFAULT_RULES2, '^Resources/Data/': { omit: true, weight: new Real(5000) } } },
      [`${CODE_RESOURCES}: rules2 omit "^Resources/Data/": macOS refuses weak resource rules`]],
    ['rules2 without the catch-all rule', { rules2: Object.fromEntries(Object.entries(DEFAULT_RULES2).filter(([k]) => k !== '^.*')) },
      [`${CODE_RESOURCES}: rules2 has no rule "^.*" that seals everything: macOS refuses weak resource rules`]],
  ];
  for (const [name, options, expected] of cases) {
    it(`judges ${name}`, () => assert.deepEqual(judge(base, options), expected));
  }

  it('wants every architecture of nested code named by the seal\'s requirement', () => {
    const hashesOf = (text) => [...text.matchAll(/cdhash H"([0-9a-f]{40})"/g)].map((m) => m[1]);
    const requirementOnly = (keep) => (_, text) => text.replace(/<string>(cdhash [^<]*)<\/string>/, (_m, req) =>
      `<string>${hashesOf(req).filter((_h, i) => keep.includes(i)).map((h) => `cdhash H"${h}"`).join(' or ')}</string>`);
    assert.deepEqual(judge(base, { change: requirementOnly([0]) }).map((p) => p.replace(/CDHash [0-9a-f]+/, 'CDHash …')),
      [`Helpers/helper is nested code whose x86_64 CDHash … the seal's requirement does not name (signed again after sealing?): ${damaged}`]);
    assert.deepEqual(judge(base, { change: requirementOnly([0, 1]) }), []);
    const resigned = adhocSign(helper, { identifier: 'other' });
    assert.match(judge(base, { change: (c) => { c.set('Helpers/helper', file('Helpers/helper', resigned)); } }).join('\n'),
      /^Helpers\/helper is nested code whose arm64 CDHash [0-9a-f]{40} and x86_64 CDHash [0-9a-f]{40} the seal's requirement does not name/);
  });

  it('seals nested code signed with a Developer ID by its designated requirement, as codesign does, and judges it', async () => {
    const id = testIdentity();
    const identity = loadIdentity(fs.readFileSync(id.p12), PASSWORD);
    const sign = (bytes, identifier) => developerIdSign(bytes, { identifier, identity });
    const signed = await sign(fatFile([x86, arm]), 'helper');
    const entries = [...base.filter((e) => e.rel !== 'Helpers/helper'), file('Helpers/helper', signed)];
    const requirement = developerIdRequirement('helper', TEAM_ID);
    assert.equal(sealResources(entries, { mainExecutable: MAIN }).files2['Helpers/helper'].requirement, requirement);
    const testRoot = new X509Certificate(fs.readFileSync(id.root)).fingerprint256;
    const anchorProblem = (bytes, { teamId }) => developerIdAnchorProblem(bytes, { trusted: [testRoot], teamId });
    const replaced = (bytes) => (c) => { c.set('Helpers/helper', file('Helpers/helper', bytes)); };
    assert.deepEqual(judge(entries, { anchorProblem }), []);
    // Signed again by the same developer, the code still meets the requirement.
    assert.deepEqual(judge(entries, { anchorProblem, change: replaced(await sign(signed, 'helper')) }), []);
    assert.deepEqual(judge(entries, { anchorProblem, change: replaced(await sign(signed, 'other')) }),
      [`Helpers/helper is nested code whose arm64 code is signed as "other" of team ${TEAM_ID}, where the seal's ` +
        `requirement names "helper" of team ${TEAM_ID}: ${damaged}`]);
    assert.deepEqual(judge(entries, { anchorProblem, change: replaced(adhocSign(signed, { identifier: 'helper' })) }),
      [`Helpers/helper is nested code whose arm64 code is signed as "helper" of no team, where the seal's ` +
        `requirement names "helper" of team ${TEAM_ID}: ${damaged}`]);
    const untrusted = (bytes, { teamId }) => developerIdAnchorProblem(bytes, { trusted: [], teamId });
    assert.deepEqual(judge(entries, { anchorProblem: untrusted }),
      ['Helpers/helper is nested code that does not meet the seal\'s Developer ID requirement (x86_64 slice: its certificate ' +
        `chain ends at "Tavrin Test Root CA", not at Apple Root CA): ${damaged}`]);
    assert.deepEqual(judge(entries), [`Helpers/helper is nested code sealed with the requirement ${JSON.stringify(requirement)}, ` +
      'which this check cannot evaluate']);
  });

  // A sealed link may lead under /System/ or /Library/, or inside Contents to
  // something the seal includes, following further links.
  const links = [
    ['a file beside it', 'app.js', null],
    ['a folder inside', 'Data', null],
    ['the main executable', '../../MacOS/Test', null],
    ['a system folder', '/System/Library/Fonts', null],
    ['a library folder', '/Library/Fonts', null],
    ['through another link', 'app-link.js', null],
    ['Info.plist, which the seal leaves out', '../Info.plist', 'which leads to Contents/Info.plist, outside the seal'],
    ['the seal itself', '../_CodeSignature/CodeResources', 'which leads to Contents/_CodeSignature/CodeResources, outside the seal'],
    ['a file beside Contents', '../../Info.plist', 'which leads to nothing in the app'],
    ['the app folder', '../..', 'which leads out of Contents'],
    ['out of the app', '../../../../etc', 'which leads out of the app'],
    ['an absolute path elsewhere', '/etc/passwd', 'outside /System/ and /Library/'],
    ['/System itself', '/System', 'outside /System/ and /Library/'],
    ['nothing', 'missing.js', 'which leads to nothing in the app'],
    ['a path through a file', 'app.js/x', 'which leads to nothing in the app'],
    ['itself', 'x', 'which leads to nothing in the app'],
  ];
  for (const [name, target, why] of links) {
    it(`${why === null ? 'accepts' : 'refuses'} a sealed link to ${name}`, () => {
      const dir = target === '../../MacOS/Test' ? 'Resources/Data' : 'Resources';
      const expected = why === null ? [] : [`${dir}/x links to ${target}, ${why}: macOS refuses an app whose sealed links lead out of it`];
      assert.deepEqual(judge([...base, link(`${dir}/x`, target)]), expected);
    });
  }
});
