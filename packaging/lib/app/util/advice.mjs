// The texts of the refusals that selection ends in, with advice in the
// words of the package manager that installed the app (package-manager.mjs).

const CONFIG_HINT = 'name it in "allow-missing" of the "tavrin" object in package.json';

// "1 file", "2 files".
export const counted = (count, word) => `${count} ${word}${count === 1 ? '' : 's'}`;

// The first `shown` of `items`, joined, and how many more there are.
export function someOf(items, shown) {
  return items.slice(0, shown).join(', ') + (items.length > shown ? ` and ${items.length - shown} more` : '');
}

// A requirement that is not in the bundle (requirements.mjs).
export function missingText({ name, who, whos = [who], field, cause }, { says, words }) {
  // A package many others require is named with a few of them: the line
  // stays one line however large the app.
  const names = whos.length === 1 ? whos[0]
    : whos.length <= 4 ? `${whos.slice(0, -1).join(', ')} and ${whos.at(-1)}`
      : `${whos.slice(0, 3).join(', ')} and ${whos.length - 3} more`;
  const requires = `which ${names} require${whos.length === 1 ? 's' : ''} ("${field}")`;
  const stop = `the app would stop at "Cannot find module '${name}'"`;
  if (cause === null) return `${name}, ${requires}, is installed nowhere in the app folder: run ${words.install}`;
  if (cause.why === 'exclude') {
    return `--exclude ${cause.detail} leaves out ${name}, ${requires}: ${stop}; keep it, or, if the app does ` +
      `without it, ${CONFIG_HINT}`;
  }
  const how = cause.why === 'platform' ? `as a package for another platform (${cause.detail})`
    : cause.why === 'build' ? 'as a C or C++ source or build file' : says[cause.why] ?? cause.why;
  const fix = cause.why === 'dev' ? `; the lockfile is out of date: run ${words.install}` : `; ${stop}`;
  return `${name}, ${requires}, was left out ${how} (${cause.rel})${fix}`;
}

// The processors `cpus` of `target` that something lacks a build for:
// "macOS x64, which the universal bundle needs", or the target's label when
// it has one processor.
const forCpus = (cpus, target) => (target.cpus.length > 1
  ? `macOS ${cpus.join(' and ')}, which the universal bundle needs` : target.label);

// A package whose builds for processors `cpus` of the target, optional
// dependencies named by platform, are all absent, or, `unpublished`, that
// names none for them.
// `copied`: an install script copied this machine's build into the package
// itself (esbuild's bin/esbuild), which installing again over it would keep.
export function platformlessText({ who, rel, wanted, cpus = target.cpus, unpublished = false }, { target, words, copied = false }) {
  if (unpublished) {
    return `${who} (${rel}) publishes no build for macOS ${cpus.join(' and ')}: its optional dependencies name ` +
      `${someOf(wanted, 4)} only, so it cannot run on ${cpus.includes('x64') ? 'Intel' : 'Apple silicon'} Macs; ` +
      `release for ${target.cpus.filter((cpu) => !cpus.includes(cpu)).join(' and ')} alone (--arch), or do without it`;
  }
  const ones = target.cpus.length > 1 ? 'ones' : 'one';
  let fix = target.os === 'darwin' ? `install the macOS ${ones} with ${words.macBuilds}` : `run ${words.install}`;
  if (copied) fix = `remove ${rel}, into which an install script copied this machine's build, and ${fix}`;
  return `${who} (${rel}) has no build for ${forCpus(cpus, target)}: ` +
    `${wanted.length === 1 ? 'its optional dependency' : 'none of'} ${wanted.join(', ')} ` +
    `${wanted.length === 1 ? 'is not' : 'is'} installed; ${fix}`;
}

// Where the release guide says how to build the bundle on a Mac.
export const ON_A_MAC = 'docs/releasing.md, "Building the bundle on a Mac"';

// The Mac that builds a package for `target` when installed: "an arm64 Mac".
export function macOf(target) {
  if (target.arch === 'x64') return 'an Intel Mac';
  if (target.cpus.length > 1) return 'a Mac, for each processor (arm64, and x64 under Rosetta: arch -x86_64), its builds merged with lipo -create';
  return 'an arm64 Mac';
}

// A package whose every binary is for another platform. `runtime` is the
// bundle's Node.js version, when known ("26.10.0").
export function strandedText({ name, rel, left, systems = [], addon, fetches = null, builds = null }, {
  target, words, required, runtime = null,
}) {
  let fix;
  const onMac = `run ${words.install} on ${macOf(target)} and build the bundle there (${ON_A_MAC})`;
  if (fetches !== null && target.os === 'darwin' && target.cpus.length > 1) {
    // prebuild-install puts one processor's build where the package looks.
    fix = `its install script downloads the build for the machine it runs on (prebuild-install), one processor's ` +
      `at a time: ${onMac}, or make one release per processor (--arch ${target.cpus.join(', --arch ')}), each after ` +
      `cd ${rel} && npx ${fetches} --platform darwin --arch ${target.cpus.join(' (or ')})`;
  } else if (fetches !== null && target.os === 'darwin') {
    // An N-API build fits every runtime; any other must name the bundle's.
    const napi = /(-r|--runtime)[ =]napi\b/.test(fetches);
    fix = `its install script downloads the build for the machine it runs on (prebuild-install): ${onMac}, or put the ` +
      `${target.label} build in place here: cd ${rel} && npx ${fetches} --platform darwin --arch ${target.cpus[0]}` +
      `${runtime === null || napi ? '' : ` --target ${runtime}`} (it replaces this machine's build: run ` +
      `${words.rebuild} ${name} before a Linux try)`;
  } else if (!addon && fetches === null) fix = `it ships none for ${target.label}`;
  else if (target.os === 'darwin') fix = `it compiles one when installed: ${onMac}`;
  else fix = `it compiles one when installed: run ${words.install} with its install script allowed`;
  let away = required ? '' : `, or leave it out with --exclude ${rel} (nothing requires it)`;
  // A package's own binding lives in its build/; one built deeper (ssh2's
  // lib/protocol/crypto/build) is a helper the package may do without.
  if (required && builds !== null && !builds.startsWith(`${rel}/build/`)) {
    away = `, or, if ${name} works without its build (one it loads only when it can), leave that out with --exclude ${builds}`;
  }
  const what = systems.length > 0 ? `${systems.join(' and ')} binaries` : 'binaries';
  return `${name} (${rel}) holds ${what} only for other platforms (${someOf(left, 4)}), none for ${target.label}; ` +
    `${fix}${away}`;
}

// A package (or the app) whose builds in folders named by platform serve
// some processors of the target but not `cpus`.
export function partialText({ name, rel, kept, cpus }, { target }) {
  const where = rel === '' ? 'the app' : `${name} (${rel})`;
  return `${where} holds builds for ${kept.join(', ')} and none for ${forCpus(cpus, target)}; put its ` +
    `darwin-${cpus[0]} build beside them (built on ${macOf({ arch: cpus[0], cpus })}), or make a release for ` +
    `${target.cpus.filter((cpu) => !cpus.includes(cpu)).join(' and ')} alone (--arch)`;
}

// Said once when native files of a universal bundle lack an architecture.
export function universalText() {
  return 'a universal bundle needs every native file in both architectures: one fat (universal) file, or one ' +
    'build per architecture in folders or packages named for it (prebuilds/darwin-arm64 beside prebuilds/darwin-x64, ' +
    '@scope/name-darwin-arm64 beside @scope/name-darwin-x64); else make one release per architecture ' +
    '(--arch arm64, --arch x64)';
}

// A raise of the bundle's minimum macOS, for an app file that needs more.
export function minMacosText(needed) {
  return `to promise macOS ${needed} or later, give --min-macos ${needed} (to make-bundle or scripts/release), or put ` +
    `"tavrin": {"min-macos": "${needed}"} in the app's package.json; Macs on older systems then refuse to open the app`;
}
