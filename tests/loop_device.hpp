// A loop device over an image file, for the tests that put a file system of
// their own under the launcher (root only).
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"
#include "unique_fd.hpp"

namespace tavrin::test_support {

// A loop device over an image file, attached for as long as this object
// lives and detached by the kernel once it is closed and unmounted.
class LoopImage {
public:
    // Fills in `skip` instead when this machine has no usable loop device.
    LoopImage(const std::string& image, std::string& skip)
    {
        UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (!file || !control) {
            skip = "cannot open the image or /dev/loop-control";
            return;
        }
        // Another test may take the same free device between the two calls:
        // then the attach fails with EBUSY and a new one is asked for.
        for (int attempt = 0; attempt < 50 && !device_; ++attempt) {
            int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
            if (number < 0) {
                skip = "no free loop device";
                return;
            }
            path_ = "/dev/loop" + std::to_string(number);
            UniqueFd device(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
            if (!device) {
                skip = "no device node " + path_ + " in this container";
                return;
            }
            if (::ioctl(device.get(), LOOP_SET_FD, file.get()) != 0) {
                if (errno == EBUSY)
                    continue;
                skip = "cannot attach " + path_ + ": " + systemReason(errno);
                return;
            }
            loop_info64 info{};
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(device.get(), LOOP_SET_STATUS64, &info) != 0)
                ADD_FAILURE() << "LOOP_SET_STATUS64 " << path_ << ": " << systemReason(errno);
            device_ = std::move(device);
        }
        if (!device_)
            skip = "every free loop device was taken";
    }
    ~LoopImage()
    {
        if (device_)
            (void)::ioctl(device_.get(), LOOP_CLR_FD, 0);
    }
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd device_;
};

} // namespace tavrin::test_support
