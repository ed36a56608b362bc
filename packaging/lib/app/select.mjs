// Decides what of the app folder goes into the bundle's lib/: everything but
// secrets, clutter, devDependencies, earlier bundles, the leftovers of
// compiling add-ons and what the developer names, with links that leave the
// folder replaced by what they point to.

import * as fs from 'node:fs';
import * as path from 'node:path';

// Left out unless an --include pattern brings one back. A developer's .env
// holds secrets; the runtime reads the data folder's .env, never this one.
export const DEFAULT_EXCLUDES = [
  '.env', '.env.*', '.git', '.hg', '.svn', '.DS_Store', 'Thumbs.db', 'desktop.ini',
  '.idea', '.vscode', '*.swp', '*.swo', '*~', '.#*',
];

// A simple glob: "*" and "?" stay within one path element, "**" spans any.
export function globToRegExp(glob) {
  let re = '';
  for (let i = 0; i < glob.length; ++i) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') {
      ++i;
      if (glob[i + 1] === '/') {
        ++i;
        re += '(?:.*/)?';
      } else {
        re += '.*';
      }
    } else if (c === '*') {
      re += '[^/]*';
    } else if (c === '?') {
      re += '[^/]';
    } else {
      re += c.replace(/[.+^${}()|[\]\\]/g, '\\$&');
    }
  }
  return new RegExp(`^${re}$`, 's');
}

// Returns (rel, isDir) => the first pattern that matches, or undefined.
// A pattern without "/" matches an entry's name at any depth; one with "/"
// matches the whole path from the app folder; a trailing "/" matches folders
// only.
export function makeMatcher(patterns) {
  const compiled = patterns.map((pattern) => {
    const dirOnly = pattern.endsWith('/');
    const text = pattern.replace(/\/+$/, '');
    const anchored = text.includes('/');
    return { pattern, dirOnly, anchored, re: globToRegExp(text.replace(/^\/+/, '')) };
  });
  return (rel, isDir) => compiled.find((c) =>
    (!c.dirOnly || isDir) && c.re.test(c.anchored ? rel : rel.slice(rel.lastIndexOf('/') + 1)))?.pattern;
}

// What compiling an add-on leaves in its package (a folder with binding.gyp)
// that no running program loads: outside build/, sources and build files by
// name; inside build/, the intermediates' folders (node-gyp keeps copies of
// the add-ons there too, and links to the build machine's python) and every
// file but the binaries themselves.
const BUILD_LEFTOVERS = [
  '*.c', '*.cc', '*.cpp', '*.cxx', '*.h', '*.hh', '*.hpp', '*.hxx', '*.lzz', '*.o', '*.obj', '*.a', '*.lib',
  '*.mk', 'Makefile', '*.gyp', '*.gypi',
];
const BUILD_FOLDERS = ['obj.target', 'obj', '.deps', 'node_gyp_bins'];
const LOADED_FROM_BUILD = /\.(node|dylib|so(\.\d+)*)$/;

export function checkPattern(pattern, flag) {
  if (pattern.replace(/^\/+|\/+$/g, '') === '') return `${flag} needs a pattern, not "${pattern}"`;
  return null;
}

function hasDevDependencies(app) {
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
    return Object.keys(pkg?.devDependencies ?? {}).length > 0;
  } catch {
    return false;
  }
}

// The node_modules paths that only devDependencies need, as npm marks them in
// package-lock.json or, without one, in the copy it keeps at
// node_modules/.package-lock.json (same keys and marks). Lockfile version 1
// has no such marks, and without either file nothing tells the two kinds
// apart: then `note` says why devDependencies stay.
export function devOnlyPaths(app) {
  let file;
  let text;
  for (const rel of ['package-lock.json', 'node_modules/.package-lock.json']) {
    file = path.join(app, rel);
    try {
      text = fs.readFileSync(file, 'utf8');
      break;
    } catch (err) {
      if (err.code !== 'ENOENT') throw new Error(`read ${file}: ${err.message}`);
    }
  }
  if (text === undefined) {
    const kept = hasDevDependencies(app) && isDirectory(path.join(app, 'node_modules'));
    return {
      rels: new Set(), lockfile: false,
      note: kept ? 'no package-lock.json or node_modules/.package-lock.json tells devDependencies apart: ' +
        'they were kept (run npm install to write one)' : undefined,
    };
  }
  const name = path.relative(app, file);
  let lock;
  try {
    lock = JSON.parse(text);
  } catch (err) {
    throw new Error(`${file} is not JSON: ${err.message}`);
  }
  const packages = lock?.packages;
  if (packages === null || typeof packages !== 'object') {
    return {
      rels: new Set(), lockfile: name,
      note: `${name} has no "packages" (written by npm 6): devDependencies kept`,
    };
  }
  const rels = new Set();
  for (const [key, info] of Object.entries(packages)) {
    if (!key.startsWith('node_modules/') || info === null || typeof info !== 'object') continue;
    // A linked local package carries its marks on the entry of its folder.
    const target = info.link ? packages[info.resolved] : undefined;
    if (info.dev === true || target?.dev === true) rels.add(key);
  }
  return { rels, lockfile: name };
}

function isInside(child, parent) {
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

function isBundle(src) {
  return src.endsWith('.app') && isDirectory(path.join(src, 'Contents'));
}

// Walks the app folder and returns what to copy, in an order where every
// folder comes before its contents:
//   entries  { rel, type: 'dir' | 'file' | 'link', source, mode, size, text }
//   leftOut  { rel, why }  why: a key of REASONS
//   followed { rel, text } links that leave the app folder, copied as their target
// `extra` adds folders from outside the app at a path in lib/ (a workspace's
// hoisted packages: { rel: 'node_modules/NAME', src }); `needed(real)` tells,
// when given, whether a package folder below node_modules goes along.
// Folders left empty by what was left out go too.
// Throws on a dangling link, a link to a folder holding the app, or a special
// file.
export function selectAppFiles({
  app, exclude = [], include = [], devOnly = new Set(), skip = [], extra = [], needed = null,
}) {
  const root = fs.realpathSync(app);
  const skipReal = new Set(skip);
  const defaults = makeMatcher(DEFAULT_EXCLUDES);
  const excluded = makeMatcher(exclude);
  const included = makeMatcher(include);
  const leftovers = makeMatcher(BUILD_LEFTOVERS);
  const entries = [];
  const leftOut = [];
  const leftOutRels = new Set();
  const followed = [];
  // Real folders whose content is being copied, innermost last, with where
  // that content lands in lib/. A link into one of them can stay a link.
  const copied = [{ src: root, at: '' }];
  // Add-on packages being walked, innermost last (their rel in lib/).
  const addons = [];

  // A package's folder: node_modules/NAME or node_modules/@SCOPE/NAME, not .bin.
  const isPackageFolder = (rel) => /(^|\/)node_modules\/(@[^/]+\/)?[^/@.][^/]*$/.test(rel);

  const buildLeftover = (rel, isDir) => {
    const addon = addons.at(-1);
    if (addon === undefined || !rel.startsWith(`${addon}/`)) return false;
    const sub = rel.slice(addon.length + 1);
    if (sub.startsWith('build/')) {
      return isDir ? BUILD_FOLDERS.includes(path.posix.basename(sub)) : !LOADED_FROM_BUILD.test(sub);
    }
    return leftovers(sub, isDir) !== undefined;
  };

  const reasonToLeaveOut = (src, rel, isDir) => {
    if (included(rel, isDir)) return null;
    if (defaults(rel, isDir)) return 'default';
    if (excluded(rel, isDir)) return 'exclude';
    if (devOnly.has(rel)) return 'dev';
    if (isDir && isBundle(src)) return 'bundle';
    if (needed !== null && isDir && isPackageFolder(rel) && !needed(fs.realpathSync(src))) return 'unneeded';
    if (buildLeftover(rel, isDir)) return 'build';
    return null;
  };

  const leave = (rel, why) => {
    leftOut.push({ rel, why });
    leftOutRels.add(rel);
  };

  const visitFolder = (src, rel) => {
    const names = fs.readdirSync(src).sort();
    const addon = names.includes('binding.gyp');
    if (addon) addons.push(rel);
    for (const name of names) {
      visit(path.join(src, name), rel === '' ? name : `${rel}/${name}`);
    }
    if (addon) addons.pop();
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

  const visit = (src, rel) => {
    const st = fs.lstatSync(src);
    if (st.isDirectory() && skipReal.has(src)) {
      leave(rel, 'output');
      return;
    }
    const isDir = st.isDirectory() || (st.isSymbolicLink() && isDirectory(src));
    const why = reasonToLeaveOut(src, rel, isDir);
    if (why !== null) {
      leave(rel, why);
      return;
    }
    if (st.isSymbolicLink()) visitLink(src, rel);
    else take(src, rel, st);
  };

  visitFolder(root, '');

  // Packages from outside the app land in folders the app may lack.
  const have = new Set(entries.filter((e) => e.type === 'dir').map((e) => e.rel));
  for (const { rel, src } of extra) {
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
  }

  // A link kept as a link must not point at something left out (npm's
  // node_modules/.bin links to devDependencies, say).
  const isLeftOut = (rel) => {
    for (let r = rel; r !== '.' && r !== ''; r = path.posix.dirname(r)) {
      if (leftOutRels.has(r)) return true;
    }
    return false;
  };
  const kept = entries.filter((e) => {
    if (e.type !== 'link' || !isLeftOut(e.targetRel)) return true;
    leave(e.rel, 'link');
    return false;
  });
  return { entries: withoutEmptiedFolders(kept), leftOut, followed };
}

// Drops the folders that had content but keep none of it, deepest first,
// so that leaving out devDependencies leaves no empty node_modules/@types.
function withoutEmptiedFolders(entries) {
  const count = new Map();
  for (const e of entries) count.set(path.posix.dirname(e.rel), (count.get(path.posix.dirname(e.rel)) ?? 0) + 1);
  const dropped = new Set();
  for (const e of [...entries].reverse()) {
    if (e.type !== 'dir' || !e.hadContent || (count.get(e.rel) ?? 0) > 0) continue;
    dropped.add(e);
    const parent = path.posix.dirname(e.rel);
    count.set(parent, count.get(parent) - 1);
  }
  return entries.filter((e) => !dropped.has(e));
}

const REASONS = {
  default: 'by default (--include PATTERN keeps one)',
  exclude: 'by --exclude',
  dev: 'as devDependencies (marked so in npm\'s lockfile)',
  unneeded: 'as packages the app\'s dependencies do not reach',
  output: 'as the output folder',
  bundle: 'as app bundles of earlier builds',
  build: 'as what compiling add-ons left behind (never loaded at run time)',
  link: 'as links to what was left out',
};

// Lines that tell the developer what the bundle does not hold, a few names each.
export function describeSelection({ leftOut, followed }, shown = 8) {
  const lines = [];
  const list = (rels) => rels.slice(0, shown).join(', ') +
    (rels.length > shown ? ` and ${rels.length - shown} more` : '');
  for (const [why, text] of Object.entries(REASONS)) {
    const rels = leftOut.filter((e) => e.why === why).map((e) => e.rel);
    if (rels.length > 0) lines.push(`left out ${text}: ${list(rels)}`);
  }
  if (followed.length > 0) {
    lines.push(`copied the targets of links that leave the app folder: ${
      list(followed.map((f) => `${f.rel} -> ${f.text}`))}`);
  }
  return lines;
}
