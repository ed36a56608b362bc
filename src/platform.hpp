// The few calls whose form differs between macOS and Linux. One source file
// per system implements this header; nothing else in the launcher branches on
// the system.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>

namespace tavrin::platform {

// Sets up a spawn so that the child receives only the descriptors that the
// file actions place at 0, 1 and 2, whatever another thread opened without
// close-on-exec. Returns 0 or an errno value.
int keepOnlyStandardDescriptors(posix_spawn_file_actions_t* actions, short* flags);

// A pipe whose both ends are close-on-exec. Returns 0 or an errno value.
int makePipe(int fds[2]);

// Renames `from` to `to` in one step, failing with EEXIST when anything is at
// `to`. Returns 0 or an errno value; EINVAL, ENOTSUP or ENOSYS say that this
// file system or kernel cannot do it atomically.
int renameExclusive(const char* from, const char* to);

// Adds a change of working folder to the file actions. Returns 0 or an errno
// value.
int addChdir(posix_spawn_file_actions_t* actions, const char* folder);

// The system's description of a signal, in lower case, for the signals whose
// text the launcher does not fix itself.
std::string signalDescription(int signal);

// Adds `bits` to the permissions of the folder `name` in the folder open at
// `dirfd` (or relative to the working folder for AT_FDCWD), never following a
// symbolic link: a link or any other non-folder fails with ENOTDIR. The folder
// needs no read or search permission of its own. Returns 0 or an errno value.
int addFolderPermissions(int dirfd, const char* name, mode_t bits);

} // namespace tavrin::platform
