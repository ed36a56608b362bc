// The walk over the app folder: every entry is offered to `leaveOut`, and
// what it keeps becomes a file, a folder or a link of lib/. A link that
// leaves everything being copied is followed only where `follows` allows
// (outside-links.mjs) or into a package store; any other is refused.

import * as fs from 'node:fs';
import * as path from 'node:path';

import { printable } from '../shared/mac-names.mjs';
import { systemFolderOf } from './outside-links.mjs';

export function isInside(child, parent) {
  const rel = path.relative(parent, child);
  return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
}

function isDirectory(file) {
  try {
    return fs.statSync(file).isDirectory();
  } catch {
    return false;
  }
}

// The mode an entry ships with, as a download should have it: nothing
// writable by group or others, everything readable, a file executable by
// all when it was executable by anyone (as npm packs files: 0644 and 0755).
export function shippedMode(st) {
  return st.isDirectory() || (st.mode & 0o111) !== 0 ? 0o755 : 0o644;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

// Returns, in an order where every folder comes before its contents:
//   entries    { rel, type: 'dir' | 'file' | 'link', source, mode, size,
//              targetRel, text, registry }: `mode` the one it ships with,
//              `registry` true for what lies inside an installed package
//   leftOut    { rel, why, detail, source }
//   followed   { rel, text, why } links that leave the app folder to a
//              package, copied as their target
//   refused    { rel, text, real, why } links out that were not followed
//   unnamable  the paths (printable) of names that are not UTF-8, which no
//              Mac can hold: never read, never shipped
//   brought    { label, rel } the store entries brought
// `leaveOut(item)` gives a reason (a key) and its detail, or null; item is
// { src, rel, name, isDir, isLink, registry, folders }, folders the folders
// around it ({ rel, src, names }, innermost last). `extra` adds folders from
// outside the app at a path in lib/ ({ rel: 'node_modules/NAME', src }).
// `follows(link)` judges a link out of everything copied (outside-links.mjs).
// `stores` are package stores outside the app ({ src, at, label }: a
// workspace root's node_modules/.pnpm, bun's node_modules/.bun, pnpm's
// global virtual store): a link into one stays a link, to the store entry
// (the path before its node_modules: NAME@VERSION, or @/NAME/VERSION/HASH in
// pnpm's global store, holding the package and links to its dependencies)
// brought to the same path below `at`, and so on for the entries those
// links reach. Package managers find a package's dependencies beside it
// there, so copying only the package would lose them (and with them the
// per-platform builds pnpm installed).
// Throws on a dangling link, a link to a folder holding the app, or a special
// file.
export function walkApp({ app, extra = [], stores = [], follows = () => ({ refuse: 'no link may leave the app folder' }), leaveOut }) {
  const root = fs.realpathSync(app);
  const entries = [];
  const leftOut = [];
  const followed = [];
  const refused = [];
  const unnamable = [];
  const folders = [];
  const storeHomes = stores.filter((s) => isDirectory(s.src)).map((s) => ({ ...s, src: fs.realpathSync(s.src) }));
  const pending = [];
  const brought = new Map();
  // Real folders whose content is being copied, innermost last, with where
  // that content lands in lib/ and whether it is an installed package's
  // ('store', 'package') or the developer's own ('app', 'local'). A link
  // into one of them can stay a link.
  const copied = [{ src: root, at: '', kind: 'app' }];

  // Names as bytes: one that is not UTF-8 would read back as another name.
  const visitFolder = (src, rel) => {
    const names = [];
    for (const bytes of fs.readdirSync(src, { encoding: 'buffer' })) {
      try {
        names.push(utf8.decode(bytes));
      } catch {
        unnamable.push(`${rel === '' ? '' : `${printable(rel)}/`}${printable(bytes)}`);
      }
    }
    names.sort();
    folders.push({ rel, src, names });
    try {
      for (const name of names) visit(path.join(src, name), rel === '' ? name : `${rel}/${name}`, name);
    } finally {
      folders.pop();
    }
    return names.length;
  };

  const take = (src, rel, st, registry) => {
    if (st.isDirectory()) {
      const entry = { rel, type: 'dir', source: src, mode: shippedMode(st), registry };
      entries.push(entry);
      entry.hadContent = visitFolder(src, rel) > 0;
    } else if (st.isFile()) {
      entries.push({ rel, type: 'file', source: src, mode: shippedMode(st), size: st.size, registry });
    } else {
      throw new Error(`${src} is neither a file, a folder nor a symlink`);
    }
  };

  // Copies a folder or file from outside everything copied so far as
  // content at `rel`.
  const takeFromOutside = (real, rel, kind) => {
    const st = fs.statSync(real);
    copied.push({ src: real, at: rel, kind });
    try {
      take(real, rel, st, kind === 'store' || kind === 'package');
    } finally {
      copied.pop();
    }
  };

  const visitLink = (src, rel) => {
    const text = fs.readlinkSync(src);
    let real;
    try {
      real = fs.realpathSync(src);
    } catch (err) {
      if (err.code === 'ENOENT' || err.code === 'ENOTDIR') {
        throw new Error(`dangling link ${src} -> ${text}: its target does not exist`);
      }
      throw new Error(`link ${src} -> ${text}: ${err.message}`);
    }
    if (real !== root && isInside(root, real)) {
      throw new Error(`link ${src} -> ${text} points to ${real}, which holds the app folder`);
    }
    const system = systemFolderOf(real);
    if (system !== null) {
      refused.push({ rel, text, real, why: `nothing under ${system} is ever read into a bundle` });
      return;
    }
    const home = copied.findLast((c) => isInside(real, c.src));
    const store = home === undefined ? storeHomes.find((s) => real !== s.src && isInside(real, s.src)) : undefined;
    if (store !== undefined) {
      const inner = path.relative(store.src, real).split(path.sep);
      const at = inner.indexOf('node_modules');
      if (at < 1) {
        refused.push({ rel, text, real, why: `it leads into ${store.label} (${store.src}), but to no package there` });
        return;
      }
      const entry = inner.slice(0, at).join('/');
      const entryRel = `${store.at}/${entry}`;
      if (!brought.has(entryRel)) {
        brought.set(entryRel, store.label);
        pending.push({ rel: entryRel, src: path.join(store.src, ...inner.slice(0, at)), kind: 'store' });
      }
      const targetRel = `${store.at}/${inner.join('/')}`;
      entries.push({ rel, type: 'link', targetRel, text: path.posix.relative(path.posix.dirname(rel), targetRel) });
      return;
    }
    if (home === undefined) {
      // The folder whose node_modules holds the link, if it sits in one.
      const place = /^(?:(.*)\/)?node_modules\/(?:@[^/]+\/)?[^/]+$/.exec(rel);
      const ownerSrc = place === null ? null : (folders.find((f) => f.rel === (place[1] ?? ''))?.src ?? null);
      const verdict = follows({ rel, real, ownerSrc });
      if (verdict.follow === undefined) {
        refused.push({ rel, text, real, why: verdict.refuse });
        return;
      }
      // A local package (npm links `npm install ../shared` this way): the
      // bundle gets the content, which the link could not carry.
      followed.push({ rel, text, why: verdict.follow });
      takeFromOutside(real, rel, 'local');
      return;
    }
    const targetRel = path.posix.join(home.at, path.relative(home.src, real).split(path.sep).join('/'));
    const linkDir = path.posix.dirname(rel);
    const lexical = path.posix.join(linkDir, text);
    const keepText = !path.isAbsolute(text) && lexical === (targetRel === '' ? '.' : targetRel);
    entries.push({
      rel, type: 'link', targetRel,
      text: keepText ? text : (path.posix.relative(linkDir, targetRel) || '.'),
    });
  };

  const visit = (src, rel, name) => {
    const st = fs.lstatSync(src);
    const isDir = st.isDirectory() || (st.isSymbolicLink() && isDirectory(src));
    const home = copied.at(-1);
    const within = home.at === '' ? rel : rel.slice(home.at.length + 1);
    const registry = home.kind === 'store' || home.kind === 'package' || /(^|\/)node_modules\//.test(within);
    const verdict = leaveOut({ src, rel, name, isDir, isLink: st.isSymbolicLink(), registry, folders });
    if (verdict !== null) {
      leftOut.push({ rel, source: src, ...verdict });
      return;
    }
    if (st.isSymbolicLink()) visitLink(src, rel);
    else take(src, rel, st, registry);
  };

  visitFolder(root, '');

  // Packages from outside the app land in folders the app may lack.
  const have = new Set(entries.filter((e) => e.type === 'dir').map((e) => e.rel));
  const bringIn = ({ rel, src, kind }) => {
    for (let dir = path.posix.dirname(rel), made = []; ; dir = path.posix.dirname(dir)) {
      if (dir === '.' || have.has(dir)) {
        for (const d of made.reverse()) entries.push({ rel: d, type: 'dir', mode: 0o755 });
        break;
      }
      made.push(dir);
      have.add(dir);
    }
    if (entries.some((e) => e.rel === rel)) throw new Error(`${src} and the app's own ${rel} would share one place`);
    const real = fs.realpathSync(src);
    const system = systemFolderOf(real);
    if (system !== null) throw new Error(`${src} leads to ${real}: nothing under ${system} is ever read into a bundle`);
    // A hoisted package of a workspace is an installed one unless it is a
    // workspace package itself (no node_modules on its way).
    takeFromOutside(real, rel, kind ?? (real.split(path.sep).includes('node_modules') ? 'package' : 'local'));
  };
  for (const item of extra) bringIn(item);
  // Store entries reached by links, and those their links reach in turn.
  while (pending.length > 0) bringIn(pending.shift());
  return {
    entries, leftOut, followed, refused, unnamable,
    brought: [...brought].map(([rel, label]) => ({ rel, label })).sort((a, b) => (a.rel < b.rel ? -1 : 1)),
  };
}
