// The walk over the app folder: every entry is offered to `leaveOut`, and
// what it keeps becomes a file, a folder or a link of lib/. A link that
// leaves everything being copied is replaced by what it points to.

import * as fs from 'node:fs';
import * as path from 'node:path';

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

// Returns, in an order where every folder comes before its contents:
//   entries  { rel, type: 'dir' | 'file' | 'link', source, mode, size, targetRel, text }
//   leftOut  { rel, why, detail, source }
//   followed { rel, text } links that leave the app folder, copied as their target
// `leaveOut(item)` gives a reason (a key) and its detail, or null;
// item is { src, rel, name, isDir, isLink, folders }, folders the folders around it
// ({ rel, src, names }, innermost last). `extra` adds folders from outside
// the app at a path in lib/ ({ rel: 'node_modules/NAME', src }).
// `stores` are virtual stores outside the app (a workspace root's
// node_modules/.pnpm, or bun's node_modules/.bun): a link into one stays a
// link, to the store entry (NAME@VERSION, the package and links to its
// dependencies) brought into lib/node_modules/.pnpm (or .bun), and so on
// for the entries those links reach.
// Package managers find a package's dependencies beside it there, so
// copying only the package would lose them (and with them the per-platform
// builds pnpm installed). `brought` lists the entries brought.
// Throws on a dangling link, a link to a folder holding the app, or a special
// file.
export function walkApp({ app, extra = [], stores = [], leaveOut }) {
  const root = fs.realpathSync(app);
  const entries = [];
  const leftOut = [];
  const followed = [];
  const folders = [];
  const storeHomes = stores.filter((s) => isDirectory(s))
    .map((s) => ({ src: fs.realpathSync(s), at: `node_modules/${path.basename(s)}` }));
  const pending = [];
  const brought = new Set();
  // Real folders whose content is being copied, innermost last, with where
  // that content lands in lib/. A link into one of them can stay a link.
  const copied = [{ src: root, at: '' }];

  const visitFolder = (src, rel) => {
    const names = fs.readdirSync(src).sort();
    folders.push({ rel, src, names });
    try {
      for (const name of names) visit(path.join(src, name), rel === '' ? name : `${rel}/${name}`, name);
    } finally {
      folders.pop();
    }
    return names.length;
  };

  const take = (src, rel, st) => {
    if (st.isDirectory()) {
      const entry = { rel, type: 'dir', source: src, mode: st.mode & 0o777 };
      entries.push(entry);
      entry.hadContent = visitFolder(src, rel) > 0;
    } else if (st.isFile()) {
      entries.push({ rel, type: 'file', source: src, mode: st.mode & 0o777, size: st.size });
    } else {
      throw new Error(`${src} is neither a file, a folder nor a symlink`);
    }
  };

  // Copies a folder or file from outside everything copied so far as
  // content at `rel`.
  const takeFromOutside = (real, rel) => {
    const st = fs.statSync(real);
    copied.push({ src: real, at: rel });
    try {
      take(real, rel, st);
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
    const home = copied.findLast((c) => isInside(real, c.src));
    const store = home === undefined ? storeHomes.find((s) => real !== s.src && isInside(real, s.src)) : undefined;
    if (store !== undefined) {
      const inner = path.relative(store.src, real).split(path.sep);
      if (!brought.has(inner[0])) {
        brought.add(inner[0]);
        pending.push({ rel: `${store.at}/${inner[0]}`, src: path.join(store.src, inner[0]) });
      }
      const targetRel = `${store.at}/${inner.join('/')}`;
      entries.push({ rel, type: 'link', targetRel, text: path.posix.relative(path.posix.dirname(rel), targetRel) });
      return;
    }
    if (home === undefined) {
      // Outside everything copied so far (npm links local packages this
      // way): the bundle gets the content, which the link could not carry.
      followed.push({ rel, text });
      takeFromOutside(real, rel);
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
    const verdict = leaveOut({ src, rel, name, isDir, isLink: st.isSymbolicLink(), folders });
    if (verdict !== null) {
      leftOut.push({ rel, source: src, ...verdict });
      return;
    }
    if (st.isSymbolicLink()) visitLink(src, rel);
    else take(src, rel, st);
  };

  visitFolder(root, '');

  // Packages from outside the app land in folders the app may lack.
  const have = new Set(entries.filter((e) => e.type === 'dir').map((e) => e.rel));
  const bringIn = ({ rel, src }) => {
    for (let dir = path.posix.dirname(rel), made = []; ; dir = path.posix.dirname(dir)) {
      if (dir === '.' || have.has(dir)) {
        for (const d of made.reverse()) entries.push({ rel: d, type: 'dir', mode: 0o755 });
        break;
      }
      made.push(dir);
      have.add(dir);
    }
    if (entries.some((e) => e.rel === rel)) throw new Error(`${src} and the app's own ${rel} would share one place`);
    takeFromOutside(fs.realpathSync(src), rel);
  };
  for (const item of extra) bringIn(item);
  // Store entries reached by links, and those their links reach in turn.
  while (pending.length > 0) bringIn(pending.shift());
  return { entries, leftOut, followed, brought: [...brought].sort() };
}
