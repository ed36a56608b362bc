// File services of the launcher. Every failure names the operation, the path
// and the system's reason: "mkdir PATH: not a directory".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "unique_fd.hpp"

namespace tavrin {

// Moves a close-on-exec descriptor that landed on 0, 1 or 2 (the launcher
// was started with one of them closed) above them, closing the original; a
// child's standard streams are placed there and must not clash with it.
// Returns the new descriptor, or -1 with errno set.
int raiseAboveStandard(int fd);

// open(2) with close-on-exec, moved above the standard descriptors so that a
// launcher started with 0, 1 or 2 closed never hands one of its own files to a
// child by accident. Failure: "open PATH: REASON".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// The folder and every missing parent, each created with `mode`. An existing
// folder is accepted as it is; an existing item that is not a folder fails
// with "mkdir PATH: not a directory".
Error makeFolders(const std::string& path, mode_t mode);

// Creates `folder`/`prefix`N with mode 0700, N the decimal digits of a fresh
// random 32-bit number, drawing again while the name is taken (10000 draws at
// most). Returns the new folder's path.
Result<std::string> makeUniqueFolder(const std::string& folder, std::string_view prefix);

// A folder that this process made and removes with everything in it when
// the owner goes, on every way out. A failure to remove it is ignored: it
// must not hide the outcome, and a leftover does no harm because every
// folder of this kind gets a freshly drawn name.
class OwnedFolder {
public:
    explicit OwnedFolder(std::string path) : path_(std::move(path)) {}
    ~OwnedFolder();
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// Removes `path` and everything in it without following any symbolic link in
// it; a link at `path` itself is removed as a link. A folder in the tree that
// lacks its owner's read, write or search permission gets it first, so a tree
// that the user owns is always removed; nothing outside the tree is touched.
// Best effort: the walk goes on past a failure, and the first one is returned
// ("unlink PATH: REASON", "rmdir", "open", "readdir") with the path of the
// item that failed.
Error removeTree(const std::string& path);

// The whole content of a file, following symbolic links. Failures:
// "open PATH: REASON" or "read PATH: REASON" (a folder gives "is a directory").
Result<std::string> readWholeFile(const std::string& path);

// Opens write-only, creating with `mode` or truncating, writes `bytes` and
// closes. Failures: "open", "write" or "close", the path, the reason.
Error writeWholeFile(const std::string& path, std::string_view bytes, mode_t mode);

// stat(2) and lstat(2) reduced to their outcome: "stat PATH: REASON".
Error statPath(const std::string& path);
Error lstatPath(const std::string& path);

// Renames without ever replacing an item at `to`, retrying on EINTR. Where
// the file system cannot rename exclusively, falls back to a check followed by
// rename(2), which refuses to replace a non-empty folder but leaves a window
// for anything else. Failure: "rename FROM TO: REASON".
Error renameNoReplace(const std::string& from, const std::string& to);

// symlink(2) retried on EINTR. Failure: "symlink TARGET LINK: REASON".
Error makeSymlink(const std::string& target, const std::string& link);

// The text stored in a symbolic link. Failure: "readlink PATH: REASON".
Result<std::string> readSymlink(const std::string& path);

// A random unsigned 32-bit number from the system's entropy source.
std::uint32_t randomU32();

} // namespace tavrin
