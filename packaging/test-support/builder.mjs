// The bundle builder run in this process, as its command runs: the lines it
// logs are its standard output, its warnings and refusals its standard
// error. A process per case costs a Node.js start and the module
// graph each time; the runs that judge the real process (exit codes, which
// stream, signals, --help) start one on purpose.

import { main } from '../make-bundle.mjs';

const asText = (lines) => lines.map((line) => `${line}\n`).join('');

// Resolves to { status, stdout, stderr } as spawnSync's would read.
export async function runMain(argv, env = process.env) {
  const stdout = [];
  const stderr = [];
  const status = await main(argv, {
    env,
    log: (line) => stdout.push(line),
    warn: (line) => stderr.push(line),
  });
  return { status, stdout: asText(stdout), stderr: asText(stderr) };
}
