// The patterns of --exclude and --include, and of the default exclusions:
// gitignore-like globs matched against paths relative to the app folder.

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
