// macOS implementations of the platform calls.
#include "platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (::pipe(fds) != 0)
        return errno;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return err;
        }
    }
    return 0;
}

int renameExclusive(const char* from, const char* to)
{
    return ::renamex_np(from, to, RENAME_EXCL) == 0 ? 0 : errno;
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

} // namespace tavrin::platform
