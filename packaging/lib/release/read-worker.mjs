// A worker thread of read-pool.mjs: reads the entries it is sent from the
// zip file it was started on and answers with what the check takes of each
// (entry-reader.mjs), or the ZipError that refused it.

import { parentPort, workerData } from 'node:worker_threads';

import { fileSource } from '../bundle/zip-read.mjs';
import { ZipError } from '../bundle/zip-format.mjs';
import { packAnswers, readEntryStreamed } from './entry-reader.mjs';

const source = fileSource(workerData.file);

parentPort.on('message', async ({ id, reads }) => {
  const answers = [];
  try {
    for (const { entry, job } of reads) {
      try {
        answers.push({ index: entry.index, result: await readEntryStreamed(source, entry, job) });
      } catch (err) {
        if (!(err instanceof ZipError)) throw err;
        answers.push({ index: entry.index, error: err.message });
      }
    }
    parentPort.postMessage({ id, answers: packAnswers(answers) });
  } catch (err) {
    parentPort.postMessage({ id, failure: err.stack ?? String(err) });
  }
});
