// macOS implementations of the platform calls.
#include "platform.hpp"

#include <cctype>
#include <cerrno>
#include <copyfile.h>
#include <csignal>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "retry_after_signal.hpp"
#include "unique_fd.hpp"

namespace tavrin::platform {

int keepOnlyStandardDescriptors(posix_spawn_file_actions_t* /*actions*/, short* flags)
{
    // Every descriptor not named by a file action is closed in the child,
    // including any that a framework opened without close-on-exec.
    *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    return 0;
}

int makePipe(int fds[2])
{
    // No pipe2() here: mark both ends at once. Only the launcher's own thread
    // spawns, so no child can start between the two calls.
    int raw[2];
    if (::pipe(raw) != 0)
        return errno;
    UniqueFd ends[2] = {UniqueFd(raw[0]), UniqueFd(raw[1])};
    for (const UniqueFd& end : ends) {
        if (::fcntl(end.get(), F_SETFD, FD_CLOEXEC) != 0)
            return errno;
    }
    fds[0] = ends[0].release();
    fds[1] = ends[1].release();
    return 0;
}

int renameExclusive(const char* from, const char* to)
{
    return retryAfterSignal(-1, ::renamex_np, from, to, RENAME_EXCL) == 0 ? 0 : errno;
}

int addChdir(posix_spawn_file_actions_t* actions, const char* folder)
{
    // The macOS 26 SDK deprecates the _np call in favour of the POSIX one,
    // which older systems lack: calling it there would crash. Pick at run
    // time; an SDK without the new call builds the old one alone.
#if defined(TAVRIN_HAVE_ADDCHDIR)
    if (__builtin_available(macOS 26.0, *))
        return ::posix_spawn_file_actions_addchdir(actions, folder);
#endif
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    return ::posix_spawn_file_actions_addchdir_np(actions, folder);
#pragma clang diagnostic pop
}

std::string systemSignalDescription(int signal)
{
    // The system's own table, as the shell shows it; read-only, so the exit
    // waiter and the main thread may both use it. Past its end the text takes
    // the form of strsignal(3).
    if (signal <= 0 || signal >= NSIG)
        return "unknown signal: " + std::to_string(signal);
    std::string text = sys_siglist[signal];
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int addFolderPermissions(int dirfd, const char* name, mode_t bits)
{
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if ((st.st_mode & bits) == bits)
        return 0;
    // Should a link have been swapped in since the check, AT_SYMLINK_NOFOLLOW
    // changes the link itself and never its target.
    if (::fchmodat(dirfd, name, (st.st_mode & 07777) | bits, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

int flushToDrive(int fd)
{
    // fsync(2) moves the data to the drive, which may keep it in its cache
    // and write it out of order (fsync(2) manual).
    return ::fsync(fd) == 0 ? 0 : errno;
}

int flushOrdered(int fd)
{
    // F_BARRIERFSYNC is fsync(2) followed by a barrier: what was fsync'd
    // before it is persisted before any I/O after it (fcntl(2) manual). File
    // systems without it refuse it; a full flush orders as well. xnu makes
    // that step itself from macOS 14 on, for the same three errnos; before,
    // the refusal reaches here. Any other failure is this flush's.
    return flushOrWeaker([fd] { return ::fcntl(fd, F_BARRIERFSYNC) == 0 ? 0 : errno; },
                         [fd] { return flushToMedium(fd); });
}

int flushToMedium(int fd)
{
    // F_FULLFSYNC is fsync(2) followed by a flush of the drive's cache. Some
    // file systems (network, FAT) refuse it; plain fsync(2) is then the most
    // they offer. Any other failure, EIO above all, is this flush's: an
    // fsync(2) after it may well succeed and hide it.
    return flushOrWeaker([fd] { return ::fcntl(fd, F_FULLFSYNC) == 0 ? 0 : errno; },
                         [fd] { return flushToDrive(fd); });
}

int flushFileSystem(int /*fd*/)
{
    // No call flushes one file system; each item is flushed by itself.
    return ENOTSUP;
}

void collectWriteBackErrors(int /*fd*/)
{
    // Each item's own flush reports its own failures.
}

int flushLink(int dirfd, const char* name)
{
    // O_SYMLINK opens the link itself. Where the file system will not flush
    // a link on its own, the flush of its folder carries it.
    const int raw = retryAfterSignal(-1, ::openat, dirfd, name, O_RDONLY | O_SYMLINK | O_CLOEXEC);
    if (raw < 0)
        return errno;
    const UniqueFd fd(raw);
    const int err = flushToDrive(fd.get());
    return err == EBADF || err == ENOTSUP || err == EINVAL ? 0 : err;
}

int letCopyRunInPlace(const char* bundle, const char* copy)
{
    // copyfile(3): with COPYFILE_RUN_IN_PLACE, "if the src file has
    // quarantine information, add the QTN_FLAG_DO_NOT_TRANSLOCATE flag to the
    // quarantine information of the dst file"; an unquarantined bundle
    // leaves the copy as it is. Metadata only, and of it only that: no
    // COPYFILE_DATA, and none of COPYFILE_ACL, _STAT or _XATTR, which would
    // write again what ditto has copied already (COPYFILE_XATTR first
    // removes every other attribute of the copy). The quarantine attribute
    // stays, with the flag added, so Gatekeeper still judges the copy on its
    // first open; App Translocation passes over it (Security's
    // SecTranslocate). On descriptors, so that the copy's folder is never
    // reached through a link. copyfile itself passes over a failure to write
    // the attribute (Apple's copyfile.c tells only a status callback, and
    // there is none here), so 0 does not prove the mark:
    // `scripts/check-on-mac --run` looks at it on a Mac.
    const UniqueFd from(retryAfterSignal(-1, ::open, bundle, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from)
        return errno;
    const UniqueFd to(
        retryAfterSignal(-1, ::open, copy, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to)
        return errno;
    return ::fcopyfile(from.get(), to.get(), nullptr, COPYFILE_RUN_IN_PLACE) == 0 ? 0 : errno;
}

timespec contentChangeTime(const struct stat& st)
{
    return st.st_mtimespec;
}

timespec statusChangeTime(const struct stat& st)
{
    return st.st_ctimespec;
}

} // namespace tavrin::platform
