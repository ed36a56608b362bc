// Left out unless an --include pattern brings one back: a developer's .env
// holds secrets (the runtime reads the data folder's .env, never this one),
// and version control and editors leave their own files about. A .gitkeep
// stays: it keeps a folder the app may expect to find.

import { makeMatcher } from '../util/patterns.mjs';

export const DEFAULT_EXCLUDES = [
  '.env', '.env.*', '.git', '.hg', '.svn', '.gitignore', '.gitattributes', '.gitmodules', '.git-blame-ignore-revs',
  '.hgignore', '.hgtags', '.cvsignore', '.bzrignore', '.DS_Store', 'Thumbs.db', 'desktop.ini',
  '.idea', '.vscode', '*.swp', '*.swo', '*~', '.#*',
];

export function secretsAndClutter() {
  const matches = makeMatcher(DEFAULT_EXCLUDES);
  return {
    why: 'default',
    says: 'by default (--include PATTERN keeps one)',
    leaves: (item) => matches(item.rel, item.isDir) ?? false,
  };
}
