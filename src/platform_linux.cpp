// Linux (glibc) implementations of the platform calls.
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "retry_after_signal.hpp"
#include "unique_fd.hpp"

namespace tavrin::platform {

int keepOnlyStandardDescriptors(posix_spawn_file_actions_t* actions, short* /*flags*/)
{
#if defined(TAVRIN_HAVE_ADDCLOSEFROM)
    // Everything the launcher opens is close-on-exec already; closefrom in the
    // child also covers descriptors that a library opened without it.
    return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
    (void)actions;
    return 0;
#endif
}

int makePipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

int renameExclusive(const char* from, const char* to)
{
    return retryAfterSignal(-1, ::renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0
               ? 0
               : errno;
}

int addChdir(posix_spawn_file_actions_t* actions, const char* folder)
{
    return ::posix_spawn_file_actions_addchdir_np(actions, folder);
}

std::string systemSignalDescription(int signal)
{
    // Linux is where the launcher is developed and tested, not where it ships:
    // it speaks macOS's words so that texts read the same on both.
    switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/BPT trap";
    case SIGFPE: return "floating point exception";
    case SIGBUS: return "bus error";
    case SIGSYS: return "bad system call";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(signal);
    }
}

int addFolderPermissions(int dirfd, const char* name, mode_t bits)
{
    // O_PATH pins the folder itself without needing any permission on it, and
    // O_NOFOLLOW|O_DIRECTORY refuses a link. fchmod() does not take an O_PATH
    // descriptor, but its /proc entry names exactly that folder.
    const int raw =
        retryAfterSignal(-1, ::openat, dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0)
        return errno == ELOOP ? ENOTDIR : errno;
    const UniqueFd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if ((st.st_mode & bits) != bits &&
        ::chmod(("/proc/self/fd/" + std::to_string(fd.get())).c_str(),
                (st.st_mode & 07777) | bits) != 0)
        return errno == ENOENT ? ENOTSUP : errno; // no /proc: the folder itself is there
    return 0;
}

int flushToDrive(int fd)
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

int flushOrdered(int fd)
{
    // Linux has no ordering-only flush; a durable one orders as well.
    return flushToDrive(fd);
}

int flushToMedium(int fd)
{
    // fsync(2) here also flushes the drive's cache (a journal commit with a
    // cache flush on ext4), so it is already the medium.
    return flushToDrive(fd);
}

namespace {

// Whether syncfs(2) takes the file system that holds `fd` all the way to its
// storage. FUSE (fuse, fuseblk, virtiofs) passes no flush to its daemon
// unless the daemon asks for it, and network file systems keep the storage
// on a server that a whole-file-system sync need not reach; on both, each
// item's fsync(2) is what the daemon or the server is told about.
bool syncfsReachesStorage(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false; // unknown: flushing each item is right everywhere
    switch (static_cast<unsigned long>(fs.f_type)) {
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case V9FS_MAGIC:
    case NCP_SUPER_MAGIC: return false;
    default: return true;
    }
}

} // namespace

int flushFileSystem(int fd)
{
    // One syncfs(2) writes back every dirty page of the file system, then
    // commits the journal and flushes the drive's cache: a freshly copied
    // tree is durable with all its entries, in one pass over the device
    // instead of one journal commit per file.
    if (!syncfsReachesStorage(fd))
        return ENOTSUP;
    // Since Linux 5.8 it also reports write-back failures of any file of the
    // file system: one since `fd` was opened that this descriptor has not
    // reported yet, and one from before that no syncfs has reported to
    // anybody, however old. collectWriteBackErrors() takes the latter in
    // first.
    return ::syncfs(fd) == 0 ? 0 : errno;
}

void collectWriteBackErrors(int fd)
{
    // The failure belongs to whoever wrote that file; it is dropped here.
    if (syncfsReachesStorage(fd))
        (void)::syncfs(fd);
}

int flushLink(int /*dirfd*/, const char* /*name*/)
{
    // A link cannot be opened for fsync(2) here. Its text is written with
    // its inode, which the journal commits together with the folder entry
    // that names it: flushing the folder flushes the link.
    return 0;
}

int letCopyRunInPlace(const char* /*bundle*/, const char* /*copy*/)
{
    // No quarantine and no App Translocation: a copy runs where it is.
    return 0;
}

timespec contentChangeTime(const struct stat& st)
{
    return st.st_mtim;
}

timespec statusChangeTime(const struct stat& st)
{
    return st.st_ctim;
}

} // namespace tavrin::platform
