// Builder options kept where Node developers keep their settings: a "tavrin"
// object in the app's package.json, with the same names as the flags. Flags
// win; list options (--exclude, --include) add to the lists given there.

import * as path from 'node:path';

import { ARCHS, DEFAULT_ARCH } from '../shared/target.mjs';

// Never taken from the file: it lives inside the app, and help is a question.
// The signing identity belongs to whoever releases, not to the app.
const FLAGS_ONLY = new Set(['app', 'help', 'developer-id', 'developer-id-password-file', 'timestamp-url', 'trust-root',
  'check-identity']);
// Relative paths in package.json mean the app folder, not the caller's.
const PATH_OPTIONS = new Set(['launcher', 'runtime', 'out', 'icon']);
// Lists that the flags replace rather than add to: the programs of one
// build (one file, or one per architecture).
const REPLACED_LISTS = new Set(['launcher', 'runtime']);

function checkType(key, value, option) {
  const where = `package.json "tavrin".${key}`;
  if (option.type === 'boolean') {
    if (typeof value !== 'boolean') throw new Error(`${where} must be true or false`);
    return value;
  }
  if (option.multiple) {
    const list = typeof value === 'string' ? [value] : value;
    if (!Array.isArray(list) || !list.every((item) => typeof item === 'string')) {
      throw new Error(`${where} must be a text or a list of texts`);
    }
    return list;
  }
  if (typeof value !== 'string') throw new Error(`${where} must be a text`);
  return value;
}

// Returns the flag values completed from package.json and `from`: which
// options came from there (for the builder to say so). `spec` is the
// parseArgs option table, so every flag is known here by its type;
// `readPackage(app)` reads the app's package.json (null when it has none).
export function applyAppConfig(values, spec, readPackage) {
  if (values.app === undefined || values.app === '') return { values, from: [] };
  const app = path.resolve(values.app);
  const pkg = readPackage(app);
  if (pkg === null) return { values, from: [] };

  const config = pkg.tavrin ?? {};
  if (typeof config !== 'object' || Array.isArray(config)) {
    throw new Error('package.json "tavrin" must be an object of builder options');
  }
  const merged = { ...values };
  const from = [];
  for (const [key, raw] of Object.entries(config)) {
    const option = Object.hasOwn(spec, key) && !FLAGS_ONLY.has(key) ? spec[key] : undefined;
    if (option === undefined) throw new Error(`package.json "tavrin" has "${key}", which is not a builder option`);
    let value = checkType(key, raw, option);
    if (PATH_OPTIONS.has(key)) value = Array.isArray(value) ? value.map((v) => path.resolve(app, v)) : path.resolve(app, value);
    if (option.multiple && !REPLACED_LISTS.has(key)) {
      merged[key] = [...value, ...(values[key] ?? [])];
      if (value.length > 0) from.push(key);
    } else if (values[key] === undefined) {
      merged[key] = value;
      from.push(key);
    }
  }
  if (merged.version === undefined && packageVersion(pkg) !== undefined) {
    merged.version = packageVersion(pkg);
    from.push('version');
  }
  return { values: merged, from };
}

// The longest version taken: it names the release zip, which with its
// hidden unchecked name must stay within macOS's 255 bytes a name.
export const MAX_VERSION_LENGTH = 128;

// The version the app's package.json `pkg` gives, or undefined: the one
// rule of the builder and the release, where no --version is given.
export function packageVersion(pkg) {
  if (pkg?.version === undefined) return undefined;
  if (typeof pkg.version !== 'string') throw new Error('package.json "version" must be a text');
  return pkg.version;
}

// macOS wants three numbers in CFBundleShortVersionString; a prerelease or
// build suffix ("1.2.3-beta.1", "1.2.3+45") stays in the build stamp only.
// Returns { bundle, full }, or { problem } saying what is wrong with `text`.
export function splitVersion(text) {
  if (text.length > MAX_VERSION_LENGTH) {
    return { problem: `is ${text.length} characters long; a version has at most ${MAX_VERSION_LENGTH}` };
  }
  const m = /^(\d+\.\d+\.\d+)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/.exec(text);
  if (m === null) return { problem: `must look like X.Y.Z (three whole numbers), maybe with -TAG, not "${text}"` };
  return { bundle: m[1], full: text };
}

// The Macs the app is for, by the builder's rule: `given` (--arch), else
// "arch" in the "tavrin" object of the app's package.json `pkg` (null when
// it has none), else arm64. The release plans with this and hands the
// builder --arch, so the two cannot disagree. Returns { arch, from }, from
// '--arch', 'package.json' or null (the default), and `overrides`, the
// package.json's other value that --arch wins over, or null. Throws on a
// value no target has, saying where it came from.
export function appArch(given, pkg) {
  const config = pkg?.tavrin;
  const configured = config !== null && typeof config === 'object' && Object.hasOwn(config, 'arch') ? config.arch : undefined;
  if (configured !== undefined && !ARCHS.includes(configured)) {
    const shown = typeof configured === 'string' ? `"${configured}"` : JSON.stringify(configured);
    throw new Error(`package.json "tavrin".arch must be one of ${ARCHS.join(', ')}, not ${shown}`);
  }
  if (given !== undefined) {
    if (!ARCHS.includes(given)) throw new Error(`--arch must be one of ${ARCHS.join(', ')}, not "${given}"`);
    return { arch: given, from: '--arch', overrides: configured !== undefined && configured !== given ? configured : null };
  }
  if (configured !== undefined) return { arch: configured, from: 'package.json', overrides: null };
  return { arch: DEFAULT_ARCH, from: null, overrides: null };
}
