/** Name of the variable through which the launcher names the status file. */
export declare const READY_FILE_ENV: 'TAVRIN_DESKTOP_READY_FILE';

/**
 * Tells the launcher that the application is ready.
 *
 * Warns on standard error when the working folder lies inside the app
 * bundle, where an app must never write.
 *
 * @returns true when the report was written; false when no launcher listens
 * (the app was started by hand, or the launcher has already finished) or the
 * report could not be written (then one line on standard error says why).
 * Never throws.
 */
export declare function reportReady(): boolean;

/**
 * Tells the launcher that the application could not start; the launcher shows
 * `message` to the user. An Error gives its message; an empty or missing
 * message gives "unknown error".
 *
 * @returns as for reportReady. Never throws.
 */
export declare function reportError(message?: unknown): boolean;
