// Worker threads that read a zip's entries side by side (read-worker.mjs),
// for the release check: every core inflates and hashes. Each worker reads
// the zip file itself; what comes back is only what the check keeps, so the
// memory stays bounded with any number of workers. What a read finds does
// not depend on which worker did it, nor on the order they finish in: the
// answers are keyed by entry, and of the entries a read refuses the first
// in the zip's order is the one reported.

import * as os from 'node:os';
import { Worker } from 'node:worker_threads';

import { ZipError } from '../bundle/zip-format.mjs';
import { unpackAnswers } from './entry-reader.mjs';

// Workers beyond this add threads, not speed: a zip's largest entry bounds it.
const MOST_WORKERS = 8;
// Small entries go to a worker together, up to these.
const BATCH_ENTRIES = 64;
const BATCH_BYTES = 8 * 2 ** 20;
// A thread that inflates a large entry leaves up to some 64 MB of spent
// pieces for the collector at a time: only so many are read at once, so
// that the peak does not grow with the number of cores.
const LARGE = 64 * 2 ** 20;
const MOST_LARGE = 2;

export const defaultWorkers = () => Math.max(1, Math.min(MOST_WORKERS, os.availableParallelism?.() ?? os.cpus().length));

export class ReadPool {
  // `count` workers on the zip file `file`.
  constructor(file, count) {
    this.workers = Array.from({ length: count }, () => new Worker(new URL('./read-worker.mjs', import.meta.url), {
      workerData: { file },
    }));
    this.next = 0;
  }

  // Sends `reads` to one worker; resolves with its answers.
  ask(worker, reads) {
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      const done = () => {
        worker.off('message', onMessage);
        worker.off('error', onError);
        worker.off('exit', onExit);
      };
      const onMessage = (message) => {
        if (message.id !== id) return;
        done();
        if (message.failure !== undefined) reject(new Error(`a reading thread failed: ${message.failure}`));
        else resolve(message.answers);
      };
      const onError = (err) => {
        done();
        reject(err);
      };
      const onExit = (code) => {
        done();
        reject(new Error(`a reading thread stopped (exit status ${code})`));
      };
      worker.on('message', onMessage);
      worker.on('error', onError);
      worker.on('exit', onExit);
      worker.postMessage({ id, reads });
    });
  }

  // Reads every { entry, job } of `reads`: { results (Map from entry index
  // to { data, digests }), error (the ZipError of the first entry in the
  // zip's order that was refused, or null) }. Once an entry is refused,
  // entries after it in the zip are no longer read.
  async read(reads) {
    // The largest first, so that no worker starts a large one last.
    const bySize = (a, b) => b.entry.size - a.entry.size || a.entry.index - b.entry.index;
    const larges = reads.filter((r) => r.entry.size >= LARGE).sort(bySize);
    const smalls = reads.filter((r) => r.entry.size < LARGE).sort(bySize);
    let nextLarge = 0;
    let nextSmall = 0;
    const results = new Map();
    let first = null;
    let large = 0;
    const waiting = [];
    const wake = () => {
      for (const resolve of waiting.splice(0)) resolve();
    };
    // Past the first refused entry, nothing is read.
    const wanted = (read) => first === null || read.entry.index < first.index;
    // The next batch for a worker: one large entry, or small ones together;
    // null when none is left, undefined when only large ones are, which
    // must wait for one to end.
    const take = () => {
      while (nextLarge < larges.length && !wanted(larges[nextLarge])) ++nextLarge;
      if (nextLarge < larges.length && large < MOST_LARGE) {
        ++large;
        return [larges[nextLarge++]];
      }
      const batch = [];
      let bytes = 0;
      while (nextSmall < smalls.length && batch.length < BATCH_ENTRIES && (batch.length === 0 || bytes < BATCH_BYTES)) {
        const read = smalls[nextSmall++];
        if (!wanted(read)) continue;
        batch.push(read);
        bytes += read.entry.size;
      }
      if (batch.length > 0) return batch;
      return nextLarge < larges.length ? undefined : null;
    };
    await Promise.all(this.workers.map(async (worker) => {
      for (;;) {
        const batch = take();
        if (batch === null) {
          wake();
          return;
        }
        if (batch === undefined) {
          await new Promise((resolve) => { waiting.push(resolve); });
          continue;
        }
        const answers = unpackAnswers(await this.ask(worker, batch), new Map(batch.map((r) => [r.entry.index, r.entry.size])));
        if (batch[0].entry.size >= LARGE) --large;
        wake();
        for (const answer of answers) {
          if (answer.error === undefined) results.set(answer.index, answer.result);
          else if (first === null || answer.index < first.index) first = answer;
        }
      }
    }));
    return { results, error: first === null ? null : new ZipError(first.error) };
  }

  async close() {
    await Promise.all(this.workers.map((w) => w.terminate()));
  }
}
