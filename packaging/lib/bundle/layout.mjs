// Names and places inside the bundle, shared by the builder's modules, and the
// one kind of refusal they raise.

export const BUNDLE_NAME = 'Tavrin Ruziz.app';
export const DISPLAY_NAME = 'Tavrin Ruziz';
export const EXECUTABLE_NAME = 'Tavrin Ruziz';
export const STAMP_PATH = 'Contents/Resources/ruziz-build.json';
export const ICON_FILE = 'AppIcon';
export const RUNTIME_PATH = 'Contents/Resources/runtime/node';
export const LAUNCHER_PATH = `Contents/MacOS/${EXECUTABLE_NAME}`;

// A refusal carries the exit status: 2 for bad usage, 1 for bad input.
export class Refusal extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}
export const usageError = (message) => new Refusal(message, 2);
export const inputError = (message) => new Refusal(message, 1);
