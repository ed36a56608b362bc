// bun's text lockfile, bun.lock (bun 1.2 and later; JSONC: JSON with
// comments and trailing commas): which packages the app's production
// dependencies reach. "workspaces" holds each workspace's dependency lists
// ("" is the root); "packages" maps an install path ("debug", or
// "debug/ms" for a copy nested below debug) to
// ["name@version", registry, { dependencies, optionalDependencies, ... }, integrity].

// The JSON text of JSONC: comments and trailing commas taken out, strings
// left as they are.
export function stripJsonc(text) {
  let out = '';
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === '/' && text[i + 1] === '/') {
      while (i < text.length && text[i] !== '\n') ++i;
      out += '\n';
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      i = end === -1 ? text.length : end + 1;
    } else if (c === ',') {
      let j = i + 1;
      while (j < text.length && /\s/.test(text[j])) ++j;
      if (text[j] !== '}' && text[j] !== ']') out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// "name" and "version" of "name@version" ("@scope/name@1.2.3").
function identityOf(spec) {
  const at = spec.indexOf('@', 1);
  return at === -1 ? null : { name: spec.slice(0, at), version: spec.slice(at + 1) };
}

// Returns { prod, known } (sets of "name@version") or { why }. Only
// registry packages carry a plain version; local ones ("file:", "workspace:")
// are never taken for devDependencies.
export function bunIdentities(text, workspace = '') {
  const lock = JSON.parse(stripJsonc(text));
  if (typeof lock?.lockfileVersion !== 'number') return { why: 'it has no "lockfileVersion"' };
  const root = lock.workspaces?.[workspace];
  if (root === undefined) return { why: `it has no workspace "${workspace}"` };
  const packages = lock.packages ?? {};
  const identity = (key) => {
    const id = identityOf(String(packages[key]?.[0] ?? ''));
    return id === null || !/^\d/.test(id.version) ? null : `${id.name}@${id.version}`;
  };
  const known = new Set(Object.keys(packages).map(identity).filter((id) => id !== null));
  // Where bun finds `name` from the install path `from`, as Node would:
  // nested below it first, then further up.
  const find = (from, name) => {
    for (let at = from; ; at = at.includes('/') ? at.slice(0, at.lastIndexOf('/')) : '') {
      const key = at === '' ? name : `${at}/${name}`;
      if (Object.hasOwn(packages, key)) return key;
      if (at === '') return null;
    }
  };
  const prod = new Set();
  const seen = new Set();
  const queue = [];
  const follow = (from, deps, optional) => {
    for (const name of Object.keys(deps ?? {})) queue.push({ from, name, optional });
  };
  follow('', root.dependencies, false);
  follow('', root.optionalDependencies, true);
  while (queue.length > 0) {
    const { from, name, optional } = queue.shift();
    const key = find(from, name);
    if (key === null) {
      if (optional) continue;
      return { why: `it lists no package ${name}` };
    }
    if (seen.has(key)) continue;
    seen.add(key);
    const id = identity(key);
    if (id !== null) prod.add(id);
    const meta = packages[key][2] ?? {};
    follow(key, meta.dependencies, false);
    follow(key, meta.optionalDependencies, true);
    follow(key, meta.peerDependencies, true);
  }
  return { prod, known };
}
