// The name of a release zip, which says the app, its version and the Macs it
// is for: Tavrin-Ruziz-1.2.3-macos-arm64.zip, -macos-x64.zip or
// -macos-universal.zip. The release and its docs name it through this alone.

import { DISPLAY_NAME } from '../bundle/layout.mjs';
import { usageError } from '../shared/errors.mjs';

// `version` as given (a prerelease tag stays: 1.2.3-beta.1), `target` the
// release's (lib/shared/target.mjs). A version that could not stand in a
// file name (a "/", a space, a leading ".") is refused.
export function releaseZipName(version, target) {
  if (!/^[0-9A-Za-z][0-9A-Za-z.+-]*$/.test(version)) {
    throw usageError(`the version "${version}" cannot name a file: letters, digits, ".", "+" and "-" only`);
  }
  return `${DISPLAY_NAME.replaceAll(' ', '-')}-${version}-macos-${target.arch}.zip`;
}
