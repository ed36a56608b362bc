// The one lister of a folder tree, for every part that walks one: the build
// stamp, the zip, the search for native files, the seal and the installed
// packages. Links are never followed: a link is an entry of its own, and
// what it points to is the caller's business.

import * as fs from 'node:fs';
import * as path from 'node:path';

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

function typeOf(st) {
  if (st.isSymbolicLink()) return 'symlink';
  if (st.isDirectory()) return 'dir';
  if (st.isFile()) return 'file';
  return 'other';
}

// Every entry below `root` as { rel, name, type: 'file' | 'dir' |
// 'symlink' | 'other', st (its lstat) }, `rel` with "/" between names. A
// folder comes before its contents, the names of one folder in byte order.
//   enter(entry)    whether to list a folder's contents (by default all)
//   skipUnreadable  a folder that cannot be read is taken as empty, not
//                   an error
export function listTree(root, { enter = () => true, skipUnreadable = false } = {}) {
  const out = [];
  const visit = (rel) => {
    let names;
    try {
      names = fs.readdirSync(rel === '' ? root : path.join(root, rel));
    } catch (err) {
      if (skipUnreadable) return;
      throw err;
    }
    for (const name of names.sort(byteOrder)) {
      const childRel = rel === '' ? name : `${rel}/${name}`;
      const st = fs.lstatSync(path.join(root, childRel));
      const entry = { rel: childRel, name, type: typeOf(st), st };
      out.push(entry);
      if (entry.type === 'dir' && enter(entry)) visit(childRel);
    }
  };
  visit('');
  return out;
}
