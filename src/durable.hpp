// Making what the launcher wrote survive a power cut, in the order that keeps
// every state on disk a sound one: a copy before the name that publishes it,
// a link before the choice file that records it.
#pragma once

#include <functional>
#include <string>

#include "error.hpp"

namespace tavrin {

// How far a flush goes.
enum class Flush {
    // Nothing written afterwards reaches the medium before it (on Linux it is
    // on the medium already).
    Ordered,
    // On the medium when the call returns.
    ToMedium,
};

// Flushes the file or folder at `path` (following a symbolic link, as the
// write that made it did): its data, size and entries. Failures:
// "open PATH: REASON", "fsync PATH: REASON".
Error flushPath(const std::string& path, Flush how);

// To be called on a folder freshly opened, before the tree is written into
// it: takes in the write-back failures of other files of its file system
// that nobody was told of, so that makeTreeDurable() through the same
// descriptor reports only failures of the tree's own writes.
void collectEarlierWriteBackFailures(int folderFd);

// Makes the tree in the folder open at `folderFd`, named `path` in messages,
// and the folder itself durable and ordered before anything written
// afterwards: every regular file's data and size, every symbolic link, every
// folder's entries. Where the system flushes a whole file system in one call
// that is done; otherwise each item is flushed, deepest first, then the
// folder with a barrier. Failures: "syncfs", "fsync", "open" or "readdir",
// the path of the item, the reason.
Error makeTreeDurable(int folderFd, const std::string& path);

// One item of a tree walk.
struct TreeItem {
    enum Kind { File, Folder, Link } kind;
    int fd;                  // open on the item; -1 for a link
    int parentFd;            // the folder that holds it; -1 for the walk's root
    const char* name;        // its name in that folder
    const std::string& path; // for messages
};

// Calls `visit` for every regular file, symbolic link and folder in the
// folder open at `folderFd` and then for that folder itself, each folder
// after everything in it. Links are reported, never followed; other kinds of
// item are passed over. Everything is opened relative to an open folder, so
// a link swapped in during the walk leads nowhere. `visit` returns 0 or an
// errno value; the first failure ends the walk as "fsync PATH: REASON".
Error walkDeepestFirst(int folderFd, const std::string& path,
                       const std::function<int(const TreeItem&)>& visit);

} // namespace tavrin
