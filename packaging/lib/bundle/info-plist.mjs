// Contents/Info.plist of the bundle, rendered as Apple's XML property list.

import { DISPLAY_NAME, EXECUTABLE_NAME, ICON_FILE } from './layout.mjs';
import { renderPlist } from './plist.mjs';

// macOS asks the user before the launcher touches these folders and shows
// these texts as the reason.
const DESKTOP_USAGE = 'Tavrin Ruziz puts a shortcut to itself on your Desktop when you ask it to.';
const DOWNLOADS_USAGE = 'Tavrin Ruziz copies itself from Downloads into your Applications folder when you ask it to.';

// Keys in sorted order; optional ones only when given. `architectures` are
// the Mach-O architectures of the bundle's target, the one a Mac should
// prefer first (LSArchitecturePriority): Apple silicon runs arm64 natively
// where both are there. A bundle for no Mac (Linux) has none.
export function renderInfoPlist({ identifier, version, minMacos, icon, category, copyright, architectures = [] }) {
  const keys = {
    CFBundleDevelopmentRegion: 'en',
    CFBundleDisplayName: DISPLAY_NAME,
    CFBundleExecutable: EXECUTABLE_NAME,
    CFBundleIconFile: icon === undefined ? undefined : ICON_FILE,
    CFBundleIdentifier: identifier,
    CFBundleInfoDictionaryVersion: '6.0',
    CFBundleName: DISPLAY_NAME,
    CFBundlePackageType: 'APPL',
    CFBundleShortVersionString: version,
    CFBundleVersion: version,
    LSApplicationCategoryType: category,
    LSArchitecturePriority: architectures.length === 0 ? undefined : [...architectures],
    LSMinimumSystemVersion: minMacos,
    NSDesktopFolderUsageDescription: DESKTOP_USAGE,
    NSDownloadsFolderUsageDescription: DOWNLOADS_USAGE,
    NSHumanReadableCopyright: copyright,
  };
  return renderPlist(Object.fromEntries(Object.entries(keys).filter(([, value]) => value !== undefined)));
}
