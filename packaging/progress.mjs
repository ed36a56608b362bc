// Progress of the long steps (copying the app, hashing the bundle). On a
// terminal one line is redrawn in place; elsewhere (a CI log) nothing is
// printed while it runs, and the builder prints one summary at the end.
// It draws on the terminal in the builder's name, so it sits with the front;
// the library steps only advance the object they are handed.

import { formatBytes } from './lib/shared/format.mjs';

export function createProgress({
  stream = process.stderr,
  interactive = Boolean(stream.isTTY),
  now = () => Date.now(),
  interval = 100,
} = {}) {
  const done = [];
  let step = null;
  let drawnAt = -Infinity;

  const draw = () => {
    const files = step.totalFiles === undefined ? `${step.files}` : `${step.files}/${step.totalFiles}`;
    const bytes = step.totalBytes === undefined
      ? formatBytes(step.bytes)
      : `${formatBytes(step.bytes)} of ${formatBytes(step.totalBytes)}`;
    stream.write(`\r\x1b[Kmake-bundle: ${step.name}: ${files} files, ${bytes}`);
    drawnAt = now();
  };

  return {
    // name: what is done ("copying"); totals may be unknown.
    start(name, totalFiles, totalBytes) {
      step = { name, totalFiles, totalBytes, files: 0, bytes: 0, began: now() };
      if (interactive) draw();
    },
    advance(files, bytes) {
      step.files += files;
      step.bytes += bytes;
      if (interactive && now() - drawnAt >= interval) draw();
    },
    finish() {
      if (interactive) stream.write('\r\x1b[K');
      done.push({ ...step, ms: now() - step.began });
      step = null;
    },
    // "copied 12 files (3.4 MB) in 0.2 s; hashed ..." over every finished step.
    summary(pastTense = { copying: 'copied', hashing: 'hashed' }) {
      return done.map((s) => `${pastTense[s.name] ?? s.name} ${s.files} file${s.files === 1 ? '' : 's'} ` +
        `(${formatBytes(s.bytes)}) ` +
        `in ${(s.ms / 1000).toFixed(1)} s`).join('; ');
    },
  };
}
