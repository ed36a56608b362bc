// Removing a tree relative to open folder descriptors, so that a symbolic
// link swapped in during the walk is never followed.
#pragma once

#include <string>

#include "error.hpp"

namespace tavrin {

// Removes `path` and everything in it without following any symbolic link in
// it; a link at `path` itself is removed as a link. A folder in the tree that
// lacks its owner's read, write or search permission gets it first, so a tree
// that the user owns is always removed; nothing outside the tree is touched.
// Best effort: the walk goes on past a failure, and the first one is returned
// ("unlink PATH: REASON", "rmdir", "open", "readdir") with the path of the
// item that failed.
Error removeTree(const std::string& path);

} // namespace tavrin
