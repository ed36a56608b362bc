// ES module entry: the same functions as the CommonJS one, so an app that
// mixes require and import shares one module.
import ready from './index.js';

export const { reportReady, reportError, READY_FILE_ENV } = ready;
export default ready;
