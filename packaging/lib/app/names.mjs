// The names of what ships, as a Mac will see them (shared/mac-names.mjs
// holds the rule, which the release check applies to the zip). Finder's
// Icon\r goes as a rule of selection: it is Finder's, never the app's. A name
// a Mac cannot hold is refused, naming the file, and so are two names that
// one Mac folder would hold as one: the seal would list both, the volume
// keep one, and every Mac would call the app damaged.

import { collisions, pathProblems, printable } from '../shared/mac-names.mjs';

export function finderIcons() {
  return {
    why: 'finder',
    says: "as Finder's custom-icon files (Icon followed by a carriage return), which break the seal",
    leaves: (item) => item.name === 'Icon\r',
  };
}

// The refusal lines for the rels of `entries`.
export function nameProblems(entries) {
  const rels = entries.map((e) => e.rel);
  const problems = pathProblems(rels).map(({ path, why }) => {
    const pattern = [...path].map((c) => (/[\u0000-\u001f\u007f-\u009f]/u.test(c) ? '?' : c)).join('');
    return `${printable(path)}: its name ${why}: rename it, or leave it out with --exclude '${pattern}'`;
  });
  for (const group of collisions(rels)) {
    const names = group.map((rel) => printable(rel));
    problems.push(`${names.slice(0, -1).join(', ')} and ${names.at(-1)} are one name on a Mac, whose disk ignores case ` +
      'and the form of accents: the seal would list each, the disk keep one, and macOS would call the app damaged; ' +
      'rename all but one');
  }
  return problems;
}
