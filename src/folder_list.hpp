// Reading a folder's names through an open descriptor, for the walks that
// remove or flush a tree without following links.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace tavrin {

struct FolderEntry {
    std::string name;
    bool folder; // a folder itself, not a link to one
};

// Every name in the folder open at `dirfd` but "." and "..", read to the end
// before the caller changes anything: deleting while reading lets some file
// systems skip entries. `dirfd` stays open and usable for openat(), and a
// second listing starts from the top again. Failures: "open", "lseek" or
// "readdir", `path`, the reason.
Result<std::vector<FolderEntry>> listFolder(int dirfd, const std::string& path);

// Between a walk's look at an item (its listing, its lstat) and the open of
// it, anyone may swap the item for a link or for another item, and the walk
// must notice. A test sets this to make the swap exactly there; it is called
// with the item's path. The launcher leaves it null.
inline void (*testHookBeforeOpen)(const std::string& path) = nullptr;

} // namespace tavrin
