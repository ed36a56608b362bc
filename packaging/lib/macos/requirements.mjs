// Code requirements: the text of a designated requirement compiled to the
// binary form that a code signature carries in special slot 2, for the
// subset of the language that codesign writes and that signing with a
// Developer ID needs. The binary form is a prefix expression of big-endian
// 32-bit opcodes; strings and OIDs are a length, the bytes and zero padding
// to 4 bytes.
//
// A chain of "and" (or "or") is nested to the right, as codesign nests the
// designated requirements it writes: `a and b and c` is and(a, and(b, c)).
// macOS evaluates either nesting alike; this one gives codesign's bytes.

import { CSMAGIC_REQUIREMENTS, superBlob } from './code-signature.mjs';

export const CSMAGIC_REQUIREMENT = 0xfade0c00;
export const DESIGNATED_REQUIREMENT = 3;
const EXPR_FORM = 1;

const OP = {
  false: 0, true: 1, ident: 2, appleAnchor: 3, anchorHash: 4, and: 6, or: 7, cdhash: 8, not: 9,
  infoKeyField: 10, certField: 11, certGeneric: 14, appleGenericAnchor: 15, entitlementField: 16,
  certPolicy: 17, notarized: 21,
};
const MATCH = {
  exists: 0, equal: 1, contains: 2, beginsWith: 3, endsWith: 4, lessThan: 5, greaterThan: 6,
  lessEqual: 7, greaterEqual: 8, absent: 14,
};
const LEAF = 0;
const ANCHOR = -1;

export class RequirementError extends Error {}

// The designated requirement codesign writes for a Developer ID signature.
export function developerIdRequirement(identifier, teamId) {
  return `identifier ${quote(identifier)} and anchor apple generic and ` +
    'certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and ' +
    'certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and ' +
    `certificate leaf[subject.OU] = ${quote(teamId)}`;
}

// The identifier and team ID of a requirement in the form
// developerIdRequirement writes (as codesign writes a Developer ID signed
// program's designated requirement into the seal of the code that holds
// it), or null for any other text.
export function readDeveloperIdRequirement(text) {
  const value = String.raw`("(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_.-]*)`;
  const m = new RegExp(`^identifier ${value} and anchor apple generic and .* = ${value}$`).exec(String(text));
  if (m === null) return null;
  const unquote = (v) => (v.startsWith('"') ? v.slice(1, -1).replace(/\\(.)/g, '$1') : v);
  const found = { identifier: unquote(m[1]), teamId: unquote(m[2]) };
  return developerIdRequirement(found.identifier, found.teamId) === text ? found : null;
}

// Apple's writer quotes what is not a plain word.
function quote(text) {
  return /^[A-Za-z_][A-Za-z0-9_.-]*$/.test(text) ? text : `"${text.replace(/["\\]/g, '\\$&')}"`;
}

// Words, quoted strings, H"hex", punctuation; comments dropped.
function tokenize(text) {
  const tokens = [];
  const re = /\s+|\/\*[\s\S]*?\*\/|\/\/[^\n]*|H"([0-9A-Fa-f]*)"|"((?:[^"\\]|\\.)*)"|(<=|>=|==|=>|[()[\]=<>!*~])|([A-Za-z0-9_.\-/:@]+)/y;
  let at = 0;
  while (at < text.length) {
    re.lastIndex = at;
    const m = re.exec(text);
    if (m === null) throw new RequirementError(`unexpected "${text.slice(at, at + 10)}" at offset ${at}`);
    at = re.lastIndex;
    if (m[1] !== undefined) tokens.push({ kind: 'hash', value: Buffer.from(m[1], 'hex') });
    else if (m[2] !== undefined) tokens.push({ kind: 'string', value: m[2].replace(/\\(.)/g, '$1') });
    else if (m[3] !== undefined) tokens.push({ kind: 'punct', value: m[3] });
    else if (m[4] !== undefined) tokens.push({ kind: 'word', value: m[4] });
  }
  return tokens;
}

// A DER object identifier's content bytes from its dotted text.
function oidBytes(text) {
  const arcs = text.split('.');
  if (arcs.length < 2 || arcs.some((a) => !/^\d+$/.test(a))) throw new RequirementError(`"${text}" is not an OID`);
  const nums = arcs.map(BigInt);
  const out = [];
  const base128 = (n) => {
    const groups = [Number(n & 0x7fn)];
    for (n >>= 7n; n > 0n; n >>= 7n) groups.unshift(Number(n & 0x7fn) | 0x80);
    out.push(...groups);
  };
  base128(nums[0] * 40n + nums[1]);
  nums.slice(2).forEach(base128);
  return Buffer.from(out);
}

class Writer {
  constructor() { this.parts = []; }
  int(n) {
    const b = Buffer.alloc(4);
    b.writeInt32BE(n);
    this.parts.push(b);
  }
  data(bytes) {
    const buf = Buffer.from(bytes);
    this.int(buf.length);
    this.parts.push(buf, Buffer.alloc((4 - (buf.length % 4)) % 4));
  }
}

// Each parse step returns the code that writes its part of the expression.
class Parser {
  constructor(text) {
    this.tokens = tokenize(text);
    this.at = 0;
  }
  peek(offset = 0) { return this.tokens[this.at + offset]; }
  isWord(value, offset = 0) {
    const t = this.peek(offset);
    return t !== undefined && t.kind === 'word' && t.value === value;
  }
  isPunct(value) {
    const t = this.peek();
    return t !== undefined && t.kind === 'punct' && t.value === value;
  }
  next(what) {
    const t = this.tokens[this.at++];
    if (t === undefined) throw new RequirementError(`the requirement ends where ${what} should follow`);
    return t;
  }
  expect(kind, value) {
    const t = this.next(`"${value}"`);
    if (t.kind !== kind || t.value !== value) throw new RequirementError(`expected "${value}", found "${t.value}"`);
  }
  string(what) {
    const t = this.next(what);
    if (t.kind !== 'word' && t.kind !== 'string') throw new RequirementError(`expected ${what}, found "${t.value}"`);
    return t.value;
  }
  // a WORD b WORD c as op(a, op(b, c)).
  chain(word, op, operand) {
    const operands = [operand()];
    while (this.isWord(word)) {
      ++this.at;
      operands.push(operand());
    }
    return operands.reduceRight((rest, first) => (w) => {
      w.int(op);
      first(w);
      rest(w);
    });
  }
  expr() {
    return this.chain('or', OP.or, () => this.term());
  }
  term() {
    return this.chain('and', OP.and, () => this.primary());
  }
  primary() {
    const op = (code) => (w) => w.int(code);
    if (this.isPunct('(')) {
      ++this.at;
      const inner = this.expr();
      this.expect('punct', ')');
      return inner;
    }
    if (this.isPunct('!')) {
      ++this.at;
      const inner = this.primary();
      return (w) => { w.int(OP.not); inner(w); };
    }
    for (const [words, code] of [[['always', 'true'], OP.true], [['never', 'false'], OP.false],
      [['notarized'], OP.notarized]]) {
      if (words.some((word) => this.isWord(word))) {
        ++this.at;
        return op(code);
      }
    }
    if (this.isWord('identifier')) {
      ++this.at;
      this.optionalEquals();
      const id = Buffer.from(this.string('an identifier'), 'utf8');
      return (w) => { w.int(OP.ident); w.data(id); };
    }
    if (this.isWord('cdhash')) {
      ++this.at;
      this.optionalEquals();
      const hash = this.hash();
      return (w) => { w.int(OP.cdhash); w.data(hash); };
    }
    if (this.isWord('info') || this.isWord('entitlement')) {
      const code = this.next('a key').value === 'info' ? OP.infoKeyField : OP.entitlementField;
      const key = Buffer.from(this.bracketKey(), 'utf8');
      const match = this.match();
      return (w) => { w.int(code); w.data(key); match(w); };
    }
    if (this.isWord('anchor') && this.isWord('apple', 1)) {
      this.at += 2;
      if (!this.isWord('generic')) return op(OP.appleAnchor);
      ++this.at;
      return op(OP.appleGenericAnchor);
    }
    if (this.isWord('anchor') && this.isWord('generic', 1)) {
      this.at += 2;
      this.expect('word', 'apple');
      return op(OP.appleGenericAnchor);
    }
    if (this.isWord('certificate') || this.isWord('cert') || this.isWord('anchor')) {
      const slot = this.next('a certificate').value === 'anchor' ? ANCHOR : this.certSlot();
      return this.certSpec(slot);
    }
    const t = this.peek();
    throw new RequirementError(t === undefined ? 'the requirement ends where a term should follow'
      : `"${t.value}" is not a requirement this compiler knows`);
  }
  optionalEquals() {
    if (this.isPunct('=') || this.isPunct('==')) ++this.at;
  }
  hash() {
    const t = this.next('a hash');
    if (t.kind !== 'hash' || t.value.length !== 20) throw new RequirementError('expected a 20-byte H"hex" hash');
    return t.value;
  }
  certSlot() {
    const t = this.next('a certificate slot');
    if (t.kind === 'word' && t.value === 'leaf') return LEAF;
    if (t.kind === 'word' && (t.value === 'root' || t.value === 'anchor')) return ANCHOR;
    if (t.kind === 'word' && /^-?\d+$/.test(t.value)) return Number(t.value);
    throw new RequirementError(`"${t.value}" is not a certificate slot`);
  }
  bracketKey() {
    this.expect('punct', '[');
    const key = this.string('a key');
    this.expect('punct', ']');
    return key;
  }
  certSpec(slot) {
    if (this.isPunct('=')) {
      ++this.at;
      const hash = this.hash();
      return (w) => { w.int(OP.anchorHash); w.int(slot); w.data(hash); };
    }
    const key = this.bracketKey();
    const prefix = /^(subject|field|extension|policy)\.(.+)$/.exec(key);
    if (prefix === null) throw new RequirementError(`${key}: unrecognized certificate field`);
    const match = this.match();
    if (prefix[1] === 'subject') {
      return (w) => { w.int(OP.certField); w.int(slot); w.data(Buffer.from(key, 'utf8')); match(w); };
    }
    const code = prefix[1] === 'policy' ? OP.certPolicy : OP.certGeneric;
    const oid = oidBytes(prefix[2]);
    return (w) => { w.int(code); w.int(slot); w.data(oid); match(w); };
  }
  match() {
    const with_ = (code, value) => (w) => {
      w.int(code);
      if (value !== undefined) w.data(Buffer.from(value, 'utf8'));
    };
    if (this.isWord('exists')) {
      ++this.at;
      return with_(MATCH.exists);
    }
    if (this.isWord('absent')) {
      ++this.at;
      return with_(MATCH.absent);
    }
    if (this.isPunct('=') || this.isPunct('==')) {
      ++this.at;
      let code = MATCH.equal;
      if (this.isPunct('*')) { ++this.at; code = MATCH.endsWith; }
      const value = this.string('a value');
      if (this.isPunct('*')) { ++this.at; code = code === MATCH.endsWith ? MATCH.contains : MATCH.beginsWith; }
      return with_(code, value);
    }
    const comparisons = { '~': MATCH.contains, '<': MATCH.lessThan, '>': MATCH.greaterThan,
      '<=': MATCH.lessEqual, '>=': MATCH.greaterEqual };
    const p = this.peek();
    if (p?.kind === 'punct' && p.value in comparisons) {
      ++this.at;
      return with_(comparisons[p.value], this.string('a value'));
    }
    return with_(MATCH.exists);
  }
}

// The Requirement blob (magic 0xfade0c00) of one requirement's text.
export function compileRequirement(text) {
  const parser = new Parser(text);
  const write = parser.expr();
  if (parser.at < parser.tokens.length) {
    throw new RequirementError(`"${parser.peek().value}" after the end of the requirement`);
  }
  const out = new Writer();
  write(out);
  const body = Buffer.concat(out.parts);
  const blob = Buffer.alloc(12);
  blob.writeUInt32BE(CSMAGIC_REQUIREMENT, 0);
  blob.writeUInt32BE(12 + body.length, 4);
  blob.writeUInt32BE(EXPR_FORM, 8);
  return Buffer.concat([blob, body]);
}

// The requirement set (magic 0xfade0c01) of [type, Requirement blob] pairs.
export function requirementSet(entries) {
  return superBlob(entries, CSMAGIC_REQUIREMENTS);
}

// The requirement set of a designated requirement given as text.
export function designatedRequirementSet(text) {
  return requirementSet([[DESIGNATED_REQUIREMENT, compileRequirement(text)]]);
}

// The designated Requirement blob of a requirement set, or null.
export function designatedRequirement(set) {
  if (set.length < 12 || set.readUInt32BE(0) !== CSMAGIC_REQUIREMENTS) return null;
  const count = set.readUInt32BE(8);
  for (let i = 0; i < count && 20 + i * 8 <= set.length; ++i) {
    if (set.readUInt32BE(12 + i * 8) !== DESIGNATED_REQUIREMENT) continue;
    const offset = set.readUInt32BE(16 + i * 8);
    if (offset + 8 > set.length) return null;
    return set.subarray(offset, offset + set.readUInt32BE(offset + 4));
  }
  return null;
}
