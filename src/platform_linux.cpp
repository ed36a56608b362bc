// Linux (glibc) implementations of the platform calls.
#include "platform.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

} // namespace tavrin::platform
