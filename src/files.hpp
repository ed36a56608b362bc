// File services of the launcher. Every failure names the operation, the path
// and the system's reason: "mkdir PATH: not a directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.hpp"
#include "unique_fd.hpp"

namespace tavrin {

// Moves a close-on-exec descriptor that landed on 0, 1 or 2 (the launcher
// was started with one of them closed) above them, closing the original; a
// child's standard streams are placed there and must not clash with it.
// `fd` then owns the moved descriptor. Returns 0 or an errno value; on
// failure `fd` is closed.
int raiseAboveStandard(UniqueFd& fd);

// openat(2) (AT_FDCWD: open(2)) with close-on-exec, retried on EINTR and
// moved above the standard descriptors. On success `out` owns the new
// descriptor. Returns 0 or an errno value.
int openAt(int dirfd, const char* name, int flags, mode_t mode, UniqueFd& out);

// open(2) with close-on-exec, moved above the standard descriptors so that a
// launcher started with 0, 1 or 2 closed never hands one of its own files to a
// child by accident. Failure: "open PATH: REASON".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// The folder and every missing parent, each created with `mode`. An existing
// folder is accepted as it is; an existing item that is not a folder fails
// with "mkdir PATH: not a directory".
Error makeFolders(const std::string& path, mode_t mode);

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
// the file system cannot rename exclusively, falls back to renameAfterCheck().
// Failure: "rename FROM TO: REASON" ("file exists" when something is at `to`).
Error renameNoReplace(const std::string& from, const std::string& to);

// Refuses when anything is at `to` or when that cannot be found out, then
// rename(2). Not exclusive: between the check and the rename another process
// may put an item at `to`, and rename(2) refuses to replace only a non-empty
// folder (what a copy of a bundle meets there) and never a file, a link or an
// empty folder. Failures: "lstat TO: REASON", "rename FROM TO: REASON".
Error renameAfterCheck(const std::string& from, const std::string& to);

// symlink(2) retried on EINTR. Failure: "symlink TARGET LINK: REASON".
Error makeSymlink(const std::string& target, const std::string& link);

// The text stored in a symbolic link. Failure: "readlink PATH: REASON".
Result<std::string> readSymlink(const std::string& path);

} // namespace tavrin
