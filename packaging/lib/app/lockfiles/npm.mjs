// npm's lockfile: the node_modules paths that only devDependencies need, as
// npm marks them ("dev": true) in package-lock.json, npm-shrinkwrap.json or,
// without either, the copy it keeps at node_modules/.package-lock.json (same
// keys and marks). Lockfile version 1 (npm 6) has no such marks.

export const NPM_LOCKFILES = ['package-lock.json', 'npm-shrinkwrap.json', 'node_modules/.package-lock.json'];

// `name` is the lockfile's path in the app folder, `text` its content.
// Returns { rels } or { note } when the file cannot tell.
export function npmDevOnly(name, text) {
  let lock;
  try {
    lock = JSON.parse(text);
  } catch (err) {
    throw new Error(`${name} is not JSON: ${err.message}`);
  }
  const packages = lock?.packages;
  if (packages === null || typeof packages !== 'object') {
    return { note: `${name} has no "packages" (written by npm 6)` };
  }
  const rels = new Set();
  for (const [key, info] of Object.entries(packages)) {
    if (!key.startsWith('node_modules/') || info === null || typeof info !== 'object') continue;
    // A linked local package carries its marks on the entry of its folder.
    const target = info.link ? packages[info.resolved] : undefined;
    if (info.dev === true || target?.dev === true) rels.add(key);
  }
  return { rels };
}
