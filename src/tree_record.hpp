// What a folder tree holds, told by its items' metadata alone: enough to see
// that a tree changed between two looks, or that a copy lacks an item,
// without reading any file's bytes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "error.hpp"

namespace tavrin {

// One item of a tree as a look found it.
struct RecordedItem {
    std::string path; // relative to the tree's folder; "" for that folder itself
    mode_t kind;      // the S_IFMT bits: file, folder, link or other
    off_t size;
    timespec modified; // the content's last change
    timespec changed;  // the item's last change of any kind; nothing sets it back
    dev_t device;
    ino_t inode;
};

// Every item of a tree, sorted by path.
using TreeRecord = std::vector<RecordedItem>;

// Whether a link at the tree's own path is followed (as a copy tool given
// that path follows it) or refused.
enum class RootLink { Follow, Refuse };

// Looks at the folder at `path` and everything below it. No link inside the
// tree is followed: each folder is opened relative to its parent, refusing a
// link, and must be the item that its parent listed, so an item swapped
// during the look fails the look (ELOOP, ENOTDIR, ENOENT or ESTALE) instead
// of leading elsewhere. Failures: "open", "lstat" or "readdir", the path of
// the item, the reason.
Result<TreeRecord> recordTree(const std::string& path, RootLink root);

// Whether nothing changed between two looks at one tree: the same items,
// each of the same kind, size, times and identity.
bool sameTree(const TreeRecord& before, const TreeRecord& after);

// Whether `copy` holds the items of `original` and nothing else, each of the
// same kind and, for files and links, of the same size.
bool sameShape(const TreeRecord& original, const TreeRecord& copy);

} // namespace tavrin
