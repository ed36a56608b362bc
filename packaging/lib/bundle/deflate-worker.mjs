// One compressing thread of deflate-pool.mjs: deflates the piece in a
// shared slot into the slot's output and answers with its length.

import { parentPort, workerData } from 'node:worker_threads';

import { Deflater } from './deflate.mjs';

const { module, level, inputs, outputs } = workerData;
const deflater = new Deflater(level, module);
parentPort.on('message', ({ slot, length, last }) => {
  parentPort.postMessage(deflater.deflateInto(inputs[slot].subarray(0, length), last, outputs[slot]));
});
