// Where dyld finds a library that a Mach-O file of a bundle names through
// @loader_path, @executable_path or @rpath. The path is built as dyld
// builds it (Loader::forEachResolvedAtPathVar in Apple's dyld): the folder
// of the file that holds the load command, the folder of the program, or
// each LC_RPATH in turn with the rest of the name after it. dyld then hands
// that path to the kernel, which looks it up one name at a time through
// the file system: a link is followed where it stands, and ".." leaves the
// folder actually reached, not the one the text names. pnpm's default
// layout and bun's isolated one put such links on the way (an add-on's
// rpath @loader_path/../../OTHER/lib goes through OTHER, a link into the
// store).
//
// A link whose target leaves the bundle is never followed: on the user's
// Mac it leads wherever that path leads there, so it is a problem of its
// own. The builder's checks (on the staging folder) and the release check
// (on the zip) each hand in how to read one entry of their tree, and get
// the same answers from here.
//
// Paths are relative to the bundle's folder, with "/" between names ('' is
// the bundle's folder itself). An entry reader is
//   entryAt(rel) -> { type: 'file' | 'dir' | 'symlink' | 'other', target }
// (target: a link's text), or undefined when nothing is at `rel`; it never
// follows a link itself.

// The most links one lookup follows before the kernel gives up (ELOOP):
// MAXSYMLINKS in xnu.
const MAX_LINKS = 32;

// The path that `text` names when it begins with the path variable `name`
// ("@loader_path"), with `dir` in its place; null when it does not. The
// variable must stand alone or before a "/", as dyld takes it.
function expand(text, name, dir) {
  if (!text.startsWith(name)) return null;
  const rest = text.slice(name.length);
  if (rest !== '' && !rest.startsWith('/')) return null;
  return `${dir}${rest}`;
}

// The paths, in the order dyld tries them, that the library name `name`
// stands for, or [] for a name without a path variable. An rpath that is
// an absolute path names a place outside the bundle, and gives none here.
//   loaderDir      folder of the file that holds the load command
//   executableDir  folder of the program that loads it
//   rpaths         that file's LC_RPATH entries, in order
export function libraryPaths(name, { loaderDir, executableDir, rpaths }) {
  const atVariable = (text) => expand(text, '@loader_path', loaderDir) ?? expand(text, '@executable_path', executableDir);
  if (name.startsWith('@rpath/')) {
    return rpaths.map((r) => atVariable(r)).filter((dir) => dir !== null).map((dir) => `${dir.replace(/\/$/, '')}${name.slice(6)}`);
  }
  const one = atVariable(name);
  return one === null ? [] : [one];
}

// What the path `rel` leads to, looked up as the kernel looks it up:
//   { file: rel }            a file, at its real place in the bundle
//   { missing: true }        nothing, or no file, is there (a link to
//                            nothing, a folder, more links than the kernel
//                            follows)
//   { outside: true }        the path itself climbs out of the bundle
//   { leaves: rel, target }  the path goes through the link at `rel`,
//                            whose target leaves the bundle
export function lookUpPath(rel, entryAt) {
  let links = 0;
  const reached = [];
  // Names still to look up, each with the link whose target brought it in.
  const pending = namesOf(rel).map((name) => ({ name, via: null }));
  while (pending.length > 0) {
    const { name, via } = pending.shift();
    if (name === '..') {
      if (reached.length > 0) {
        reached.pop();
        continue;
      }
      return via === null ? { outside: true } : { leaves: via.rel, target: via.target };
    }
    const here = [...reached, name].join('/');
    const entry = entryAt(here);
    if (entry === undefined) return { missing: true };
    if (entry.type === 'symlink') {
      if (entry.target.startsWith('/')) return { leaves: here, target: entry.target };
      // An empty target leads nowhere (ENOENT), as the kernel reads it.
      if (entry.target === '' || ++links > MAX_LINKS) return { missing: true };
      // The target is taken from the link's folder, what is left after it.
      const link = { rel: here, target: entry.target };
      pending.unshift(...namesOf(entry.target).map((n) => ({ name: n, via: link })));
      continue;
    }
    if (pending.length === 0) return entry.type === 'file' ? { file: here } : { missing: true };
    if (entry.type !== 'dir') return { missing: true };
    reached.push(name);
  }
  return { missing: true };
}

function namesOf(text) {
  return text.split('/').filter((n) => n !== '' && n !== '.');
}

// Where dyld finds the library `name` of a file of the bundle, the paths
// tried in order as it tries them (libraryPaths; `place` as there):
//   { file: rel }            the first path that leads to a file
//   { leaves: rel, target }  an earlier path goes through a link that
//                            leaves the bundle
//   { file: null }           no path leads to a file in the bundle
export function findLibrary(name, place, entryAt) {
  for (const candidate of libraryPaths(name, place)) {
    const found = lookUpPath(candidate, entryAt);
    if (found.file !== undefined) return { file: found.file };
    if (found.leaves !== undefined) return { leaves: found.leaves, target: found.target };
  }
  return { file: null };
}
