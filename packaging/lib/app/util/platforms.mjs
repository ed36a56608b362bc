// Platforms as npm packages name them: the target of a bundle, the "os" and
// "cpu" fields of a package.json, and folder or package names that say which
// platform and processor their binaries are for ("darwin-x64+arm64",
// "node-v127-linux-x64", "napi-v6-linux-glibc-x64", "win32-ia32",
// "@esbuild/darwin-arm64", or "mac" holding "arm64").

// Words in names, as process.platform and process.arch spell them.
const OS_WORDS = new Map([
  ['darwin', 'darwin'], ['mac', 'darwin'], ['macos', 'darwin'], ['osx', 'darwin'],
  ['linux', 'linux'], ['linuxmusl', 'linux'], ['alpine', 'linux'],
  ['win32', 'win32'], ['win', 'win32'], ['windows', 'win32'], ['win64', 'win32'],
  ['android', 'android'], ['freebsd', 'freebsd'], ['openbsd', 'openbsd'], ['netbsd', 'netbsd'],
  ['sunos', 'sunos'], ['solaris', 'sunos'], ['aix', 'aix'], ['ios', 'ios'], ['iossimulator', 'ios'],
]);
const CPU_WORDS = new Map([
  ['x64', 'x64'], ['amd64', 'x64'], ['x86_64', 'x64'],
  ['arm64', 'arm64'], ['aarch64', 'arm64'], ['arm64v8', 'arm64'], ['armv8', 'arm64'],
  ['ia32', 'ia32'], ['x86', 'ia32'], ['i386', 'ia32'], ['i686', 'ia32'],
  ['arm', 'arm'], ['armv6', 'arm'], ['armv6l', 'arm'], ['armv7', 'arm'], ['armv7l', 'arm'], ['armhf', 'arm'],
  ['ppc64', 'ppc64'], ['ppc64le', 'ppc64'], ['s390x', 's390x'], ['riscv64', 'riscv64'],
  ['mips64el', 'mips64el'], ['loong64', 'loong64'], ['universal', 'universal'], ['universal2', 'universal'],
]);

// { os, cpus } that a name names (os null when none, cpus maybe empty).
export function namedPlatform(name) {
  const words = name.toLowerCase().replace(/x86[-_]64/g, 'x86_64').split(/[-+.@/]|_(?!64)/);
  let os = null;
  const cpus = new Set();
  for (const word of words) {
    if (os === null && OS_WORDS.has(word)) os = OS_WORDS.get(word);
    if (CPU_WORDS.has(word)) cpus.add(CPU_WORDS.get(word));
  }
  return { os, cpus };
}

// Which of the processors of `target` (its `cpus`, npm's names: a bundle's
// target, lib/shared/target.mjs) a build for `os` and `cpus` serves: all of
// them for a build that names no processor or is universal (the bytes of
// its files say the rest), none for another system.
export function servedCpus({ os, cpus }, target) {
  if (os !== target.os) return [];
  if (cpus.size === 0 || cpus.has('universal')) return [...target.cpus];
  return target.cpus.filter((cpu) => cpus.has(cpu));
}

// Whether a build for `os` and `cpus` runs on some Mac of `target`.
export function fits(named, target) {
  return servedCpus(named, target).length > 0;
}

// The processors of `target` that the file at `rel` (a path in the app
// folder) must hold code for: those that the innermost folder or package
// named by platform on its way serves ("@esbuild/darwin-x64/bin/esbuild"
// for x64 alone), or, where no name says, every one of them.
export function cpusOfPlace(rel, target) {
  const parts = rel.split('/');
  for (let i = parts.length - 2; i >= 0; --i) {
    const named = folderPlatform(parts[i], parts[i - 1]);
    if (named === null || named.cpus.size === 0) continue;
    const served = servedCpus(named, target);
    if (served.length > 0) return served;
  }
  return [...target.cpus];
}

// The platform a folder's binaries are for, from its name or, for a folder
// named by processor only, its parent's name ("mac/arm64"); null when the
// names do not say.
export function folderPlatform(name, parentName) {
  const own = namedPlatform(name);
  if (own.os !== null && own.cpus.size > 0) return own;
  if (own.os === null && own.cpus.size > 0 && parentName !== undefined) {
    const parent = namedPlatform(parentName);
    if (parent.os !== null && parent.cpus.size === 0) return { os: parent.os, cpus: own.cpus };
  }
  // A folder named by its system alone ("linux", "win"), not one that
  // merely holds the word ("linux-tools").
  if (own.os !== null && own.cpus.size === 0 && OS_WORDS.has(name.toLowerCase())) return own;
  return null;
}

// Whether npm's "os" or "cpu" list (names, or "!name" to refuse) admits `value`.
function admits(list, value) {
  if (!Array.isArray(list) || list.length === 0) return true;
  if (list.includes(`!${value}`)) return false;
  const positive = list.filter((v) => typeof v === 'string' && !v.startsWith('!'));
  return positive.length === 0 || positive.includes(value);
}

// Why a package.json's "os" and "cpu" keep it off every Mac of `target`
// ("os linux"), or null when they admit it on one.
export function packageMisfit(pkg, target) {
  if (!admits(pkg?.os, target.os)) return `os ${[pkg.os].flat().join(', ')}`;
  if (!target.cpus.some((cpu) => admits(pkg?.cpu, cpu))) return `cpu ${[pkg.cpu].flat().join(', ')}`;
  return null;
}
