// Worker threads that deflate pieces (deflate.mjs) on every core. The
// pieces travel in slots of memory shared with the workers, a fixed number
// of them allocated once: what the pool holds is bounded, however much
// passes through it. A job goes to the first idle worker; its answer comes
// back to its own promise, so the caller keeps the order. The workers end
// with close(), or with the process.

import { Worker } from 'node:worker_threads';

import { deflateModule, PIECE } from './deflate.mjs';

const WORKER = new URL('./deflate-worker.mjs', import.meta.url);

export class DeflatePool {
  #workers = [];
  #idle = [];
  #queue = [];
  #waiting = new Map(); // worker -> its job's { resolve, reject }
  #free = [];
  #wanting = []; // resolves of acquire() calls waiting for a slot
  #failure = null;

  // `capacity`: the most one piece can take deflated (Deflater.capacity).
  constructor({ workers, level, slots, capacity }) {
    // A slot: a piece and one more byte (the read that finds the end), and
    // its deflated bytes.
    this.inputs = Array.from({ length: slots }, () => new Uint8Array(new SharedArrayBuffer(PIECE + 1)));
    this.outputs = Array.from({ length: slots }, () => new Uint8Array(new SharedArrayBuffer(capacity)));
    this.#free = this.inputs.map((_, i) => i);
    const module = deflateModule();
    for (let i = 0; i < workers; ++i) {
      const worker = new Worker(WORKER, { workerData: { module, level, inputs: this.inputs, outputs: this.outputs } });
      worker.on('message', (length) => this.#settle(worker, length));
      worker.on('error', (err) => this.#fail(err));
      worker.on('exit', (code) => { if (code !== 0) this.#fail(new Error(`a compressing thread ended with status ${code}`)); });
      this.#workers.push(worker);
      this.#idle.push(worker);
    }
  }

  // A free slot's number, once there is one.
  acquire() {
    if (this.#failure) return Promise.reject(this.#failure);
    if (this.#free.length > 0) return Promise.resolve(this.#free.pop());
    return new Promise((resolve, reject) => { this.#wanting.push({ resolve, reject }); });
  }

  release(slot) {
    const next = this.#wanting.shift();
    if (next) next.resolve(slot);
    else this.#free.push(slot);
  }

  // The first `length` bytes of inputs[slot] deflated into outputs[slot],
  // as Deflater.deflateInto does; the deflated length.
  deflate(slot, length, last) {
    if (this.#failure) return Promise.reject(this.#failure);
    return new Promise((resolve, reject) => {
      this.#queue.push({ job: { slot, length, last }, resolve, reject });
      this.#next();
    });
  }

  #next() {
    while (this.#idle.length > 0 && this.#queue.length > 0) {
      const worker = this.#idle.pop();
      const job = this.#queue.shift();
      this.#waiting.set(worker, job);
      worker.postMessage(job.job);
    }
  }

  #settle(worker, length) {
    const job = this.#waiting.get(worker);
    this.#waiting.delete(worker);
    this.#idle.push(worker);
    job?.resolve(length);
    this.#next();
  }

  #fail(err) {
    this.#failure ??= err;
    for (const job of [...this.#waiting.values(), ...this.#queue, ...this.#wanting]) job.reject(this.#failure);
    this.#waiting.clear();
    this.#queue = [];
    this.#wanting = [];
  }

  async close() {
    this.#fail(new Error('the compressing threads were closed'));
    await Promise.all(this.#workers.map((w) => w.terminate()));
  }
}
