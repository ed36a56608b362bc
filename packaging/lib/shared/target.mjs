// The Macs a bundle is for: one frozen value, made once from --arch (or
// "arch" in the app's package.json) and handed to every step that asks
// which native packages and prebuilds ship, which slices each Mach-O file
// must carry, the minimum macOS, LSArchitecturePriority, the CDHash a
// ticket is filed under and the zip's name. No step keeps an idea of "the"
// architecture of its own.

export const ARCHS = Object.freeze(['arm64', 'x64', 'universal']);
export const DEFAULT_ARCH = 'arm64';

// One processor under its two names: npm's (process.arch, "cpu" in
// package.json, "darwin-x64" in package and folder names) and Mach-O's
// (the slice, LSArchitecturePriority).
const CPUS = {
  arm64: { npm: 'arm64', slice: 'arm64', macs: 'Apple silicon Macs' },
  x64: { npm: 'x64', slice: 'x86_64', macs: 'Intel Macs' },
};

// The target of a macOS bundle for `arch`, one of ARCHS:
//   os      'darwin', as npm names the system
//   arch    as given
//   cpus    npm's names of its processors, the preferred one first
//   slices  the Mach-O architectures every program of it must carry, in the
//           same order (LSArchitecturePriority)
//   label   "macOS arm64", "macOS x64", "macOS universal (arm64 and x64)"
//   macs    "Apple silicon Macs", "Intel Macs", "Apple silicon and Intel Macs"
export function macTarget(arch = DEFAULT_ARCH) {
  if (!ARCHS.includes(arch)) throw new RangeError(`no target architecture "${arch}" (one of ${ARCHS.join(', ')})`);
  const cpus = arch === 'universal' ? [CPUS.arm64, CPUS.x64] : [CPUS[arch]];
  return Object.freeze({
    os: 'darwin',
    arch,
    cpus: Object.freeze(cpus.map((c) => c.npm)),
    slices: Object.freeze(cpus.map((c) => c.slice)),
    label: arch === 'universal' ? 'macOS universal (arm64 and x64)' : `macOS ${arch}`,
    macs: arch === 'universal' ? 'Apple silicon and Intel Macs' : cpus[0].macs,
  });
}

// The target of a Linux bundle, for the demo and the tests: this machine.
export function hostTarget() {
  return Object.freeze({
    os: 'linux', arch: process.arch, cpus: Object.freeze([process.arch]), slices: Object.freeze([]),
    label: `Linux ${process.arch}`, macs: null,
  });
}

// npm's name of the Mach-O architecture `slice` ("x86_64" is "x64"), or null.
export function npmCpuOf(slice) {
  return Object.values(CPUS).find((c) => c.slice === slice)?.npm ?? null;
}

// Mach-O's name of npm's processor `cpu` ("x64" is "x86_64"), or null.
export function sliceOfCpu(cpu) {
  return CPUS[cpu]?.slice ?? null;
}

// The target a program serves that holds the Mach-O architectures
// `slices`: arm64 and x86_64 make universal; null when it holds neither.
export function targetOfSlices(slices) {
  const has = (cpu) => slices.includes(CPUS[cpu].slice);
  if (has('arm64') && has('x64')) return macTarget('universal');
  if (has('arm64')) return macTarget('arm64');
  if (has('x64')) return macTarget('x64');
  return null;
}
