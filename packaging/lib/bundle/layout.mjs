// Names and places inside the bundle, shared by the builder's modules.

export const BUNDLE_NAME = 'Tavrin Ruziz.app';
export const DISPLAY_NAME = 'Tavrin Ruziz';
export const EXECUTABLE_NAME = 'Tavrin Ruziz';
export const STAMP_PATH = 'Contents/Resources/ruziz-build.json';
export const ICON_FILE = 'AppIcon';
export const RUNTIME_PATH = 'Contents/Resources/runtime/node';
export const LAUNCHER_PATH = `Contents/MacOS/${EXECUTABLE_NAME}`;

