// Builds for other platforms than the bundle's. Two ways of shipping them:
//   - a package published for one platform, named so in its package.json
//     ("os", "cpu"), which a package manager installed beside the one for
//     this platform (pnpm's and Yarn's supportedArchitectures, Yarn 1's
//     --ignore-platform): the whole package stays out;
//   - a package holding binaries for many platforms in folders named by
//     platform and processor (node-gyp-build's prebuilds/darwin-arm64,
//     node-pre-gyp's lib/binding/napi-v6-linux-x64, "mac/arm64"): the
//     folders for other platforms stay out, if they hold binaries.
// One line per package says what stayed out and the bytes saved; a package
// left with binaries only for other platforms is reported by problems().

import * as fs from 'node:fs';
import * as path from 'node:path';

import { formatBytes } from '../../progress.mjs';
import { folderContent, isNativeFile } from '../native-files.mjs';
import { fits, folderPlatform, packageMisfit } from '../platforms.mjs';
import { isPackageFolder, packageOf, readPackage } from '../package-folders.mjs';

export function otherPlatforms(target) {
  // Package rel => { name, rel, src, left: [{ sub, bytes }], kept: [sub] }.
  const packages = new Map();
  const wholePackages = [];
  const packageFor = (rel, folders) => {
    const pkg = packageOf(`${rel}/x`) ?? { name: 'the app', rel: '' };
    if (!packages.has(pkg.rel)) {
      const src = folders.find((f) => f.rel === pkg.rel)?.src;
      packages.set(pkg.rel, { ...pkg, src, left: [], kept: [] });
    }
    return packages.get(pkg.rel);
  };

  const leaves = (item) => {
    // A link goes with what it points to; pnpm's node_modules/.pnpm/NAME@VERSION
    // folders are judged by the package inside.
    if (!item.isDir || item.isLink) return false;
    const parent = item.folders.at(-1);
    if (parent !== undefined && path.posix.basename(parent.rel) === '.pnpm') return false;
    if (isPackageFolder(item.rel)) {
      const pkg = readPackage(item.src);
      let misfit = packageMisfit(pkg, target);
      let content;
      if (misfit === null) {
        // A platform package that does not say so in package.json, by its name.
        const named = folderPlatform(item.name);
        if (named === null || fits(named, target)) return false;
        content = folderContent(item.src);
        if (!content.binaries) return false;
        misfit = `named for ${named.os}`;
      }
      content ??= folderContent(item.src);
      wholePackages.push({ rel: item.rel, name: pkg?.name ?? item.name, misfit, bytes: content.bytes });
      return misfit;
    }
    const platform = folderPlatform(item.name, parent === undefined ? undefined : path.posix.basename(parent.rel));
    if (platform === null) return false;
    const pkg = packageFor(path.posix.dirname(item.rel), item.folders);
    const sub = pkg.rel === '' ? item.rel : item.rel.slice(pkg.rel.length + 1);
    const { binaries, bytes } = folderContent(item.src);
    if (!binaries) return false;
    if (fits(platform, target)) {
      pkg.kept.push(sub);
      return false;
    }
    pkg.left.push({ sub, bytes });
    return `for ${platform.os}${platform.cpus.size > 0 ? ` ${[...platform.cpus].join('+')}` : ''}`;
  };

  return {
    why: 'platform',
    // Said by report(), a line for each package.
    says: null,
    leaves,
    report() {
      const lines = [];
      for (const p of wholePackages) {
        lines.push(`left out ${p.name} (${p.rel}), a package for another platform (${p.misfit}; ${formatBytes(p.bytes)})`);
      }
      for (const p of packages.values()) {
        if (p.left.length === 0) continue;
        const bytes = p.left.reduce((sum, l) => sum + l.bytes, 0);
        const where = p.rel === '' ? 'the app' : `${p.name} (${p.rel})`;
        lines.push(`left out the builds for other platforms of ${where}: ${p.left.map((l) => l.sub).join(', ')} ` +
          `(${formatBytes(bytes)})${p.kept.length > 0 ? `; kept ${p.kept.join(', ')}` : ''}`);
      }
      return lines;
    },
    // Packages whose every binary is for another platform, once `entries`
    // (the selection) is known: { name, rel, left, addon }.
    stranded(entries) {
      const out = [];
      for (const p of packages.values()) {
        if (p.rel === '' || p.left.length === 0 || p.kept.length > 0) continue;
        const own = entries.filter((e) => e.type === 'file' && e.rel.startsWith(`${p.rel}/`) &&
          packageOf(e.rel)?.rel === p.rel);
        if (own.some((e) => isNativeFile(e.source))) continue;
        const addon = p.src !== undefined && fs.existsSync(path.join(p.src, 'binding.gyp'));
        out.push({ name: p.name, rel: p.rel, left: p.left.map((l) => l.sub), addon });
      }
      return out;
    },
  };
}
