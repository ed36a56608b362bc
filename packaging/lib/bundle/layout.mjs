// Names and places inside the bundle, shared by the builder's modules.

export const BUNDLE_NAME = 'Tavrin Ruziz.app';
export const DISPLAY_NAME = 'Tavrin Ruziz';
export const EXECUTABLE_NAME = 'Tavrin Ruziz';
export const STAMP_PATH = 'Contents/Resources/ruziz-build.json';
export const ICON_FILE = 'AppIcon';
export const RUNTIME_PATH = 'Contents/Resources/runtime/node';
export const LAUNCHER_PATH = `Contents/MacOS/${EXECUTABLE_NAME}`;

// The builder makes the bundle in a folder of this prefix beside the
// output and renames it into place; one left behind is a killed build's.
export const STAGING_PREFIX = '.tavrin-bundle-';

// The launcher starts the app in a new session, which macOS honours from
// 10.15 on; arm64 Macs start at 11.0. Without --min-macos the bundle promises
// what its launcher and runtime need (lib/inputs.mjs), never less than this.
export const OLDEST_MACOS = '11.0';

