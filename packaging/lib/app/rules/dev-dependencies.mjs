// The node_modules paths that only devDependencies need, as the package
// manager's lockfile tells them (lib/app/dev-dependencies.mjs reads it).

export function devDependencies({ rels, lockfile }) {
  return {
    why: 'dev',
    says: `as devDependencies (from ${lockfile})`,
    leaves: (item) => rels.has(item.rel),
  };
}
