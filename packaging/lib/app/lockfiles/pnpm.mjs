// pnpm's lockfile (pnpm-lock.yaml, lockfile versions 5 to 9): which
// packages the app's production dependencies reach. pnpm names a package in
// it by a dependency path: "name@1.2.3" (9), "/name@1.2.3" (6) or
// "/name/1.2.3" (5), with the peers it was resolved with after it.

import { posix } from 'node:path';

import { parse } from 'yaml';

const refOf = (value) => (value !== null && typeof value === 'object' ? value.version : value);

// "name" and "1.2.3" of a dependency path, peers dropped.
function identityOf(depPath, v5) {
  const bare = depPath.replace(/^\//, '');
  if (v5) {
    const parts = bare.split('/');
    const length = parts[0].startsWith('@') ? 2 : 1;
    return { name: parts.slice(0, length).join('/'), version: (parts[length] ?? '').split('_')[0] };
  }
  const noPeers = bare.split('(')[0];
  const at = noPeers.indexOf('@', 1);
  return { name: noPeers.slice(0, at), version: noPeers.slice(at + 1) };
}

// Returns { prod, known } (sets of "name@version") or { why } when the
// lockfile cannot tell: a version it does not know, a path it lacks.
export function pnpmIdentities(text, importer = '.') {
  const lock = parse(text);
  const version = Number.parseFloat(lock?.lockfileVersion);
  if (!Number.isFinite(version) || version < 5) return { why: `lockfile version ${lock?.lockfileVersion} is not one pnpm 7 or later writes` };
  const v5 = version < 6;
  const nodes = (version >= 9 ? lock.snapshots : lock.packages) ?? {};
  const metadata = lock.packages ?? {};
  const root = lock.importers?.[importer] ?? (lock.importers === undefined ? lock : undefined);
  if (root === undefined) return { why: `it has no importer "${importer}"` };

  const depPath = (name, ref) => {
    if (typeof ref !== 'string' || ref.startsWith('link:')) return null;
    if (ref.startsWith('/')) return ref;
    if (v5) return `/${name}/${ref}`;
    // An alias ("string-width-cjs": "string-width@4.2.3") names its package.
    const full = ref.split('(')[0].indexOf('@', 1) > 0 ? ref : `${name}@${ref}`;
    return version >= 9 ? full : `/${full}`;
  };
  const identity = (path) => {
    const id = identityOf(path, v5);
    const key = version >= 9 ? path.split('(')[0] : path;
    return `${id.name}@${metadata[key]?.version ?? id.version}`;
  };

  const known = new Set(Object.keys(nodes).map(identity));
  const prod = new Set();
  const seen = new Set();
  const queue = [];
  for (const field of ['dependencies', 'optionalDependencies']) {
    for (const [name, value] of Object.entries(root[field] ?? {})) queue.push(depPath(name, refOf(value)));
  }
  while (queue.length > 0) {
    const path = queue.shift();
    if (path === null || seen.has(path)) continue;
    seen.add(path);
    const node = nodes[path];
    if (node === undefined) return { why: `it does not list ${path}` };
    prod.add(identity(path));
    for (const field of ['dependencies', 'optionalDependencies']) {
      for (const [name, ref] of Object.entries(node[field] ?? {})) queue.push(depPath(name, refOf(ref)));
    }
  }
  const devRoots = Object.keys(root.devDependencies ?? {});
  // Workspace packages the importer links to ("link:../../packages/shared"):
  // their own importers, as paths from the workspace root.
  const links = [];
  for (const field of ['dependencies', 'optionalDependencies']) {
    for (const [name, value] of Object.entries(root[field] ?? {})) {
      const ref = refOf(value);
      if (typeof ref === 'string' && ref.startsWith('link:')) {
        links.push({ name, importer: posix.normalize(posix.join(importer, ref.slice('link:'.length))) });
      }
    }
  }
  return { prod, known, devRoots, links };
}
