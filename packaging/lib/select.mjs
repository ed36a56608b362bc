// Decides what of the app folder goes into the bundle's lib/: everything but
// secrets, clutter, devDependencies and what the developer names, with links
// that leave the folder replaced by what they point to.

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

export function checkPattern(pattern, flag) {
  if (pattern.replace(/^\/+|\/+$/g, '') === '') return `${flag} needs a pattern, not "${pattern}"`;
  return null;
}

// The node_modules paths that only devDependencies need, as package-lock.json
// marks them; nothing without a lockfile. Lockfile version 1 has no such
// marks: then `note` says why devDependencies stay.
export function devOnlyPaths(app) {
  const file = path.join(app, 'package-lock.json');
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return { rels: new Set(), lockfile: false };
    throw new Error(`read ${file}: ${err.message}`);
  }
  let lock;
  try {
    lock = JSON.parse(text);
  } catch (err) {
    throw new Error(`${file} is not JSON: ${err.message}`);
  }
  const packages = lock?.packages;
  if (packages === null || typeof packages !== 'object') {
    return {
      rels: new Set(), lockfile: true,
      note: 'package-lock.json has no "packages" (written by npm 6): devDependencies kept',
    };
  }
  const rels = new Set();
  for (const [key, info] of Object.entries(packages)) {
    if (!key.startsWith('node_modules/') || info === null || typeof info !== 'object') continue;
    // A linked local package carries its marks on the entry of its folder.
    const target = info.link ? packages[info.resolved] : undefined;
    if (info.dev === true || target?.dev === true) rels.add(key);
  }
  return { rels, lockfile: true };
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

// Walks the app folder and returns what to copy, in an order where every
// folder comes before its contents:
//   entries  { rel, type: 'dir' | 'file' | 'link', source, mode, size, text }
//   leftOut  { rel, why }  why: 'default' | 'exclude' | 'dev' | 'output' | 'link'
//   followed { rel, text } links that leave the app folder, copied as their target
// Throws on a dangling link, a link to a folder holding the app, or a special
// file.
export function selectAppFiles({ app, exclude = [], include = [], devOnly = new Set(), skip = [] }) {
  const root = fs.realpathSync(app);
  const skipReal = new Set(skip);
  const defaults = makeMatcher(DEFAULT_EXCLUDES);
  const excluded = makeMatcher(exclude);
  const included = makeMatcher(include);
  const entries = [];
  const leftOut = [];
  const leftOutRels = new Set();
  const followed = [];
  // Real folders whose content is being copied, innermost last, with where
  // that content lands in lib/. A link into one of them can stay a link.
  const copied = [{ src: root, at: '' }];

  const reasonToLeaveOut = (rel, isDir) => {
    if (included(rel, isDir)) return null;
    if (defaults(rel, isDir)) return 'default';
    if (excluded(rel, isDir)) return 'exclude';
    if (devOnly.has(rel)) return 'dev';
    return null;
  };

  const leave = (rel, why) => {
    leftOut.push({ rel, why });
    leftOutRels.add(rel);
  };

  const visitFolder = (src, rel) => {
    for (const name of fs.readdirSync(src).sort()) {
      visit(path.join(src, name), rel === '' ? name : `${rel}/${name}`);
    }
  };

  const take = (src, rel, st) => {
    if (st.isDirectory()) {
      entries.push({ rel, type: 'dir', source: src, mode: st.mode & 0o777 });
      visitFolder(src, rel);
    } else if (st.isFile()) {
      entries.push({ rel, type: 'file', source: src, mode: st.mode & 0o777, size: st.size });
    } else {
      throw new Error(`${src} is neither a file, a folder nor a symlink`);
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
      const st = fs.statSync(real);
      copied.push({ src: real, at: rel });
      try {
        take(real, rel, st);
      } finally {
        copied.pop();
      }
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
    const why = reasonToLeaveOut(rel, isDir);
    if (why !== null) {
      leave(rel, why);
      return;
    }
    if (st.isSymbolicLink()) visitLink(src, rel);
    else take(src, rel, st);
  };

  visitFolder(root, '');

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
  return { entries: kept, leftOut, followed };
}

const REASONS = {
  default: 'by default (--include PATTERN keeps one)',
  exclude: 'by --exclude',
  dev: 'as devDependencies (package-lock.json)',
  output: 'as the output folder',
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
