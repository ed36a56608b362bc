// The few calls whose form differs between macOS and Linux. One source file
// per system implements this header; nothing else in the launcher branches on
// the system.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tavrin::platform {

// Sets up a spawn so that the child receives only the descriptors that the
// file actions place at 0, 1 and 2, also any that a library or another thread
// opened without close-on-exec, where the system can: macOS always
// (POSIX_SPAWN_CLOEXEC_DEFAULT); Linux where the C library has
// posix_spawn_file_actions_addclosefrom_np (glibc 2.34 and later, found by a
// build-time probe). Elsewhere it adds nothing, and only close-on-exec, which
// every descriptor the launcher opens has, keeps the others from the child.
// Returns 0 or an errno value.
int keepOnlyStandardDescriptors(posix_spawn_file_actions_t* actions, short* flags);

// A pipe whose both ends are close-on-exec. Returns 0 or an errno value.
int makePipe(int fds[2]);

// Renames `from` to `to` in one step, failing with EEXIST when anything is at
// `to`, tried again when a signal interrupts it. Returns 0 or an errno value;
// EINVAL, ENOTSUP or ENOSYS say that this file system or kernel cannot do it
// atomically.
int renameExclusive(const char* from, const char* to);

// Adds a change of working folder to the file actions. Returns 0 or an errno
// value.
int addChdir(posix_spawn_file_actions_t* actions, const char* folder);

// The system's description of a signal, in lower case, for the signals whose
// text the launcher does not fix itself.
std::string systemSignalDescription(int signal);

// Adds `bits` to the permissions of the folder `name` in the folder open at
// `dirfd` (or relative to the working folder for AT_FDCWD), never following a
// symbolic link: a link or any other non-folder fails with ENOTDIR. The folder
// needs no read or search permission of its own. Returns 0 or an errno value.
int addFolderPermissions(int dirfd, const char* name, mode_t bits);

// Durability. Each call takes a descriptor open on a file or folder and
// returns 0 or an errno value.
//
// flushToDrive: the item's data, size and entries leave the system's cache
// for the drive, in no promised order with other writes (macOS: fsync, which
// leaves them in the drive's own cache; Linux: fsync, which is durable).
int flushToDrive(int fd);
// flushOrdered: as flushToDrive, and nothing written afterwards reaches the
// medium before what was flushed so far (macOS: a barrier, or failing that
// as flushToMedium; Linux: fsync).
int flushOrdered(int fd);
// flushToMedium: everything flushed so far is on the medium when it returns
// (macOS: F_FULLFSYNC, a flush of the drive's cache, or fsync where the file
// system has no such flush; Linux: fsync).
int flushToMedium(int fd);

// Whether a flush stronger than fsync(2) that failed with `err` is one the
// file system does not offer, so that the next weaker flush is the most it
// offers: ENOTSUP, ENOTTY or EINVAL, the three that xnu itself (macOS 14 and
// later) takes as "not offered" when it promotes a barrier to a full flush.
// Any other errno (EIO, ENOSPC, ...) is the flush's own failure, and a weaker
// flush that then succeeded would hide it. The macOS flushes decide by it;
// defined here, for every system, so that the decision is tested where the
// tests run.
constexpr bool flushNotOffered(int err)
{
    return err == ENOTSUP || err == ENOTTY || err == EINVAL;
}

// Runs `stronger`, a flush that returns 0 or an errno value, and only when it
// fails with an errno that flushNotOffered() accepts, `weaker` in its place.
// Returns 0 or the errno value of the flush that decided.
template <class Stronger, class Weaker>
int flushOrWeaker(Stronger stronger, Weaker weaker)
{
    const int err = stronger();
    return flushNotOffered(err) ? weaker() : err;
}

// flushFileSystem: every write cached for the file system that holds `fd`
// is on the medium when it returns, in one call where the system has one
// that reaches the medium there (Linux: syncfs, but not on FUSE or network
// file systems); ENOTSUP where it has none and each item must be flushed.
int flushFileSystem(int fd);
// collectWriteBackErrors: takes in whatever write-back failure of the file
// system that holds `fd` nobody has been told of yet, so that a later
// flushFileSystem through the same descriptor reports only failures of what
// is written from now on (Linux: a syncfs whose outcome is dropped; nothing
// where flushFileSystem is not used).
void collectWriteBackErrors(int fd);
// flushLink: the symbolic link `name` in the folder open at `dirfd` itself,
// never its target, as flushToDrive would.
int flushLink(int dirfd, const char* name);

// Lets the copy of a bundle run from where it is put (macOS: it would
// otherwise run from a random read-only place on every open, App
// Translocation, because the copy carries the quarantine of the download it
// was copied from). When the folder `bundle` is quarantined, the folder
// `copy`, a copy of it, gets its quarantine information with the
// do-not-translocate flag added, through copyfile(3)'s COPYFILE_RUN_IN_PLACE;
// nothing else of either changes, and the quarantine stays, so that
// Gatekeeper still checks the copy on its first open. `copy` is never
// reached through a symbolic link. Linux has no such thing: nothing. Returns
// 0 or an errno value.
int letCopyRunInPlace(const char* bundle, const char* copy);

// The times in a status, to the nanosecond: the last change of the content,
// and the last change of the item in any way (content, name, permissions,
// attributes), which no call can set back.
timespec contentChangeTime(const struct stat& st);
timespec statusChangeTime(const struct stat& st);

} // namespace tavrin::platform
