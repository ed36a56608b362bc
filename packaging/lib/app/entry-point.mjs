// The launcher runs lib/desktop.js, whatever package.json "main" says: a
// selection without it is no app, refused before anything is built.

// A refusal naming what took desktop.js away, or null.
export function entryProblem({ entries, leftOut }) {
  const byRel = new Map(entries.map((e) => [e.rel, e]));
  let entry = byRel.get('desktop.js');
  for (let hops = 0; entry?.type === 'link' && hops < 40; ++hops) entry = byRel.get(entry.targetRel);
  if (entry?.type === 'file') return null;
  const cause = leftOut.find((e) => e.rel === 'desktop.js');
  const what = cause?.why === 'exclude' ? `--exclude ${cause.detail} leaves out desktop.js`
    : cause !== undefined ? 'desktop.js was left out (a link to what was left out)'
      : 'desktop.js would not be a file of the bundle';
  return `${what}, the file the launcher runs: the bundle could not start. Keep it (drop the pattern, or add ` +
    '--include /desktop.js)';
}
