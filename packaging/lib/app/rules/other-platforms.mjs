// Builds for other platforms than the bundle's. Two ways of shipping them:
//   - a package published for one platform, named so in its package.json
//     ("os", "cpu"), which a package manager installed beside the one for
//     this platform (pnpm's and Yarn's supportedArchitectures, Yarn 1's
//     --ignore-platform): the whole package stays out;
//   - a package holding binaries for many platforms in folders named by
//     platform and processor (node-gyp-build's prebuilds/darwin-arm64,
//     node-pre-gyp's lib/binding/napi-v6-linux-x64, "mac/arm64"): the
//     folders for other platforms stay out, if they hold binaries;
//   - for macOS, any ELF or Windows PE file of a package, judged by its
//     bytes wherever it lies (node-pty's third_party/conpty/*/win10-x64/
//     conpty.dll). A host build (node-gyp's build/Release/NAME.node) beside a
//     kept darwin prebuild is one such: the package's loader falls back to
//     the prebuild once the build is gone.
// One line per package says what stayed out and the bytes saved, one line
// per kind of foreign file; a package left with binaries only for other
// platforms is reported by stranded().

import * as fs from 'node:fs';
import * as path from 'node:path';

import { formatBytes } from '../../shared/format.mjs';
import { counted, someOf } from '../util/advice.mjs';
import { folderContent, foreignBinaryOf, isNativeFile } from '../util/native-files.mjs';
import { fits, folderPlatform, packageMisfit, servedCpus } from '../util/platforms.mjs';
import { isPackageFolder, packageOf } from '../util/package-folders.mjs';
import { readPackageJsonIfValid } from '../util/package-json.mjs';

// Whether a package comes with its builds as packages of their own: it names
// its platform itself ("os", "cpu"), or pulls platform packages in as
// optional dependencies (sharp, esbuild, @node-rs/...). A build that an
// install script copied into it is then this machine's, and the package
// manager can fetch the macOS one from here.
export function publishedPerPlatform(pkg) {
  if (pkg === null) return false;
  if (pkg.os !== undefined || pkg.cpu !== undefined) return true;
  return Object.keys(pkg.optionalDependencies ?? {}).some((name) => /darwin/.test(name));
}

const KIND_WORDS = { elf: 'ELF files', pe: 'Windows PE files' };

// Whether `rel` lies in pnpm's store on the way to a package: .pnpm itself,
// or the folders of an entry's name (NAME@VERSION; @/NAME/VERSION/HASH of
// the global store brought to .pnpm/links) before its node_modules.
function inStoreEntryPath(rel) {
  const parts = rel.split('/');
  const at = parts.lastIndexOf('.pnpm');
  return at !== -1 && !parts.slice(at + 1).includes('node_modules');
}

export function otherPlatforms(target) {
  // Package rel => { name, rel, src, left: [{ sub, bytes }], kept: [sub],
  // keptCpus (the target's processors the kept folders serve),
  // foreign: [{ sub, format, system, bytes }] }.
  const packages = new Map();
  const wholePackages = [];
  const packageFor = (rel, folders) => {
    const pkg = packageOf(`${rel}/x`) ?? { name: 'the app', rel: '' };
    if (!packages.has(pkg.rel)) {
      const src = folders.find((f) => f.rel === pkg.rel)?.src;
      packages.set(pkg.rel, { ...pkg, src, left: [], kept: [], keptCpus: new Set(), foreign: [] });
    }
    return packages.get(pkg.rel);
  };

  const leaves = (item) => {
    // A link goes with what it points to; pnpm's node_modules/.pnpm/NAME@VERSION
    // folders (and those of its global store) are judged by the package inside.
    if (item.isLink) return false;
    if (!item.isDir) return target.os === 'darwin' ? foreignFile(item) : false;
    const parent = item.folders.at(-1);
    if (parent !== undefined && inStoreEntryPath(parent.rel)) return false;
    if (isPackageFolder(item.rel)) {
      const pkg = readPackageJsonIfValid(item.src);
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
      for (const cpu of servedCpus(platform, target)) pkg.keptCpus.add(cpu);
      return false;
    }
    pkg.left.push({ sub, bytes });
    return `for ${platform.os}${platform.cpus.size > 0 ? ` ${[...platform.cpus].join('+')}` : ''}`;
  };

  // No Mac loads an ELF or PE file; the app's own files are left to the
  // macOS check, which names them.
  const foreignFile = (item) => {
    const owner = packageOf(item.rel);
    if (owner === null) return false;
    const found = foreignBinaryOf(item.src);
    if (found === null) return false;
    const pkg = packageFor(path.posix.dirname(item.rel), item.folders);
    pkg.foreign.push({ sub: item.rel.slice(pkg.rel.length + 1), format: found.format, system: found.system,
      bytes: fs.statSync(item.src).size });
    return `is ${found.text}`;
  };
  // A host build beside a kept prebuild: the foreign files under build/ of
  // a package that keeps a build for the target.
  const hostBuild = (p) => (p.kept.length > 0 ? p.foreign.filter((f) => f.sub.startsWith('build/')) : []);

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
      const kinds = new Map();
      for (const p of packages.values()) {
        const host = hostBuild(p);
        if (host.length > 0) {
          lines.push(`left out the host build of ${p.name} (${p.rel}): ${someOf(host.map((f) => f.sub), 3)} ` +
            `(${host[0].system}, ${formatBytes(host.reduce((sum, f) => sum + f.bytes, 0))}); its loader falls back to ` +
            `the kept ${p.kept.join(', ')}`);
        }
        for (const f of p.foreign) {
          if (host.includes(f)) continue;
          if (!kinds.has(f.format)) kinds.set(f.format, { count: 0, bytes: 0, names: [] });
          const kind = kinds.get(f.format);
          kind.count += 1;
          kind.bytes += f.bytes;
          kind.names.push(`${p.rel}/${f.sub}`);
        }
      }
      for (const [format, kind] of kinds) {
        lines.push(`left out ${KIND_WORDS[format]} of packages, which no Mac loads: ${counted(kind.count, 'file')} ` +
          `(${formatBytes(kind.bytes)}), ${someOf(kind.names, 3)}`);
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
    // Whether foreign files of the package at `rel` were left out.
    lostForeign: (rel) => (packages.get(rel)?.foreign.length ?? 0) > 0,
    // Packages whose every binary is for another platform, once `entries`
    // (the selection) is known: { name, rel, left, systems, addon, fetches, builds }.
    // `addon`: it compiles one when installed (binding.gyp); `fetches`: the
    // prebuild-install command its install script downloads one with, or
    // null; `builds`: the folder that holds this machine's builds. A package published
    // per platform is not among them: its build for the target is a package
    // of its own, which requirements.mjs looks for.
    // Packages (and the app) whose kept builds serve some processors of the
    // target but not all (prebuilds/darwin-arm64 alone, for a universal
    // bundle): { name, rel, kept, cpus (those lacking) }. One that also
    // holds native files outside its platform folders is not among them:
    // the macOS check judges those by their bytes.
    partial(entries) {
      const out = [];
      for (const p of packages.values()) {
        const cpus = target.cpus.filter((cpu) => !p.keptCpus.has(cpu));
        if (p.kept.length === 0 || cpus.length === 0) continue;
        const inKept = (rel) => p.kept.some((sub) => rel.startsWith(p.rel === '' ? `${sub}/` : `${p.rel}/${sub}/`));
        const own = (rel) => (p.rel === '' ? packageOf(rel) === null : packageOf(rel)?.rel === p.rel);
        if (entries.some((e) => e.type === 'file' && own(e.rel) && !inKept(e.rel) && isNativeFile(e.source))) continue;
        out.push({ name: p.name, rel: p.rel, kept: p.kept, cpus });
      }
      return out;
    },
    stranded(entries) {
      const out = [];
      for (const p of packages.values()) {
        // A Windows helper (ssh2's pagent.exe) beside JavaScript strands
        // nothing; an ELF file is this machine's build of the package.
        const built = p.foreign.filter((f) => f.format === 'elf');
        if (p.rel === '' || (p.left.length === 0 && built.length === 0) || p.kept.length > 0) continue;
        const pkg = p.src === undefined ? null : readPackageJsonIfValid(p.src);
        if (p.left.length === 0 && publishedPerPlatform(pkg)) continue;
        const own = entries.filter((e) => e.type === 'file' && e.rel.startsWith(`${p.rel}/`) &&
          packageOf(e.rel)?.rel === p.rel);
        if (own.some((e) => isNativeFile(e.source))) continue;
        // Binaries of this machine's came with the install: compiled or fetched.
        const addon = p.foreign.length > 0 || (p.src !== undefined && fs.existsSync(path.join(p.src, 'binding.gyp')));
        // The package's own prebuild-install command ("prebuild-install -r
        // napi"), whose flags say which builds it fetches.
        const command = /prebuild-install[^|&;]*/.exec(pkg?.scripts?.install ?? '')?.[0].trim() ??
          (Object.hasOwn(pkg?.dependencies ?? {}, 'prebuild-install') ? 'prebuild-install' : null);
        // The folder that holds this machine's builds, for a package that
        // loads them only if it can (ssh2's optional crypto binding).
        const parts = built.map((f) => f.sub.split('/').slice(0, -1));
        const common = parts.length === 0 ? [] : parts[0].filter((part, i) => parts.every((q) => q[i] === part));
        out.push({
          name: p.name, rel: p.rel, left: [...p.left.map((l) => l.sub), ...p.foreign.map((f) => f.sub)],
          systems: [...new Set(p.foreign.map((f) => f.system))].sort(), addon, fetches: command,
          builds: common.length === 0 ? null : `${p.rel}/${common.join('/')}/`,
        });
      }
      return out;
    },
  };
}
