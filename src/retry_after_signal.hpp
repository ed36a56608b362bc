// System calls tried again when a signal interrupts them. Below the platform
// and file layers: plain POSIX, nothing of the launcher's own.
#pragma once

#include <cerrno>

namespace tavrin {

// Calls `call(args...)` again while it returns `failure` with errno EINTR,
// and returns the first other outcome, errno as that call left it. The
// launcher installs no signal handler, but a debugger, a sanitizer's runtime
// or a library may, and then a call that waits (open on a FUSE or network
// file system, read from a pipe, waitpid) can fail with EINTR having done
// nothing. errno is cleared before each try, so that a stale EINTR never
// repeats a call that failed without setting it. The arguments are taken by
// value, as a system call takes them (an array as a pointer to its first
// element). Never for close(2): its descriptor is gone even when it reports
// EINTR.
//
//   const int fd = retryAfterSignal(-1, ::openat, dirfd, name, O_RDONLY | O_CLOEXEC);
template <typename Failure, typename Call, typename... Args>
[[nodiscard]] auto retryAfterSignal(const Failure& failure, const Call& call, Args... args)
{
    for (;;) {
        errno = 0;
        auto result = call(args...);
        if (!(result == failure && errno == EINTR))
            return result;
    }
}

} // namespace tavrin
