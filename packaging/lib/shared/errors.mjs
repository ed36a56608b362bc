// The refusals library modules throw. They carry what the user reads, one
// line or several, and the exit status a front gives them; the front adds
// its own name to every line.

// A refusal of bad input or a failed step: exit status 1 by default.
export class Refusal extends Error {
  // `lines`: the message as one text or as a list of lines.
  constructor(lines, status = 1) {
    const list = Array.isArray(lines) ? lines : [lines];
    super(list.join('\n'));
    this.lines = list;
    this.status = status;
  }
}

// Bad usage: a flag or value the command cannot take. Exit status 2.
export class UsageError extends Refusal {
  constructor(lines) {
    super(lines, 2);
  }
}

export const usageError = (lines) => new UsageError(lines);
export const inputError = (lines) => new Refusal(lines, 1);
