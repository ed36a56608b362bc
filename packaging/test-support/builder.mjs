// The bundle builder run in this process, as its command runs: the lines it
// logs are its standard output, its warnings and the front's refusals its
// standard error. A process per case costs a Node.js start and the module
// graph each time; the runs that judge the real process (exit codes, which
// stream, signals, --help) start one on purpose.

import { format } from 'node:util';

import { main } from '../make-bundle.mjs';

const asText = (lines) => lines.map((line) => `${line}\n`).join('');

// Resolves to { status, stdout, stderr } as spawnSync's would read. Cases
// run one at a time within a test file, so borrowing console.error is safe.
export async function runMain(argv, env = process.env) {
  const stdout = [];
  const stderr = [];
  // The front still reports refusals with console.error.
  const consoleError = console.error;
  console.error = (...args) => stderr.push(format(...args));
  try {
    const status = await main(argv, {
      env,
      log: (line) => stdout.push(line),
      warn: (line) => stderr.push(line),
    });
    return { status, stdout: asText(stdout), stderr: asText(stderr) };
  } finally {
    console.error = consoleError;
  }
}
