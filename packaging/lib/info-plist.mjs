// Contents/Info.plist of the bundle, rendered as Apple's XML property list.

import { DISPLAY_NAME, EXECUTABLE_NAME, ICON_FILE } from './layout.mjs';

// macOS asks the user before the launcher touches these folders and shows
// these texts as the reason.
const DESKTOP_USAGE = 'Tavrin Ruziz puts a shortcut to itself on your Desktop when you ask it to.';
const DOWNLOADS_USAGE = 'Tavrin Ruziz copies itself from Downloads into your Applications folder when you ask it to.';

export function xmlEscape(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;',
  })[c]);
}

export function renderInfoPlist({ identifier, version, minMacos, icon, category, copyright }) {
  const str = (key, value) =>
    `\t<key>${xmlEscape(key)}</key>\n\t<string>${xmlEscape(value)}</string>\n`;
  const optional = (key, value) => (value === undefined ? '' : str(key, value));
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" ' +
    '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    '<plist version="1.0">\n<dict>\n' +
    str('CFBundleDevelopmentRegion', 'en') +
    str('CFBundleDisplayName', DISPLAY_NAME) +
    str('CFBundleExecutable', EXECUTABLE_NAME) +
    optional('CFBundleIconFile', icon === undefined ? undefined : ICON_FILE) +
    str('CFBundleIdentifier', identifier) +
    str('CFBundleInfoDictionaryVersion', '6.0') +
    str('CFBundleName', DISPLAY_NAME) +
    str('CFBundlePackageType', 'APPL') +
    str('CFBundleShortVersionString', version) +
    str('CFBundleVersion', version) +
    optional('LSApplicationCategoryType', category) +
    '\t<key>LSArchitecturePriority</key>\n\t<array>\n\t\t<string>arm64</string>\n\t</array>\n' +
    str('LSMinimumSystemVersion', minMacos) +
    str('NSDesktopFolderUsageDescription', DESKTOP_USAGE) +
    str('NSDownloadsFolderUsageDescription', DOWNLOADS_USAGE) +
    optional('NSHumanReadableCopyright', copyright) +
    '</dict>\n</plist>\n';
}
