export { READY_FILE_ENV, reportReady, reportError } from './index.js';

import * as ready from './index.js';
export default ready;
