// Left out unless an --include pattern brings one back: what version
// control, editors and file managers leave about (AppleDouble ._ files
// among them, which npm never publishes either). A .gitkeep stays: it keeps
// a folder the app may expect to find. Secrets are credentials.mjs's.

import { makeMatcher } from '../util/patterns.mjs';

export const DEFAULT_EXCLUDES = [
  '.git', '.hg', '.svn', '.gitignore', '.gitattributes', '.gitmodules', '.git-blame-ignore-revs',
  '.hgignore', '.hgtags', '.cvsignore', '.bzrignore', '.DS_Store', '._*', 'Thumbs.db', 'desktop.ini',
  '.idea', '.vscode', '*.swp', '*.swo', '*~', '.#*',
];

export function clutter() {
  const matches = makeMatcher(DEFAULT_EXCLUDES);
  return {
    why: 'default',
    says: 'by default (--include PATTERN keeps one)',
    leaves: (item) => matches(item.rel, item.isDir) ?? false,
  };
}
