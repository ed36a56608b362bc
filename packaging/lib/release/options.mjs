// The release's command line, parsed once into frozen options. Pure: only
// the arguments are read here; what needs a file or the environment (the
// app folder, the identity, the key, the version in package.json) is the
// plan's (plan.mjs). Paths stay as given, relative to the caller's folder.

import { parseArgs } from 'node:util';

import { usageError } from '../shared/errors.mjs';
import { ARCHS } from '../shared/target.mjs';

// Every flag, and what its value is when one is missing ("--app needs a
// folder"). The notary's flags are passed to its settings as they are.
const FLAGS = {
  app: { type: 'string', needs: 'a folder' },
  arch: { type: 'string', needs: `one of ${ARCHS.join(', ')}` },
  version: { type: 'string', needs: 'X.Y.Z' },
  dist: { type: 'string', needs: 'a folder' },
  icon: { type: 'string', needs: 'a file' },
  exclude: { type: 'string', multiple: true, needs: 'a pattern' },
  'min-macos': { type: 'string', needs: 'a version such as 14.0' },
  'allow-eol-runtime': { type: 'boolean' },
  'developer-id': { type: 'string', needs: 'a file' },
  'developer-id-password-file': { type: 'string', needs: 'a file' },
  'timestamp-url': { type: 'string', needs: 'a URL' },
  'trust-root': { type: 'string', multiple: true, needs: 'a PEM file' },
  notarize: { type: 'boolean' },
  'notary-submission': { type: 'string', needs: 'a submission ID' },
  'notary-key': { type: 'string', needs: 'a .p8 file' },
  'notary-key-id': { type: 'string', needs: 'a value' },
  'notary-issuer': { type: 'string', needs: 'a value' },
  'notary-timeout': { type: 'string', needs: 'a value' },
  'staple-timeout': { type: 'string', needs: 'a value' },
  'notary-poll': { type: 'string', needs: 'a value' },
  'notary-url': { type: 'string', needs: 'a value' },
  'notary-storage-url': { type: 'string', needs: 'a value' },
  'ticket-url': { type: 'string', needs: 'a value' },
  help: { type: 'boolean', short: 'h' },
};
// What only --notarize uses; given without it, they are a mistake.
const NOTARY_FLAGS = new Set(['notary-key', 'notary-key-id', 'notary-issuer', 'notary-timeout', 'staple-timeout',
  'notary-poll', 'notary-url', 'notary-storage-url', 'ticket-url']);

// A word as a POSIX shell reads it back.
export const shellWord = (w) => (/^[\w@%+=:,./-]+$/.test(w) ? w : `'${w.replace(/'/g, `'\\''`)}'`);

// The options of `argv`; `command` is how the release was called (the
// words before the arguments), for the command that goes on from a
// submission. Throws a UsageError naming the first flag it cannot take.
export function parseReleaseOptions(argv, { command = ['scripts/release'] } = {}) {
  const spec = Object.fromEntries(Object.entries(FLAGS).map(([name, { needs: _, ...rest }]) => [name, rest]));
  // Not strict: each mistake is named here, in the release's own words.
  const { tokens } = parseArgs({ args: argv, options: spec, strict: false, allowPositionals: true, tokens: true });
  const values = {};
  const notaryGiven = [];
  for (const token of tokens) {
    if (token.kind === 'option-terminator') throw usageError('unknown argument -- (see --help)');
    if (token.kind === 'positional') throw usageError(`unknown argument ${token.value} (see --help)`);
    if (!Object.hasOwn(FLAGS, token.name)) throw usageError(`unknown argument ${argv[token.index]} (see --help)`);
    const flag = FLAGS[token.name];
    if (token.name === 'help') return Object.freeze({ help: true });
    if (flag.type === 'boolean') {
      if (token.value !== undefined) throw usageError(`${token.rawName} takes no value`);
      values[token.name] = true;
      continue;
    }
    if (token.value === undefined || token.value === '') throw usageError(`${token.rawName} needs ${flag.needs}`);
    if (flag.multiple) (values[token.name] ??= []).push(token.value);
    else values[token.name] = token.value;
    if (NOTARY_FLAGS.has(token.name)) notaryGiven.push(token.rawName);
  }
  if (values.arch !== undefined && !ARCHS.includes(values.arch)) {
    throw usageError(`--arch must be one of ${ARCHS.join(', ')}, not "${values.arch}"`);
  }
  return Object.freeze({
    help: false,
    app: values.app,
    // As given: the plan reads the app's package.json for the rest.
    arch: values.arch,
    version: values.version,
    dist: values.dist,
    icon: values.icon,
    exclude: Object.freeze(values.exclude ?? []),
    minMacos: values['min-macos'],
    allowEolRuntime: values['allow-eol-runtime'] === true,
    developerId: Object.freeze({
      file: values['developer-id'],
      passwordFile: values['developer-id-password-file'],
      timestampUrl: values['timestamp-url'],
      trustRoots: Object.freeze(values['trust-root'] ?? []),
    }),
    // --notary-submission goes on from a submission, which is notarizing.
    notarize: values.notarize === true || values['notary-submission'] !== undefined,
    submission: values['notary-submission'],
    // The notary's flags by name, as its settings read them, and in the
    // order given.
    notary: Object.freeze(Object.fromEntries([...NOTARY_FLAGS].filter((n) => n in values).map((n) => [n, values[n]]))),
    notaryGiven: Object.freeze(notaryGiven),
    resume: resumeCommand(command, argv),
  });
}

// The command that goes on from a submission: this one, without any
// --notary-submission, which gets the submission's ID through {id}.
function resumeCommand(command, argv) {
  const words = [...command];
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--notary-submission') ++i;
    else if (!argv[i].startsWith('--notary-submission=')) words.push(argv[i]);
  }
  return `${words.map(shellWord).join(' ')} --notary-submission {id}`;
}
