// The names a Mac will see: which names of a tree one macOS volume holds as
// one, and which names a Mac cannot hold or that must never ship. The bundle
// builder asks it before anything is built, the release check of every zip
// entry, so both judge alike.
//
// Pure: no file system. A path is relative, its names separated by '/', given
// as a string or as its bytes (a Uint8Array, as a zip or a Buffer-encoded
// directory listing gives it; bytes that are not UTF-8 are a problem, not an
// error).
//
//   nameProblem(name)     null, or { kind, why } for one name
//   pathProblems(paths)   [{ path, name, kind, why }] for every bad name
//                         (one '/' at a path's end marks a folder; '' or
//                         '..' names and a leading '/' are problems)
//   collisions(paths)     [[spelling, spelling, ...], ...]: the topmost names
//                         that a Mac holds as one (whole paths, each group in
//                         input order)
//   foldedName(name)      the form a case-insensitive volume compares
//   printable(pathOrName) text safe to print: control, bidirectional and
//                         invalid bytes escaped, as `Icon\r` or `\xff`
//
// What a Mac holds as one: the default macOS volume, APFS case-insensitive,
// compares names as their canonical caseless match (the Unicode Standard's
// D145): canonical decomposition, full case folding (CaseFolding.txt
// statuses C and F, not the Turkic T), canonical decomposition again. Apple's
// File System Reference hashes directory entries over the normalized and
// case-folded name; the Linux APFS driver folds each canonically decomposed
// character the same way. Both normalization forms of `café.js` are one file,
// and so are `Foo.js` and `foo.js`, `Straße` and `STRASSE`.
//
// Where this may differ from a Mac: the fold is computed from the running
// Node.js's Unicode data (lower, upper, lower again, with the dotless ı kept
// apart as full folding keeps it), which agrees with CaseFolding.txt on every
// code point assigned in Unicode 14 (checked against Python's str.casefold).
// APFS carries tables of its own, of an older Unicode version: a character
// assigned since then may fold here and not on a Mac, or the other way. Only
// a Mac can prove the rest, and a case-sensitive APFS volume (rare, chosen
// by hand) holds `Foo.js` and `foo.js` apart while still folding the two
// forms of `café.js`: judging by the default volume is the strict choice.

// macOS's NAME_MAX: bytes of UTF-8 in one name.
export const NAME_MAX_BYTES = 255;

const utf8 = new TextDecoder('utf-8', { fatal: true });
const encoder = new TextEncoder();

// The text of a name or path, or null when its bytes are not UTF-8 (or the
// string holds a lone surrogate, which has no UTF-8 form).
function asText(nameOrPath) {
  if (typeof nameOrPath === 'string') return nameOrPath.isWellFormed() ? nameOrPath : null;
  try {
    return utf8.decode(nameOrPath);
  } catch {
    return null;
  }
}

const DOTLESS_I = '\u0131';

export function foldedName(name) {
  // Upper casing ı gives I, which full folding keeps apart from ı.
  const folded = name
    .normalize('NFD')
    .split(DOTLESS_I)
    .map((part) => part.toLowerCase().toUpperCase().toLowerCase())
    .join(DOTLESS_I);
  return folded.normalize('NFD');
}

// C0 and C1 controls and DEL: no macOS tool shows them, and Finder's `Icon\r`
// breaks the seal's path (codesign writes it raw into the seal's XML).
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;

export function nameProblem(name) {
  const text = asText(name);
  if (text === null) return { kind: 'not-utf8', why: 'is not UTF-8: macOS holds only UTF-8 names' };
  if (text === '' || text === '.' || text === '..') return { kind: 'not-a-name', why: 'is empty, "." or ".."' };
  if (text.includes('/')) return { kind: 'not-a-name', why: 'holds a "/"' };
  if (text === 'Icon\r') return { kind: 'finder-icon', why: "is Finder's custom-icon file (Icon followed by a carriage return), which breaks the seal" };
  const control = CONTROL.exec(text);
  if (control) {
    const code = control[0].codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
    return { kind: 'control', why: `holds the control character U+${code}` };
  }
  const bytes = encoder.encode(text).length;
  if (bytes > NAME_MAX_BYTES) return { kind: 'too-long', why: `is ${bytes} bytes of UTF-8 long; macOS holds at most ${NAME_MAX_BYTES}` };
  return null;
}

// A path's names, as text where the whole path is UTF-8, else each name's
// bytes cut at '/' so that the names which are UTF-8 still read as text. One
// '/' at the end (a folder, as a zip names it) ends the path, not a name.
function names(path) {
  const text = typeof path === 'string' ? path : asText(path);
  if (text !== null) return (text.endsWith('/') ? text.slice(0, -1) : text).split('/');
  const end = path.length > 0 && path[path.length - 1] === 0x2f ? path.length - 1 : path.length;
  const parts = [];
  let start = 0;
  for (let i = 0; i <= end; ++i) {
    if (i === end || path[i] === 0x2f) {
      const part = path.subarray(start, i);
      parts.push(asText(part) ?? part);
      start = i + 1;
    }
  }
  return parts;
}

export function pathProblems(paths) {
  const found = [];
  // Most names repeat (index.js, node_modules): each is judged once.
  const judged = new Map();
  for (const path of paths) {
    for (const name of names(path)) {
      let problem = typeof name === 'string' ? judged.get(name) : undefined;
      if (problem === undefined) {
        problem = nameProblem(name);
        if (typeof name === 'string') judged.set(name, problem);
      }
      if (problem) found.push({ path, name, ...problem });
    }
  }
  return found;
}

export function collisions(paths) {
  // A tree of the exact names. Two names meet where they are siblings whose
  // folded forms are equal; below two folders that meet, the folders are
  // the finding, so siblings are all that is compared. Every folder a path
  // implies counts: `Docs/a.js` and `docs/b.js` meet as Docs and docs.
  // A node's maps are made when it gets a child: most nodes are files.
  const top = { children: null, byFold: null, path: '' };
  const groups = [];
  const foldedNames = new Map();
  const fold = (name) => {
    let folded = foldedNames.get(name);
    if (folded === undefined) foldedNames.set(name, (folded = foldedName(name)));
    return folded;
  };
  for (const path of paths) {
    const parts = names(path);
    if (parts.some((name) => typeof name !== 'string')) continue;
    let node = top;
    for (const name of parts) {
      if (node.children === null) {
        node.children = new Map();
        node.byFold = new Map();
      }
      let child = node.children.get(name);
      if (child === undefined) {
        child = { children: null, byFold: null, path: node.path === '' ? name : `${node.path}/${name}` };
        node.children.set(name, child);
        const key = fold(name);
        const group = node.byFold.get(key);
        if (group === undefined) {
          node.byFold.set(key, [child.path]);
        } else {
          group.push(child.path);
          if (group.length === 2) groups.push(group);
        }
      }
      node = child;
    }
  }
  return groups;
}

// Controls, DEL, C1, bidirectional overrides and isolates, and line and
// paragraph separators: what could make a printed name lie about itself.
const UNSAFE = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/gu;
const SHORT = { '\t': '\\t', '\n': '\\n', '\r': '\\r' };

export function printable(nameOrPath) {
  const escape = (text) =>
    text.replace(/\\/g, '\\\\').replace(UNSAFE, (c) => SHORT[c] ?? `\\u{${c.codePointAt(0).toString(16)}}`);
  if (typeof nameOrPath === 'string') {
    // A lone surrogate has no UTF-8 form: show it as a code point too.
    return escape(nameOrPath).replace(/\p{Surrogate}/gu, (c) => `\\u{${c.codePointAt(0).toString(16)}}`);
  }
  // Bytes: the longest UTF-8 runs as text, every other byte as \xNN.
  let out = '';
  let i = 0;
  while (i < nameOrPath.length) {
    const length = utf8SequenceLength(nameOrPath, i);
    if (length === 0) {
      out += `\\x${nameOrPath[i].toString(16).padStart(2, '0')}`;
      ++i;
    } else {
      out += escape(utf8.decode(nameOrPath.subarray(i, i + length)));
      i += length;
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at `i`, or 0.
function utf8SequenceLength(bytes, i) {
  const b = bytes[i];
  const length = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
  if (length <= 1) return length;
  if (i + length > bytes.length) return 0;
  try {
    utf8.decode(bytes.subarray(i, i + length));
    return length;
  } catch {
    return 0;
  }
}
