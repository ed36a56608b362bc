// The packages a JavaScript file names: every string of its code whose text
// is a package name or a path into a package, as Node.js would take it
// ("sharp", "@img/sharp-darwin-arm64/sharp.node", "esbuild/bin/esbuild"), or
// a path through a node_modules folder ("../node_modules/esbuild/bin/esbuild",
// "node_modules/.bin/tsc"). A require or import of a fixed name is one such
// string; so is a name handed to a loader or a program started by name
// (pino's transport "pino-pretty", spawn("esbuild")). A string inside a
// comment or inside another string (eval('import("x")')) names nothing, and
// neither does a name computed at run time, which no reading can see.
//
// Reading every string of a large package exactly takes a tokenizer, so a
// quick pass over the text finds every name that could be meant first
// (roughMentions); only a file that could name a package still in question
// is read token by token (exactMentions).

import { builtinModules } from 'node:module';

import * as acorn from 'acorn';

// Node.js takes these bare names for its own modules, never for a package
// of the same name ("events", "buffer" and "util" are browser stand-ins).
const BUILTIN = new Set(builtinModules);

const SEGMENT = /^[a-z0-9~-][\w.~-]*$/i;

function packageName(text) {
  const parts = text.split('/');
  const name = parts[0].startsWith('@') ? parts.slice(0, 2).join('/') : parts[0];
  const segments = name.startsWith('@') ? [name.slice(1, name.indexOf('/')), name.slice(name.indexOf('/') + 1)] : [name];
  return segments.every((s) => SEGMENT.test(s)) && (!name.startsWith('@') || parts.length >= 2) ? name : null;
}

// Adds to `into` ({ names, bins }) what one string's text names.
export function mentionsInString(text, into) {
  if (text.length === 0 || text.length > 4096) return;
  if (!text.startsWith('node:') && !BUILTIN.has(text)) {
    const name = packageName(text);
    // "node_modules/x" is a path, read below.
    if (name !== null && name !== 'node_modules') into.names.add(name);
  }
  for (const m of text.matchAll(/(?:^|[/\\])node_modules[/\\](@[^/\\]+[/\\][^/\\]+|[^/\\]+)/g)) {
    if (m[1] === '.bin') continue;
    const name = packageName(m[1].replace(/\\/g, '/'));
    if (name !== null) into.names.add(name);
  }
  for (const m of text.matchAll(/(?:^|[/\\])\.bin[/\\]([\w.~-]+)/g)) into.bins.add(m[1]);
}

const empty = () => ({ names: new Set(), bins: new Set() });

// A superset of what the file names, from its text alone: the start of
// every quoted text, every node_modules/NAME and .bin/NAME.
export function roughMentions(text) {
  const found = empty();
  for (const m of text.matchAll(/['"`](@[\w.~-]+\/[\w.~-]+|[\w~-][\w.~-]*)(?=[/'"`])/g)) found.names.add(m[1]);
  // Rare words: a search for them is quicker than the expressions.
  if (text.includes('node_modules')) {
    for (const m of text.matchAll(/node_modules[/\\](@[\w.~-]+[/\\][\w.~-]+|[\w~-][\w.~-]*)/g)) {
      found.names.add(m[1].replace(/\\/g, '/'));
    }
  }
  if (text.includes('.bin')) for (const m of text.matchAll(/\.bin[/\\]([\w.~-]+)/g)) found.bins.add(m[1]);
  return found;
}

// Past this size a file's rough mentions stand (a bundle of a whole
// program, say): telling its strings apart would take longer than it is
// worth.
export const READ_AT_MOST = 16 * 1024 * 1024;

// What the file's strings name, or null when acorn's tokenizer cannot read
// it (a syntax error, JSX, some TypeScript): then only the rough mentions
// can be had. The tokenizer alone, not the whole parser, for speed: it
// tells a regular expression from a division as the parser does, from the
// tokens before it.
export function exactMentions(text) {
  if (text.length > READ_AT_MOST) return null;
  const found = empty();
  try {
    for (const token of acorn.tokenizer(text, { ecmaVersion: 'latest', allowHashBang: true })) {
      const kind = token.type.label;
      if ((kind === 'string' || kind === 'template') && typeof token.value === 'string') mentionsInString(token.value, found);
    }
  } catch (err) {
    if (err instanceof SyntaxError) return null;
    throw err;
  }
  return found;
}

// Whether the file loads a module by a name computed at run time:
// require(x), import(`./${x}`), not require('x'). A hint only: it reads
// the text, comments too.
export function loadsComputedNames(text) {
  return /(?<![\w$.])(?:require|import)\s*\(\s*(?:[^\s'"`)]|`[^`]*\$\{)/.test(text);
}
