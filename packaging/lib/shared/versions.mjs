// Dotted version numbers as arrays of numbers: macOS versions from the
// command line, Info.plist and the Mach-O model, compared and printed the
// same way by the builder and the release check. How Mach-O packs one into
// 32 bits is the model's business (macos/macho.mjs).

// "13.5" reads [13, 5]; the caller has checked that `text` is digits and
// dots.
export function parseVersion(text) {
  return String(text).split('.').map(Number);
}

// 13.0.0 reads 13.0, 13.1.2 stays as it is.
export function formatVersion(parts) {
  const shown = parts.length > 2 && parts[2] === 0 ? parts.slice(0, 2) : parts;
  return shown.join('.');
}

// Negative, zero or positive as `a` is older than, the same as or newer
// than `b`; missing parts count as 0, so 11 and 11.0.0 are the same.
export function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); ++i) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}
