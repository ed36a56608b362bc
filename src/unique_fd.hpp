// Owns one file descriptor and closes it on every way out.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace tavrin {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor now; returns close()'s errno, or 0. The
    // descriptor is gone either way: close() is never retried (EINTR on
    // Linux and macOS still releases it).
    int reset(int fd = -1) noexcept
    {
        int err = 0;
        if (fd_ >= 0 && ::close(fd_) != 0)
            err = errno;
        fd_ = fd;
        return err;
    }

private:
    int fd_ = -1;
};

} // namespace tavrin
