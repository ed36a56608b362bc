// The ELF and Windows PE files that reached the bundle (the app's own, or a
// package's kept by --include), as the macOS check found them, worded for the
// developer: one line per package, with what to do in the words of the
// package manager that installed the app.

import * as path from 'node:path';

import { macOf, ON_A_MAC } from './util/advice.mjs';
import { packageOf } from './util/package-folders.mjs';
import { readPackageJsonIfValid } from './util/package-json.mjs';
import { publishedPerPlatform } from './rules/other-platforms.mjs';

// `foreign`: { rel, system, text } from the macOS check; `lib` the app's
// place in the bundle; `label(rel)` names an app file; `target` the
// bundle's (lib/shared/target.mjs); `words` the manager's
// (package-manager.mjs); `required` the package rels that something
// requires.
export function foreignFileProblems(foreign, { lib, label, target, words, required }) {
  const problems = [];
  const byPackage = new Map();
  for (const f of foreign) {
    const pkg = packageOf(f.rel);
    if (pkg === null) {
      problems.push(`${label(f.rel)} is ${f.text}, not a macOS Mach-O file`);
      continue;
    }
    if (!byPackage.has(pkg.rel)) byPackage.set(pkg.rel, { pkg, found: [] });
    byPackage.get(pkg.rel).found.push(f);
  }
  for (const { pkg, found } of byPackage.values()) {
    const files = found.map((f) => f.rel.slice(pkg.rel.length + 1));
    const shown = files.slice(0, 3).join(', ') + (files.length > 3 ? ` and ${files.length - 3} more` : '');
    const systems = [...new Set(found.map((f) => f.system))].sort().join(' and ');
    let advice;
    if (publishedPerPlatform(readPackageJsonIfValid(path.join(lib, pkg.rel)))) {
      advice = 'it is published per platform, and an install script put this machine\'s build into it: ' +
        `remove ${pkg.rel} and install the macOS one with ${words.macBuilds}`;
    } else {
      advice = `install it on ${macOf(target)} (${words.install}) and build the bundle there (${ON_A_MAC})` +
        (required.has(pkg.rel) ? '' : `, or leave it out with --exclude ${pkg.rel} (nothing requires it)`);
    }
    problems.push(`package ${pkg.name} (${pkg.rel}) holds ${systems} binaries, not macOS ones (${shown}); ${advice}`);
  }
  return problems;
}
