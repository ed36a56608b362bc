// What the developer names with --exclude (or "exclude" in package.json);
// the answer is the pattern, so a refusal can name it.

import { makeMatcher } from '../util/patterns.mjs';

export function excludedBy(patterns) {
  const matches = makeMatcher(patterns);
  return {
    why: 'exclude',
    says: 'by --exclude',
    leaves: (item) => matches(item.rel, item.isDir) ?? false,
  };
}
