// Links that leave the app folder. A link is followed out of it only where
// the app's package manager put one: at a package's place (node_modules/NAME
// or node_modules/@SCOPE/NAME), declared by the package whose node_modules
// holds it, and leading to
//   - a workspace package named NAME of the workspace around the app (npm's,
//     Yarn's and bun's "workspaces", pnpm-workspace.yaml's "packages"), or
//   - the folder that a local dependency names ("file:", "link:", "portal:",
//     as `npm install ../shared` writes it).
// The stores of pnpm and bun are the walk's (their entries stay links). Any
// other link out is refused with its target named: `ln -s ~/.ssh keys` must
// never put the keys in a download. Nothing under /proc, /sys or /dev is
// read into a bundle, whatever leads there.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { parse } from 'yaml';

import { printable } from '../shared/mac-names.mjs';
import { readPackageJsonIfValid } from './util/package-json.mjs';
import { globToRegExp } from './util/patterns.mjs';

const SYSTEM_FOLDERS = ['/proc', '/sys', '/dev'];

// The system's own folder that holds `real`, or null.
export function systemFolderOf(real) {
  return SYSTEM_FOLDERS.find((dir) => real === dir || real.startsWith(`${dir}/`)) ?? null;
}

const DEPENDENCY_FIELDS = ['dependencies', 'optionalDependencies', 'peerDependencies', 'devDependencies'];
const LOCAL_SPEC = /^(?:file|link|portal):(.+)$/;

function workspaceGlobs(root) {
  const pkg = readPackageJsonIfValid(root);
  const list = Array.isArray(pkg?.workspaces) ? pkg.workspaces : pkg?.workspaces?.packages;
  const globs = Array.isArray(list) ? [...list] : [];
  try {
    const yaml = parse(fs.readFileSync(path.join(root, 'pnpm-workspace.yaml'), 'utf8'));
    if (Array.isArray(yaml?.packages)) globs.push(...yaml.packages);
  } catch {
    // No pnpm workspace here, or none that parses: pnpm would not install it.
  }
  return globs.filter((g) => typeof g === 'string' && !g.startsWith('!'))
    .map((g) => globToRegExp(g.replace(/^\.\//, '').replace(/\/+$/, '')));
}

// Whether `rel` is a package's place: node_modules/NAME or
// node_modules/@SCOPE/NAME; its NAME and the rel of the folder whose
// node_modules holds it ('' for the app), or null.
function packagePlace(rel) {
  const m = /^(?:(.*)\/)?node_modules\/((?:@[^/.][^/]*\/)?[^/.@][^/]*)$/.exec(rel);
  return m === null ? null : { owner: m[1] ?? '', name: m[2] };
}

// `roots`: the real folders of the workspaces around the app. Returns
// follows({ rel, real, ownerSrc }) => { follow: text } or { refuse: text },
// `ownerSrc` the folder whose node_modules holds the link (null when the
// walk has none).
export function outsideLinkPolicy({ roots = [] }) {
  const workspaces = roots.map((root) => ({ root, globs: workspaceGlobs(root) }));
  const isWorkspacePackage = (real) => workspaces.some(({ root, globs }) => {
    const rel = path.relative(root, real).split(path.sep).join('/');
    return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel) && globs.some((re) => re.test(rel));
  });
  return ({ rel, real, ownerSrc }) => {
    const place = packagePlace(rel);
    if (place === null || ownerSrc === null) {
      return { refuse: 'the builder follows a link out of the app folder only to a package the app depends on' };
    }
    const owner = readPackageJsonIfValid(ownerSrc);
    const field = DEPENDENCY_FIELDS.find((f) => typeof owner?.[f]?.[place.name] === 'string');
    const who = place.owner === '' ? 'the app' : (owner?.name ?? place.owner);
    if (field === undefined) return { refuse: `${who} declares no dependency ${place.name}` };
    const spec = owner[field][place.name];
    const local = LOCAL_SPEC.exec(spec);
    if (local !== null) {
      let named;
      try {
        named = fs.realpathSync(path.resolve(ownerSrc, local[1]));
      } catch {
        named = null;
      }
      if (named === real) return { follow: `"${spec}"` };
    }
    if (isWorkspacePackage(real) && readPackageJsonIfValid(real)?.name === place.name) return { follow: 'a workspace package' };
    return {
      refuse: `${who} declares ${place.name} as "${spec}", which names no workspace package or local folder there ` +
        '(a link made by hand or by npm link)',
    };
  };
}

// The links out of the app folder that were not followed, one line each,
// or one line for them all when they lead into a pnpm global virtual store
// that node_modules/.modules.yaml did not name.
// `words`: the package manager's (package-manager.mjs wordsOf).
export function refusedLinkProblems(refused, manager, words) {
  const global = /\/links\/(?:@[^/]*)\/[^/]+\/[^/]+\/[^/]+\/node_modules\//;
  const inGlobal = manager.id === 'pnpm' ? refused.filter((r) => global.test(r.real)) : [];
  const lines = refused.filter((r) => !inGlobal.includes(r)).map((r) => {
    const fix = packagePlace(r.rel) !== null
      ? `Install the package instead (${words.install}), or name its folder as a "file:" dependency in package.json`
      : `Copy what the app needs from there into the app folder, or leave the link out with --exclude ${
        r.rel.includes('/') ? '' : '/'}${printable(r.rel)}`;
    return `${printable(r.rel)} -> ${printable(r.text)} leads out of the app folder, to ${printable(r.real)}: ` +
      `${r.why}; nothing of it was read. ${fix}`;
  });
  if (inGlobal.length > 0) {
    lines.push(`${inGlobal.length} links of node_modules lead into what looks like pnpm's global virtual store ` +
      `(${printable(inGlobal[0].real.slice(0, inGlobal[0].real.search(global) + 6))}), which node_modules/.modules.yaml ` +
      'does not name: install without it for the release, with enableGlobalVirtualStore: false in ' +
      'pnpm-workspace.yaml, then pnpm install');
  }
  return lines;
}
